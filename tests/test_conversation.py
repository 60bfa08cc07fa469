"""The conversation end to end: the real bob and bob-connect over loopback TCP."""

import fcntl
import os
import re
import socket
import subprocess
import threading
import time
import unittest

import harness
from harness import STAMP


class ConversationTest(harness.ProcessTest):

    def alice(self, port, **kw):
        alice = harness.start_alice(self.keys, port, **kw)
        self.procs.append(alice)
        return alice

    def say(self, sender, receiver, name, text):
        sender.write(text + b"\n")
        self.assertEqual(receiver.out_line(), name + b": " + text + b"\n")

    def test_conversation_with_ratchet_steps_both_ways(self):
        bob, port = self.bob(extra=["-verbose"])
        alice = self.alice(port)
        bob.wait_err(r"connection from 127\.0\.0\.1:\d+\n$")
        # Alternating turns make both parties take a DH ratchet step each time.
        for turn in range(6):
            for i in range(3):
                self.say(alice, bob, b"alice", b"a%d-%d" % (turn, i))
            for i in range(2):
                self.say(bob, alice, b"bob", b"b%d-%d" % (turn, i))
        alice.close_stdin()
        status, out, err = alice.finish()
        self.assertEqual(status, 0)
        status, out, err = bob.finish()
        self.assertEqual(status, 0)
        self.assertEqual(out, b"")
        trace = b"".join(bob.err_lines).decode()
        self.assertEqual(trace.count("**DHRatchet"), 6)
        self.assertRegex(trace, STAMP + r"alice disconnected\n")

    @unittest.skipIf(harness.sanitized(), "the sanitizer runtime runs threads of its own")
    def test_one_thread_from_accept_to_exit(self):
        def threads(proc):
            with open("/proc/%d/status" % proc.p.pid) as f:
                return int(re.search(r"^Threads:\s+(\d+)$", f.read(), re.M).group(1))

        bob, port = self.bob()
        # A line typed before the first PDU waits with the stdin reader.
        bob.write(b"early\n")
        alice = self.alice(port)
        bob.wait_err(r"connection from 127\.0\.0\.1:\d+\n$")
        seen = {threads(bob)}
        self.say(alice, bob, b"alice", b"hello")
        self.assertEqual(alice.out_line(), b"bob: early\n")
        seen.add(threads(bob))
        for i in range(20):
            self.say(alice, bob, b"alice", b"a%d" % i)
            self.say(bob, alice, b"bob", b"b%d" % i)
            seen.add(threads(bob))
        self.assertEqual(seen, {1})
        alice.close_stdin()
        self.assertEqual(alice.finish()[0], 0)
        self.assertEqual(bob.finish()[0], 0)

    def test_lines_typed_before_the_first_pdu_wait_and_keep_their_order(self):
        bob, port = self.bob()
        bob.write(b"early one\nearly two\n")
        time.sleep(0.2)
        alice = self.alice(port)
        # Nothing may arrive before alice has sent her first message.
        time.sleep(0.3)
        self.assertTrue(alice.out.empty())
        self.say(alice, bob, b"alice", b"hello")
        self.assertEqual(alice.out_line(), b"bob: early one\n")
        self.assertEqual(alice.out_line(), b"bob: early two\n")
        bob.close_stdin()
        self.assertEqual(bob.finish()[0], 0)

    def test_line_rules(self):
        bob, port = self.bob()
        alice = self.alice(port)
        self.say(alice, bob, b"alice", b"go")
        longest = b"x" * 65535
        bob.write(b"crlf\r\n\ntwo cr\r\r\n" + longest + b"\nlast")
        bob.close_stdin()
        self.assertEqual(alice.out_line(), b"bob: crlf\n")
        self.assertEqual(alice.out_line(), b"bob: \n")
        self.assertEqual(alice.out_line(), b"bob: two cr\r\n")
        self.assertEqual(alice.out_line(), b"bob: " + longest + b"\n")
        self.assertEqual(alice.out_line(), b"bob: last\n")
        status, _, err = bob.finish()
        self.assertEqual(status, 0)
        self.assertNotIn(b"error", b"".join(bob.err_lines))

    def test_too_long_line_stops_reading_after_earlier_lines(self):
        bob, port = self.bob()
        alice = self.alice(port)
        self.say(alice, bob, b"alice", b"go")
        bob.write(b"before\n" + b"y" * 65536 + b"\nafter\n")
        self.assertEqual(alice.out_line(), b"bob: before\n")
        status, _, _ = bob.finish()
        self.assertEqual(status, 0)
        self.assertRegex(b"".join(bob.err_lines).decode(),
                         STAMP + r"error reading from stdin: token too long\n")
        alice.close_stdin()
        alice.finish()
        self.assertNotIn(b"bob: after\n", b"".join(alice.out_lines))

    def test_empty_stdin_ends_without_sending(self):
        bob, port = self.bob(stdin=subprocess.DEVNULL)
        s = harness.connect(port)
        self.assertEqual(harness.read_to_end(s), b"")  # closed without a byte
        status, out, _ = bob.finish()
        self.assertEqual(status, 0)
        self.assertEqual(out, b"")

    def test_verbose_trace_shape_and_no_secret_in_it(self):
        bob, port = self.bob(extra=["-verbose"])
        alice = self.alice(port, extra=["-verbose"])
        self.say(alice, bob, b"alice", b"one")
        self.say(bob, alice, b"bob", b"two")
        self.say(alice, bob, b"alice", b"three")
        alice.close_stdin()
        alice.finish()
        bob.finish()
        trace = b"".join(bob.err_lines).decode()
        self.assertRegex(trace, STAMP + r"0 =============================\nState\{\n"
                         r"        PubDHs:  [0-9a-f]{64},\n"
                         r"        PrivDHs: \S+,\n"
                         r"        PubDHr:  ,\n"
                         r"        RK:      \S+,\n"
                         r"        CKs:     ,\n"
                         r"        CKr:     ,\n"
                         r"    \}\n")
        passes = [int(n) for n in re.findall(r"^" + STAMP + r"(\d+) =+$", trace, re.M)]
        self.assertEqual(passes, list(range(len(passes))))
        self.assertEqual(len(passes), 4)  # three handled items, then the final done
        self.assertIn("received pdu: header: ", trace)
        self.assertIn("sending pdu: header: ", trace)
        for line in trace.splitlines():
            if not line.startswith((" ", "State{")):
                self.assertRegex(line, "^" + STAMP)
        for key in (self.keys.secret, self.keys.priv):
            self.assertNotIn(self.keys.read(key).hex(), trace)
        # The public key file shows in the dump; the private key never does.
        self.assertIn(self.keys.read(self.keys.pub).hex(), trace)

    def test_second_client_is_refused(self):
        bob, port = self.bob()
        alice = self.alice(port)
        bob.wait_err(r"connection from")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5)
        alice.close_stdin()
        self.assertEqual(bob.finish()[0], 0)

    def test_failed_write_to_stdout_is_fatal(self):
        # A received message that cannot be shown must not vanish: bob stops
        # at the first failed write instead of talking on without a reader.
        def closed_pipe():
            r, w = os.pipe()
            os.close(r)
            return w
        cases = [
            ("reader gone", closed_pipe, "broken pipe"),
            ("disk full", lambda: os.open("/dev/full", os.O_WRONLY), "no space left on device"),
        ]
        for name, open_stdout, reason in cases:
            with self.subTest(name):
                w = open_stdout()
                try:
                    bob, port = self.bob(stdout=w)
                finally:
                    os.close(w)
                alice = self.alice(port)
                alice.write(b"into the void\n")
                status, _, _ = bob.finish()
                self.assertEqual(status, 1)
                err = b"".join(bob.err_lines).decode()
                self.assertRegex(err, STAMP + r"error writing to stdout: write /dev/stdout: "
                                 + reason + r"\n$")
                alice.close_stdin()
                alice.finish()

    def test_every_line_sent_arrives_at_a_normal_end(self):
        # Both sides send 100,000 lines at once; bob's input ends while alice
        # is still sending. bob must end so that alice still reads every line
        # bob sent: a close with unread bytes would reset the connection and
        # destroy what alice had not read yet.
        n = 100000
        with open(os.path.join(self.keys.dir, "bob-lines"), "wb") as f:
            f.write(b"".join(b"b%d\n" % i for i in range(n)))
        with open(os.path.join(self.keys.dir, "bob-lines"), "rb") as stdin:
            bob, port = self.bob(stdin=stdin)
        alice = self.alice(port)
        alice_lines = b"".join(b"a%d\n" % i for i in range(n))

        def feed():
            try:
                alice.write(alice_lines)
            except (BrokenPipeError, ValueError):
                pass  # alice ended first; her input is not what is checked
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        got = 0
        while True:
            line = alice.out.get(timeout=60)
            if line is None:
                break
            self.assertEqual(line, b"bob: b%d\n" % got)
            got += 1
        self.assertEqual(got, n)
        self.assertEqual(bob.finish(timeout=30)[0], 0)
        status, _, _ = alice.finish(timeout=30)
        self.assertEqual(status, 0)
        self.assertRegex(b"".join(alice.err_lines).decode(), STAMP + r"bob disconnected\n$")
        feeder.join(timeout=10)

    def test_non_blocking_output_that_is_full_is_waited_on(self):
        # Another program may have set the output's open file to non-blocking.
        # A full pipe then answers "try again": bob waits for its reader and
        # writes every message whole.
        r, w = os.pipe()
        os.set_blocking(w, False)
        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
        try:
            bob, port = self.bob(stdout=w)
        finally:
            os.close(w)
        alice = self.alice(port)
        messages = [bytes([c]) * 40000 for c in b"xyz"]
        for m in messages:
            alice.write(m + b"\n")
        time.sleep(0.5)  # nobody reads: the pipe fills
        want = b"".join(b"alice: " + m + b"\n" for m in messages)
        got = b""
        with os.fdopen(r, "rb", 0) as out:
            while len(got) < len(want):
                chunk = out.read(len(want) - len(got))
                if not chunk:
                    break
                got += chunk
            self.assertEqual(got, want)
            bob.write(b"still here\n")
            self.assertEqual(alice.out_line(), b"bob: still here\n")
            alice.close_stdin()
            self.assertEqual(bob.finish()[0], 0)

    def test_input_that_other_readers_drain_does_not_stall_the_peer(self):
        # bob's input is a pipe that three other processes read too, each as
        # fast as it can: poll calls it readable, another reader takes the
        # byte, and bob must not sit in a read while alice's messages wait.
        r, w = os.pipe()
        steal = ("import os, select\n"
                 "while not select.select([0], [], [], 0)[0] or os.read(0, 1): pass\n")
        thieves = [subprocess.Popen(["python3", "-c", steal], stdin=r) for _ in range(3)]
        try:
            bob, port = self.bob(stdin=r)
            os.close(r)
            alice = self.alice(port)
            for i in range(1000):
                # One byte to race for, then no more input: a bob stuck in a
                # read would stay there.
                os.write(w, b"x")
                time.sleep(0.002)
                alice.write(b"m%d\n" % i)
                self.assertEqual(bob.out_line(timeout=5), b"alice: m%d\n" % i)
            alice.close_stdin()
            self.assertEqual(bob.finish()[0], 0)
        finally:
            os.close(w)
            for t in thieves:
                t.kill()
                t.wait()

    def test_lines_wait_for_a_full_connection_and_arrive_whole(self):
        # bob sends 16 MiB while alice does not read: the connection fills,
        # bob's writes stop part-way through a PDU and go on once it drains.
        n, size = 256, 65535
        lines = [bytes([0x61 + i % 26]) * (size - 8) + b"%08d" % i for i in range(n)]
        path = os.path.join(self.keys.dir, "bob-lines")
        with open(path, "wb") as f:
            f.write(b"".join(line + b"\n" for line in lines))
        with open(path, "rb") as stdin:
            bob, port = self.bob(stdin=stdin)
        alice = subprocess.Popen(
            [harness.binary("bob-connect")] + self.keys.alice_args() + ["127.0.0.1:%d" % port],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            alice.stdin.write(b"go\n")
            alice.stdin.flush()
            self.assertEqual(bob.out_line(), b"alice: go\n")
            # alice's output pipe fills at once, then her side of the
            # connection, then bob's.
            time.sleep(1.5)
            for i, line in enumerate(lines):
                self.assertEqual(alice.stdout.readline(), b"bob: " + line + b"\n", "line %d" % i)
            alice.stdin.close()
            self.assertEqual(alice.wait(timeout=30), 0)
        finally:
            alice.kill()
            alice.wait()
        self.assertEqual(bob.finish(timeout=30)[0], 0)


class FailureTest(harness.ProcessTest):
    """Every way the conversation can fail, with its text and status."""

    def stderr(self, proc):
        return b"".join(proc.err_lines).decode("utf-8", "replace")

    def test_receive_failures_end_in_order(self):
        cases = [
            ("clean close", b"", r"alice disconnected"),
            ("cut inside a pdu", harness.DEFS[:15], r"error receiving pdu: unexpected EOF"),
            ("short value", harness.pdu_stream(b"k" * 31),
             r"error receiving pdu: gob decode pdu: data len \(31\) < public key size \(32\)"),
            ("value without definition", harness.value_message(b"k" * 40),
             r"error receiving pdu: .+"),
            ("count too large", b"\xf8\x02\x00\x00\x00\x00\x00\x00\x00",
             r"error receiving pdu: invalid message length"),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                bob, port = self.bob()
                s = harness.connect(port)
                s.sendall(data)
                s.close()
                status, out, _ = bob.finish()
                self.assertEqual(status, 0)
                self.assertEqual(out, b"")
                self.assertRegex(self.stderr(bob), STAMP + want + r"\n$")

    def test_reset_inside_a_pdu(self):
        bob, port = self.bob()
        s = harness.connect(port)
        s.sendall(harness.DEFS)
        time.sleep(0.2)
        local = "127.0.0.1:%d" % s.getsockname()[1]
        harness.reset(s)
        status, _, _ = bob.finish()
        self.assertEqual(status, 0)
        self.assertRegex(self.stderr(bob),
                         STAMP + r"error receiving pdu: read tcp 127\.0\.0\.1:%d->%s: read: "
                         r"connection reset by peer\n$" % (port, re.escape(local)))

    def test_wrong_secret_fails_decryption(self):
        bob, port = self.bob()
        other = harness.Keys()
        try:
            alice = harness.Proc([harness.binary("bob-connect"), "-secret", other.secret, "-pub",
                                self.keys.pub, "127.0.0.1:%d" % port])
            self.procs.append(alice)
            alice.write(b"forged\n")
            status, out, err = bob.finish()
        finally:
            other.cleanup()
        self.assertEqual(status, 1)
        self.assertEqual(out, b"")
        self.assertTrue(self.stderr(bob).endswith(
            "RatchetDecrypt failed: cipher: message authentication failed\n"))
        # alice learns why bob left without a word: her last line says so,
        # after the line of how the connection ended.
        status, out, _ = alice.finish()
        self.assertEqual(out, b"")
        self.assertRegex(self.stderr(alice),
                         STAMP + r"(bob disconnected|error receiving pdu: .*)\n" + STAMP
                         + r"bob ended the connection before answering: either his input "
                         r"ended, or he could not read your messages \(different keys: his side "
                         r"then reports \"RatchetDecrypt failed\"\); if you cannot ask him, "
                         r"compare the key fingerprints \(bob-keygen -fingerprint\) on both "
                         r"sides\n$")

    def test_no_hint_when_bob_answered_or_alice_said_nothing(self):
        for say in (False, True):
            with self.subTest(alice_said_something=say):
                bob, port = self.bob()
                alice = harness.start_alice(self.keys, port)
                self.procs.append(alice)
                if say:
                    alice.write(b"hello\n")
                    self.assertEqual(bob.out_line(), b"alice: hello\n")
                    bob.write(b"hi\n")
                    self.assertEqual(alice.out_line(), b"bob: hi\n")
                bob.wait_err(r"connection from")
                bob.close_stdin()
                self.assertEqual(bob.finish()[0], 0)
                status, _, _ = alice.finish()
                self.assertEqual(status, 0)
                self.assertRegex(self.stderr(alice), STAMP + r"bob disconnected\n$")

    def test_low_order_header_key_is_an_internal_failure(self):
        bob, port = self.bob()
        s = harness.connect(port)
        s.sendall(harness.pdu_stream(bytes(32) + bytes(16)))
        harness.read_to_end(s)
        status, _, _ = bob.finish()
        self.assertEqual(status, 2)
        self.assertIn("ECDH() failed: ", self.stderr(bob))

    def test_low_order_key_after_a_good_message_in_the_same_read(self):
        # The message before the low-order key is shown before the stop.
        first = harness.record_first_pdu(self.keys, b"hi")
        bob, port = self.bob()
        s = harness.connect(port)
        s.sendall(first + harness.pdu_stream(bytes(32) + bytes(16)))
        harness.read_to_end(s)
        status, out, _ = bob.finish()
        self.assertEqual(out, b"alice: hi\n")
        self.assertEqual(status, 2)
        self.assertTrue(self.stderr(bob).endswith(
            "panic: ECDH() failed: x25519: remote input is a low-order point\n"), self.stderr(bob))

    def test_port_in_use(self):
        bob, port = self.bob()
        second = harness.Proc([harness.binary("bob")] + self.keys.bob_args() +
                            ["127.0.0.1:%d" % port])
        self.procs.append(second)
        status, _, _ = second.finish()
        self.assertEqual(status, 1)
        self.assertRegex(self.stderr(second), "^" + STAMP +
                         r"listen failed: listen tcp 127\.0\.0\.1:%d: bind: address already in use\n$"
                         % port)

    def test_bad_listen_addresses(self):
        cases = [
            ("127.0.0.1", r"listen tcp: address 127\.0\.0\.1: missing port in address"),
            ("127.0.0.1:99999", r"listen tcp: address 99999: invalid port"),
            ("[::1:80", r"listen tcp: address \[::1:80: missing '\]' in address"),
            ("::1:80", r"listen tcp: address ::1:80: too many colons in address"),
            ("nonexistent.invalid:0", r"listen tcp: lookup nonexistent\.invalid.*no such host"),
        ]
        for addr, want in cases:
            with self.subTest(addr):
                p = harness.Proc([harness.binary("bob")] + self.keys.bob_args() + [addr])
                self.procs.append(p)
                status, out, _ = p.finish()
                self.assertEqual(status, 1)
                self.assertEqual(out, b"")
                self.assertRegex(self.stderr(p), "^" + STAMP + "listen failed: " + want + r"\n$")

    def test_unreadable_stdin_ends_the_conversation(self):
        fd = os.open(self.keys.dir, os.O_RDONLY)
        try:
            bob, port = self.bob(stdin=fd)
        finally:
            os.close(fd)
        s = harness.connect(port)
        self.assertEqual(harness.read_to_end(s), b"")
        status, out, _ = bob.finish()
        self.assertEqual(status, 0)
        self.assertEqual(out, b"")
        self.assertRegex(self.stderr(bob), STAMP +
                         r"error reading from stdin: read /dev/stdin: is a directory\n$")

    @unittest.skipIf(harness.sanitized(), "the sanitizer runtime needs descriptors of its own")
    def test_failed_accept_is_fatal(self):
        # Standard streams and the listener use up a limit of four descriptors,
        # so accepting fails (before any peer arrives) for want of one.
        import resource
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))
        p = subprocess.Popen([harness.binary("bob")] + self.keys.bob_args() + ["127.0.0.1:0"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=limit)
        try:
            line = p.stderr.readline().decode()
            port = int(re.search(r"Listening on 127\.0\.0\.1:(\d+)\n$", line).group(1))
            p.wait(timeout=10)
            out, err = p.stdout.read(), p.stderr.read()
        finally:
            if p.poll() is None:
                p.kill()
            p.communicate()
        self.assertEqual(p.returncode, 1)
        self.assertEqual(out, b"")
        self.assertRegex(line + err.decode(), STAMP + r"Listening on .*\n" + STAMP + r"accept failed: accept tcp 127\.0\.0\.1:%d: "
                         r"accept4: too many open files\n$" % port)

    def test_peer_that_leaves_while_lines_are_sent(self):
        # Once the peer is gone, a refused write stops bob with status 1; a
        # write the system still accepts counts as sent, and the end of the
        # connection then ends the conversation with status 0.
        bob, port = self.bob()
        alice = harness.Proc([harness.binary("bob-connect")] + self.keys.alice_args() +
                           ["127.0.0.1:%d" % port])
        self.procs.append(alice)
        self.assertEqual(alice.p.poll(), None)
        alice.write(b"hi\n")
        self.assertEqual(bob.out_line(), b"alice: hi\n")
        alice.kill()
        for i in range(200):
            try:
                bob.write(b"line %d\n" % i)
            except BrokenPipeError:
                break
        status, _, _ = bob.finish()
        err = self.stderr(bob)
        if status == 1:
            self.assertRegex(err, r"error sending pdu: write tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:"
                             r"\d+: write: (broken pipe|connection reset by peer)\n$")
        else:
            self.assertEqual(status, 0)
            self.assertRegex(err, r"(alice disconnected|error receiving pdu: .*)\n$")


if __name__ == "__main__":
    unittest.main()
