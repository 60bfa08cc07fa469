"""Running bob and alice as real processes over loopback, for the process tests.

Every process is started with a hard deadline and always reaped; output is
collected by reader threads so that a test can wait for one line with a
timeout instead of blocking.
"""

import os
import queue
import re
import socket
import subprocess
import tempfile
import threading
import time

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("BOB_BUILD_DIR", os.path.join(os.path.dirname(TESTS_DIR), "build"))

# A log line begins with the local date and time.
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def binary(name):
    return os.path.join(BUILD_DIR, name)


def sanitized():
    """Whether bob was built with a sanitizer, whose runtime changes its
    memory figures and needs descriptors of its own."""
    try:
        with open(binary("bob"), "rb") as f:
            image = f.read()
    except FileNotFoundError:
        return False  # the tests that start bob report it missing
    return b"__asan_init" in image or b"__tsan_init" in image


class Keys:
    """A folder with a fresh secret and Bob key pair, made by bob-keygen;
    fingerprint is the one that bob-keygen printed for them."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="bob-test-")
        self.dir = self._dir.name
        made = subprocess.run([binary("bob-keygen"), "-dir", self.dir], check=True,
                              stdout=subprocess.PIPE, timeout=10)
        m = re.search(rb"^fingerprint: ([0-9 ]+)\n", made.stdout, re.M)
        self.fingerprint = m.group(1).decode() if m else None
        self.secret = os.path.join(self.dir, "secret.key")
        self.pub = os.path.join(self.dir, "bob-pub.key")
        self.priv = os.path.join(self.dir, "bob-priv.key")

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def bob_args(self):
        return ["-secret", self.secret, "-pub", self.pub, "-priv", self.priv]

    def alice_args(self):
        return ["-secret", self.secret, "-pub", self.pub]

    def cleanup(self):
        self._dir.cleanup()


class Proc:
    """A child process whose stdout and stderr are read line by line."""

    def __init__(self, args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, deadline=30):
        self.args = args
        self.p = subprocess.Popen(args, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
        self.out = queue.Queue()
        self.err = queue.Queue()
        self.out_lines = []
        self.err_lines = []
        self._readers = [
            threading.Thread(target=self._pump, args=(stream, q), daemon=True)
            for stream, q in ((self.p.stdout, self.out), (self.p.stderr, self.err)) if stream
        ]
        for t in self._readers:
            t.start()
        self._killer = threading.Timer(deadline, self.kill)
        self._killer.daemon = True
        self._killer.start()

    @staticmethod
    def _pump(stream, q):
        with stream:
            for line in iter(stream.readline, b""):
                q.put(line)
        q.put(None)

    def write(self, data):
        self.p.stdin.write(data)
        self.p.stdin.flush()

    def close_stdin(self):
        if self.p.stdin and not self.p.stdin.closed:
            try:
                self.p.stdin.close()
            except BrokenPipeError:
                pass

    def _next(self, q, seen, timeout):
        try:
            line = q.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("timed out waiting for output of %s; stderr so far: %r"
                                 % (self.args[0], self.err_lines)) from None
        if line is None:
            q.put(None)
            raise AssertionError("%s ended its output early; stderr: %r"
                                 % (self.args[0], self.err_lines))
        seen.append(line)
        return line

    def out_line(self, timeout=10):
        return self._next(self.out, self.out_lines, timeout)

    def err_line(self, timeout=10):
        return self._next(self.err, self.err_lines, timeout)

    def wait_err(self, pattern, timeout=10):
        """Reads stderr lines until one matches pattern; returns the match."""
        end = time.monotonic() + timeout
        while True:
            line = self.err_line(max(0.01, end - time.monotonic()))
            m = re.search(pattern, line.decode("utf-8", "replace"))
            if m:
                return m

    def finish(self, timeout=10):
        """Waits for the exit; returns (status, rest of stdout, rest of stderr)."""
        try:
            status = self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("%s did not exit in time; stderr: %r"
                                 % (self.args[0], self.err_lines)) from None
        for t in self._readers:
            t.join(timeout=5)
        self._killer.cancel()
        rest_out = self._drain(self.out, self.out_lines)
        rest_err = self._drain(self.err, self.err_lines)
        self.close_stdin()
        return status, rest_out, rest_err

    @staticmethod
    def _drain(q, seen):
        data = b""
        while True:
            try:
                line = q.get_nowait()
            except queue.Empty:
                break
            if line is None:
                q.put(None)
                break
            seen.append(line)
            data += line
        return data

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        self._killer.cancel()
        self.close_stdin()


def start_bob(keys, extra=(), addr="127.0.0.1:0", **kw):
    """Starts bob and returns (proc, port) once it listens."""
    bob = Proc([binary("bob")] + keys.bob_args() + list(extra) + [addr], **kw)
    m = bob.wait_err(r"^" + STAMP + r"Listening on (\S+):(\d+)\n$")
    return bob, int(m.group(2))


def start_alice(keys, port, extra=()):
    return Proc([binary("alice")] + keys.alice_args() + list(extra) + ["127.0.0.1:%d" % port])


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def reset(sock):
    """Closes sock with a TCP reset instead of an orderly close."""
    import struct
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


# The three type definitions that precede every value on the wire.
DEFS = bytes.fromhex(
    "097f050102ff82000000"
    "1fff830301010648656164657201ff840001010105507562444801ff86000000"
    "15ff85030101095075626c69634b657901ff86000000")


def uint(v):
    if v < 128:
        return bytes([v])
    b = v.to_bytes((v.bit_length() + 7) // 8, "big")
    return bytes([256 - len(b)]) + b


def value_message(value):
    payload = b"\xff\x80\x00" + uint(len(value)) + value
    return uint(len(payload)) + payload


def pdu_stream(value):
    return DEFS + value_message(value)
