"""The real bob against hostile peers: lying counts, oversized claims, bytes
dripped one at a time, floods of definitions, silence, and what bob keeps
open while it talks.

A valid first PDU needs alice's keys and crypto, so it is recorded once:
bob-connect talks to a Python listener that keeps every byte it sends, and
the tests replay or extend those bytes.
"""

import os
import re
import socket
import subprocess
import threading
import time
import unittest

import harness
from harness import STAMP

LINE = b"hello from the recording"


def sint(v):
    """A signed integer of the stream."""
    return harness.uint(2 * v if v >= 0 else 2 * (-v - 1) + 1)


def self_encoded_definition(type_id):
    """A whole definition message of a self-encoded type."""
    payload = sint(-type_id) + b"\x05\x01\x02" + sint(type_id) + b"\x00\x00\x00"
    return harness.uint(len(payload)) + payload


def offer(sock, chunks):
    """Sends chunks on sock until they run out or the connection ends."""
    try:
        for c in chunks:
            sock.sendall(c)
    except OSError:
        pass  # the connection ended; that is the expected end


def wait_idle(pid, bob_port, peer_port, timeout=10):
    """Waits until bob has taken in everything sent to it on the connection
    and all its threads sleep, so that its peak memory includes whatever the
    bytes made it do."""
    local = "0100007F:%04X" % bob_port
    remote = "0100007F:%04X" % peer_port
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        queued = None
        with open("/proc/%d/net/tcp" % pid) as f:
            for line in f:
                cols = line.split()
                if cols[1] == local and cols[2] == remote:
                    queued = int(cols[4].split(":")[1], 16)
        states = []
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        if queued == 0 and all(s == "S" for s in states):
            return
        time.sleep(0.02)
    raise AssertionError("bob did not settle: receive queue %r, thread states %r"
                         % (queued, states))


def peak_rss_alive(pid):
    """The peak resident memory (KiB) of the running process pid."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM in /proc/%d/status" % pid)


def reap_with_peak(proc, timeout=10):
    """Waits for proc to end and reaps it, returning its peak resident memory
    (KiB); proc's status stays available to proc.finish(). A child's figure
    also counts the memory of the test process that forked it, so it shows
    only growth beyond that."""
    end = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(proc.p.pid, os.WNOHANG)
        if pid:
            proc.p.returncode = os.waitstatus_to_exitcode(status)
            return usage.ru_maxrss
        if time.monotonic() > end:
            proc.kill()
            raise AssertionError("%s did not exit in time; stderr: %r"
                                 % (proc.args[0], proc.err_lines))
        time.sleep(0.01)


class HostilePeerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = harness.Keys()
        cls.pdu = harness.record_first_pdu(cls.keys, LINE)
        cls.sanitized = harness.sanitized()

    @classmethod
    def tearDownClass(cls):
        cls.keys.cleanup()

    def setUp(self):
        self.procs = []
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()
        for p in self.procs:
            p.kill()

    def bob(self, **kw):
        bob, port = harness.start_bob(self.keys, **kw)
        self.procs.append(bob)
        return bob, port

    def connect(self, port):
        s = harness.connect(port)
        self.socks.append(s)
        return s

    def stderr(self, proc):
        return b"".join(proc.err_lines).decode("utf-8", "replace")

    def honest_run(self):
        """A fresh bob that has received the recorded PDU and sits reading,
        and the socket it reads."""
        bob, port = self.bob()
        s = self.connect(port)
        s.sendall(self.pdu)
        self.assertEqual(bob.out_line(), b"alice: " + LINE + b"\n")
        wait_idle(bob.p.pid, port, s.getsockname()[1])
        return bob, s

    def assertNoMoreMemory(self, peak, normal):
        if self.sanitized:
            self.skipTest("peak memory is not comparable under a sanitizer")
        self.assertLess(peak, normal + 4096,
                        "peak %d KiB against %d KiB for an honest PDU" % (peak, normal))

    def test_oversized_input_is_refused_within_bounded_memory(self):
        # One PDU may bring 64 definitions and 1 MiB on the wire. Whatever a
        # peer offers beyond that, without any key, bob refuses it as soon as
        # a count tells, ends the conversation in order and never holds more
        # than a few MiB above an idle bob.
        bob, s = self.honest_run()
        idle = peak_rss_alive(bob.p.pid)
        s.close()
        self.assertEqual(bob.finish()[0], 0)

        gib = 1 << 30
        mib_chunk = b"\xa5" * (1 << 20)

        def flood():
            t = 100
            for _ in range(16):  # 16 x 65,536 = 1,048,576 definitions
                yield b"".join(self_encoded_definition(i) for i in range(t, t + 65536))
                t += 65536

        def value_of(size):
            # A value message announcing size bytes, then size - 3 - 5 of them.
            yield harness.DEFS + harness.uint(size) + b"\xff\x80\x00" + harness.uint(size - 8)
            for _ in range((size - 8) // len(mib_chunk)):
                yield mib_chunk

        def definition_of(size):
            yield harness.uint(size) + b"\x7f\x05\x01\x02\xff\x82"
            for _ in range(size // len(mib_chunk)):
                yield mib_chunk

        def all_but_last(chunks):
            # Everything except the very last byte, which never comes.
            prev = None
            for c in chunks:
                if prev is not None:
                    yield prev
                prev = c
            yield prev[:-1]

        too_large = "stream: PDU larger than 1048576 bytes"
        cases = [
            ("flood of a million definitions", flood,
             "stream: more than 64 type definitions in one PDU"),
            ("1 GiB value", lambda: value_of(gib), too_large),
            ("1 GiB definition", lambda: definition_of(gib), too_large),
            ("1 GiB value, last byte held back", lambda: all_but_last(value_of(gib)), too_large),
            ("count of 8 GiB - 1, then silence", lambda: iter([b"\xfb\x01\xff\xff\xff\xff"]),
             too_large),
        ]
        for name, chunks, refusal in cases:
            with self.subTest(name):
                bob, port = self.bob()
                s = self.connect(port)
                sender = threading.Thread(target=offer, args=(s, chunks()), daemon=True)
                sender.start()
                bob.wait_err(r"error receiving pdu: ", timeout=10)
                # The peer still holds the connection open, so bob waits for
                # it to close before it exits: its peak can be read now.
                peak = peak_rss_alive(bob.p.pid)
                s.shutdown(socket.SHUT_RDWR)
                status, out, _ = bob.finish(timeout=5)
                self.assertEqual(status, 0)
                self.assertEqual(out, b"")
                self.assertRegex(self.stderr(bob),
                                 STAMP + r"error receiving pdu: " + re.escape(refusal) + r"\n$")
                sender.join(timeout=20)
                self.assertNoMoreMemory(peak, idle)

    def test_list_of_134_million_elements_costs_no_memory(self):
        # bob ends at the bad definition by itself, so both runs are measured
        # after their end.
        bob, s = self.honest_run()
        s.close()
        normal = reap_with_peak(bob)
        self.assertEqual(bob.finish()[0], 0)

        # A 16-byte definition of a record whose field list claims
        # 134,217,728 elements and holds one.
        huge_list = bytes.fromhex("0fff83030100" "01fc08000000" "01014100")
        self.assertEqual(len(huge_list), 16)
        bob, port = self.bob()
        s = self.connect(port)
        s.sendall(harness.DEFS[:10] + huge_list)
        peak = reap_with_peak(bob)
        status, out, _ = bob.finish()
        self.assertEqual(status, 0)
        self.assertEqual(out, b"")
        self.assertRegex(self.stderr(bob), STAMP + r"error receiving pdu: \S.*\n$")
        self.assertNoMoreMemory(peak, normal)

    def test_pdu_dripped_one_byte_at_a_time(self):
        bob, port = self.bob()
        s = self.connect(port)
        for i in range(len(self.pdu)):
            s.send(self.pdu[i:i + 1])
            time.sleep(0.002)
        self.assertEqual(bob.out_line(), b"alice: " + LINE + b"\n")
        s.close()
        status, _, _ = bob.finish()
        self.assertEqual(status, 0)
        self.assertRegex(self.stderr(bob), STAMP + r"alice disconnected\n$")

    def test_ten_thousand_definitions_before_the_value(self):
        flood = b"".join(self_encoded_definition(t) for t in range(100, 10100))
        bob, port = self.bob()
        s = self.connect(port)
        s.sendall(flood + self.pdu)
        status, out, _ = bob.finish()
        self.assertEqual(status, 0)
        self.assertEqual(out, b"")
        self.assertRegex(self.stderr(bob), STAMP + r"error receiving pdu: stream: more than 64 "
                         r"type definitions in one PDU\n$")

    def test_stalled_peer_does_not_hold_up_the_end_of_input(self):
        cases = [
            ("silent", b""),
            ("inside a count", b"\xfe\x01"),
            ("inside a pdu", self.pdu[:len(self.pdu) // 2]),
        ]
        for name, data in cases:
            with self.subTest(name):
                bob, port = self.bob(stdin=subprocess.DEVNULL)
                s = self.connect(port)
                s.sendall(data)
                status, out, _ = bob.finish(timeout=5)
                self.assertEqual(status, 0)
                self.assertEqual(out, b"")
                # bob's end closed the connection: with bytes of ours still
                # unread it resets the connection, else it closes it cleanly.
                s.settimeout(5)
                try:
                    self.assertEqual(s.recv(100), b"")
                except ConnectionResetError:
                    pass

    def test_only_the_connection_and_standard_streams_stay_open(self):
        if self.sanitized:
            self.skipTest("the sanitizer runtime opens descriptors of its own")
        harness.need_root(self, "bob is not dumpable, so only root may list its descriptors")
        bob, port = self.bob()
        s = self.connect(port)
        s.sendall(self.pdu)
        self.assertEqual(bob.out_line(), b"alice: " + LINE + b"\n")
        # One answer too, so that both directions have been used.
        bob.write(b"answer\n")
        got = b""
        while harness.first_pdu_length(got) is None:
            chunk = s.recv(65536)
            self.assertTrue(chunk, "bob closed before its answer")
            got += chunk
        fd_dir = "/proc/%d/fd" % bob.p.pid
        fds = {int(fd): os.readlink(os.path.join(fd_dir, fd)) for fd in os.listdir(fd_dir)}
        sockets = [fd for fd, target in fds.items() if target.startswith("socket:")]
        self.assertEqual(len(sockets), 1, fds)
        # The input and output pipes, opened again as bob's own descriptions
        # of them.
        own = [fd for fd, target in fds.items() if fd > 2 and target in (fds[0], fds[1])]
        self.assertEqual(len(own), 2, fds)
        self.assertEqual(sorted(fds), sorted([0, 1, 2] + sockets + own), fds)
        s.close()
        self.assertEqual(bob.finish()[0], 0)


if __name__ == "__main__":
    unittest.main()
