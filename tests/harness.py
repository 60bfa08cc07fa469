"""Shared helpers for the process tests.

- Where the built programs are: BOB_BUILD_DIR (CTest sets it), else the
  build/ folder beside this one.
- Running a program once with a hard deadline (also as an unprivileged user),
  and running bob and bob-connect as live processes over loopback whose
  output is read line by line with timeouts.
- Folders of key files, made here or by bob-keygen.
- The wire: the type definitions, integers and value messages of the stream,
  and reading the first PDU back.
- X25519 and the key fingerprint, for checking keys without any library.
"""

import atexit
import hashlib
import os
import queue
import re
import shutil
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("BOB_BUILD_DIR") or os.path.join(os.path.dirname(TESTS_DIR), "build")

# Every one-shot run ends within this many seconds or the test fails.
DEFAULT_TIMEOUT = 10.0

# A log line begins with the local date and time (a str pattern).
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "

# The fingerprint as bob-keygen prints it: the label, then six groups of
# five digits on each of two lines (a bytes pattern; the groups of each line
# are captured).
FINGERPRINT_LINES = rb"^fingerprint:\n  (\d{5}(?: \d{5}){5})\n  (\d{5}(?: \d{5}){5})\n"


def _path(name):
    return os.path.join(BUILD_DIR, name)


def binary(name):
    """The path of the built program name; fails clearly when it is missing."""
    path = _path(name)
    if not os.access(path, os.X_OK):
        raise AssertionError(f"{path} is not built (BOB_BUILD_DIR={BUILD_DIR})")
    return path


def sanitized():
    """Whether bob was built with a sanitizer, whose runtime changes its
    memory figures and needs descriptors of its own. A missing bob counts as
    not sanitized: the tests that start it report it missing."""
    try:
        with open(_path("bob"), "rb") as f:
            image = f.read()
    except FileNotFoundError:
        return False
    return b"__asan_init" in image or b"__tsan_init" in image


# Races.

# A race test repeats an operation beside a process that races it. The test
# build repeats it RACE_RUNS times; a sanitized build, whose runtime checks the
# memory of the same code and makes every run several times dearer, repeats
# it SANITIZED_RACE_RUNS times, which take the same paths.
RACE_RUNS = 250
SANITIZED_RACE_RUNS = 25


def race_runs(outcomes, needed):
    """The numbers of the runs of a race test, counted from 0: RACE_RUNS or,
    in a sanitized build, SANITIZED_RACE_RUNS, and then more, up to RACE_RUNS
    in all, while an outcome named in needed has not happened yet. outcomes
    maps each outcome to the times it happened, as the test counts them."""
    least = SANITIZED_RACE_RUNS if sanitized() else RACE_RUNS
    i = 0
    while i < least or (i < RACE_RUNS and min(outcomes[n] for n in needed) == 0):
        yield i
        i += 1


# One-shot runs.

@dataclass
class Run:
    status: int
    stdout: bytes
    stderr: bytes


class Timeout(AssertionError):
    pass


# The unprivileged user that permission tests run as ("nobody").
NOBODY = 65534


def setpriv_prefix():
    """The command prefix that runs a program as NOBODY; only root may use it."""
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        raise AssertionError("setpriv (util-linux) is needed to run as an unprivileged user")
    return [setpriv, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]


def reachable_by_others(path):
    """Whether every folder from / down to path is searchable by others, so
    that NOBODY can reach what is in it."""
    folder = os.path.abspath(path)
    while True:
        if not os.stat(folder).st_mode & stat.S_IXOTH:
            return False
        if folder == "/":
            return True
        folder = os.path.dirname(folder)


def shared_temp_root():
    """A folder for temporary folders that NOBODY can reach: the system's
    temporary folder, else /tmp or /var/tmp when it is private."""
    for root in (tempfile.gettempdir(), "/tmp", "/var/tmp"):
        if os.path.isdir(root) and reachable_by_others(root):
            return root
    raise AssertionError(f"no temporary folder that uid {NOBODY} can reach "
                         f"(TMPDIR, /tmp, /var/tmp)")


_staged = None


def staged_binary(name):
    """A copy of the built program name in a folder of mode 0755 that NOBODY
    can reach wherever the build folder is (a clone in /root, or in a private
    temporary folder, is out of its reach). The folder is made once for the
    test run and removed at its end."""
    global _staged
    if _staged is None:
        _staged = tempfile.mkdtemp(prefix="bob-staged-", dir=shared_temp_root())
        os.chmod(_staged, 0o755)
        atexit.register(shutil.rmtree, _staged, True)
    path = os.path.join(_staged, name)
    if not os.path.exists(path):
        shutil.copyfile(binary(name), path)
        os.chmod(path, 0o755)
    return path


def unprivileged_command(name):
    """The command that runs the built program name as NOBODY when the tests
    run as root (whom no file permission stops): setpriv and a staged copy
    of the program. Otherwise the program itself, as the tests' own user is
    unprivileged already."""
    if os.geteuid() != 0:
        return [binary(name)]
    return setpriv_prefix() + [staged_binary(name)]


def need_root(test, why):
    """Skips test, with why, unless the tests run as root."""
    if os.geteuid() != 0:
        test.skipTest(f"needs root: {why}")


def give_to_nobody(*paths):
    """Makes NOBODY the owner of each path when the tests run as root."""
    if os.geteuid() == 0:
        for path in paths:
            os.chown(path, NOBODY, NOBODY, follow_symlinks=False)


def run(name, args, stdin=b"", cwd=None, timeout=DEFAULT_TIMEOUT, env=None,
        unprivileged=False):
    """Runs the built program name with args and returns its status and output.

    With unprivileged, the program runs as NOBODY (see unprivileged_command).
    The process is killed when it outlives timeout and is always reaped; a
    timeout fails the calling test with what the process wrote so far.
    """
    command = unprivileged_command(name) if unprivileged else [binary(name)]
    proc = subprocess.Popen([*command, *args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            cwd=cwd, env=env)
    try:
        out, err = proc.communicate(stdin, timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise Timeout(f"{name} {args!r} still running after {timeout}s; "
                      f"stdout={out!r} stderr={err!r}")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return Run(proc.returncode, out, err)


def is_log_line(line, message_pattern):
    """Whether line is exactly one stamped log line whose message matches
    message_pattern (a bytes regular expression)."""
    return re.fullmatch(STAMP.encode() + message_pattern + rb"\n", line) is not None


# Key files.

# Markers for write_files: a folder instead of a file, or no entry at all.
DIR = object()
MISSING = None


def temp_dir():
    """A temporary folder, removed when the with-block ends, in a folder that
    NOBODY can reach (it is private until a test opens it)."""
    return tempfile.TemporaryDirectory(prefix="bob-test-", dir=shared_temp_root())


def write_files(folder, files):
    """Creates each name -> content of files in folder: bytes are written as
    a file of mode 0600 (so that bob finds no key file that others may read),
    DIR makes a folder, MISSING leaves the name absent."""
    for name, content in files.items():
        path = os.path.join(folder, name)
        if content is MISSING:
            continue
        if content is DIR:
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            os.fchmod(fd, 0o600)  # whatever the umask and an earlier mode
            f.write(content)


def key_pair():
    """A fresh X25519 key pair as (private, public) bytes."""
    priv = os.urandom(32)
    return priv, x25519(priv, BASE_POINT)


def key_files():
    """Three valid key files under bob's default names: a random secret and a
    fresh key pair."""
    priv, pub = key_pair()
    return {
        "secret.key": os.urandom(32),
        "bob-pub.key": pub,
        "bob-priv.key": priv,
    }


class Keys:
    """A folder with a fresh secret and Bob key pair, made by bob-keygen;
    fingerprint is the one that bob-keygen printed for them."""

    def __init__(self):
        self._dir = temp_dir()
        self.dir = self._dir.name
        made = run("bob-keygen", ["-dir", self.dir])
        if made.status != 0:
            self._dir.cleanup()
            raise AssertionError(f"bob-keygen failed with status {made.status}: "
                                 f"{made.stderr!r}")
        m = re.search(FINGERPRINT_LINES, made.stdout, re.M)
        self.fingerprint = f"{m.group(1).decode()} {m.group(2).decode()}" if m else None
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


# Live processes.

class Proc:
    """A child process whose stdout and stderr are read line by line. It is
    killed when it outlives deadline seconds. popen_kw (env, for one) goes to
    subprocess.Popen; stdout may be a descriptor of the caller's, and is then
    not read here."""

    def __init__(self, args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, deadline=30,
                 **popen_kw):
        self.args = args
        self.p = subprocess.Popen(args, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                  **popen_kw)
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

    def err_so_far(self):
        """Everything the process wrote to stderr so far, without waiting."""
        self._drain(self.err, self.err_lines)
        return b"".join(self.err_lines)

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


def start_bob(keys, extra=(), addr="127.0.0.1:0", prefix=(), **kw):
    """Starts bob and returns (proc, port) once it listens. prefix is a
    command that runs bob (and execs it, so that the process is bob's); kw
    goes to Proc."""
    bob = Proc(list(prefix) + [binary("bob")] + keys.bob_args() + list(extra) + [addr], **kw)
    m = bob.wait_err(r"^" + STAMP + r"Listening on (\S+):(\d+)\n$")
    return bob, int(m.group(2))


def start_alice(keys, port, extra=(), prefix=(), **kw):
    """Starts bob-connect to bob at port; prefix and kw as for start_bob."""
    return Proc(list(prefix) + [binary("bob-connect")] + keys.alice_args() + list(extra)
                + ["127.0.0.1:%d" % port], **kw)


class ProcessTest(unittest.TestCase):
    """Fresh keys for each test; every process started is killed at the end."""

    def setUp(self):
        self.keys = Keys()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.kill()
        self.keys.cleanup()

    def bob(self, **kw):
        bob, port = start_bob(self.keys, **kw)
        self.procs.append(bob)
        return bob, port


def connect(port):
    """A TCP connection to 127.0.0.1:port, without Nagle's delay."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_to_end(sock, timeout=10, reset_ends=False):
    """Everything that sock receives until the other side closes, and then
    closes sock too: what a peer does at the end, so that the other side's
    end need not wait for the peer's close. With reset_ends, a reset ends
    the reading as a close does; otherwise it fails the caller."""
    sock.settimeout(timeout)
    got = []
    try:
        while chunk := sock.recv(65536):
            got.append(chunk)
    except ConnectionResetError:
        if not reset_ends:
            raise
    finally:
        sock.close()
    return b"".join(got)


def reset(sock):
    """Closes sock with a TCP reset instead of an orderly close."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


# The wire.

# The three type definitions that precede every value on the wire.
DEFS = bytes.fromhex(
    "097f050102ff82000000"
    "1fff830301010648656164657201ff840001010105507562444801ff86000000"
    "15ff85030101095075626c69634b657901ff86000000")


def uint(v):
    """An unsigned integer of the stream."""
    if v < 128:
        return bytes([v])
    b = v.to_bytes((v.bit_length() + 7) // 8, "big")
    return bytes([256 - len(b)]) + b


def value_message(value):
    """The message that carries value as the value of type 64."""
    payload = b"\xff\x80\x00" + uint(len(value)) + value
    return uint(len(payload)) + payload


def pdu_stream(value):
    """The whole PDU for value: the definitions, then the value message."""
    return DEFS + value_message(value)


def read_uint(data, pos):
    """The unsigned integer at data[pos:] and the position after it, or None
    when data ends inside it."""
    if pos >= len(data):
        return None
    b = data[pos]
    if b < 0x80:
        return b, pos + 1
    n = 256 - b
    if pos + 1 + n > len(data):
        return None
    return int.from_bytes(data[pos + 1:pos + 1 + n], "big"), pos + 1 + n


def first_pdu_length(data):
    """The length of the first whole PDU (definitions up to and including the
    value message) at the front of data, or None while it is incomplete."""
    pos = 0
    while True:
        got = read_uint(data, pos)
        if got is None:
            return None
        count, start = got
        if start + count > len(data):
            return None
        type_id = read_uint(data, start)[0]
        pos = start + count
        if type_id & 1 == 0:  # a non-negative id: the value message
            return pos


def record_first_pdu(keys, line):
    """What alice sends for her first line: one PDU's bytes, recorded by a
    listener of ours that plays bob."""
    srv = socket.create_server(("127.0.0.1", 0))
    srv.settimeout(10)
    alice = start_alice(keys, srv.getsockname()[1])
    conn = None
    try:
        conn, _ = srv.accept()
        conn.settimeout(10)
        alice.write(line + b"\n")
        data = b""
        while first_pdu_length(data) is None:
            chunk = conn.recv(65536)
            if not chunk:
                raise AssertionError("alice closed before one whole PDU: %r" % data)
            data += chunk
        alice.close_stdin()
        alice.finish()
        return data[:first_pdu_length(data)]
    finally:
        alice.kill()
        if conn:
            conn.close()
        srv.close()


# X25519 of RFC 7748 and the fingerprint.

_P = 2**255 - 19
_A24 = 121665


def _decode_scalar(k):
    b = bytearray(k)
    b[0] &= 248
    b[31] &= 127
    b[31] |= 64
    return int.from_bytes(b, "little")


def x25519(k, u):
    """X25519(k, u) for 32-byte k and u, as 32 bytes."""
    assert len(k) == 32 and len(u) == 32
    scalar = _decode_scalar(k)
    x1 = int.from_bytes(u, "little") & ((1 << 255) - 1)
    x2, z2, x3, z3 = 1, 0, x1, 1
    swap = 0
    for t in reversed(range(255)):
        bit = (scalar >> t) & 1
        swap ^= bit
        if swap:
            x2, x3, z2, z3 = x3, x2, z3, z2
        swap = bit
        a, b = (x2 + z2) % _P, (x2 - z2) % _P
        aa, bb = a * a % _P, b * b % _P
        e = (aa - bb) % _P
        c, d = (x3 + z3) % _P, (x3 - z3) % _P
        da, cb = d * a % _P, c * b % _P
        x3 = (da + cb) ** 2 % _P
        z3 = x1 * (da - cb) ** 2 % _P
        x2 = aa * bb % _P
        z2 = e * (aa + _A24 * e) % _P
    if swap:
        x2, z2 = x3, z3
    return (x2 * pow(z2, _P - 2, _P) % _P).to_bytes(32, "little")


BASE_POINT = (9).to_bytes(32, "little")


def fingerprint(secret, pub):
    """The fingerprint of a secret and Bob's public key: SHA-256 of a label,
    the secret and the key, modulo 10**60, in 12 groups of 5 digits on one
    line (fingerprint_lines lays it out as the programs print it)."""
    digest = hashlib.sha256(b"bob-fingerprint-v1\0" + secret + pub).digest()
    digits = "%060d" % (int.from_bytes(digest, "big") % 10**60)
    return " ".join(digits[i:i + 5] for i in range(0, 60, 5))


def fingerprint_lines(fp):
    """The lines, without their newlines, in which bob-keygen and bob-connect
    show the fingerprint fp: the label, then six groups a line."""
    groups = fp.split(" ")
    return ["fingerprint:", "  " + " ".join(groups[:6]), "  " + " ".join(groups[6:])]
