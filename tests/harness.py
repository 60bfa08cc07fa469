"""Shared helpers for the process tests: where the binaries are, running one
with a hard deadline (also as an unprivileged user), folders of key files, and
X25519 and the key fingerprint for checking keys.

The build folder comes from BOB_BUILD_DIR (CTest sets it) and defaults to the
build/ folder beside this one.
"""

import hashlib
import os
import re
import shutil
import stat
import subprocess
import tempfile
from dataclasses import dataclass

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("BOB_BUILD_DIR") or os.path.join(os.path.dirname(TESTS_DIR), "build")

# Every run ends within this many seconds or the test fails.
DEFAULT_TIMEOUT = 10.0

# A log line begins with the local date and time.
STAMP = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def binary(name):
    """The path of the built program name; fails clearly when it is missing."""
    path = os.path.join(BUILD_DIR, name)
    if not os.access(path, os.X_OK):
        raise AssertionError(f"{path} is not built (BOB_BUILD_DIR={BUILD_DIR})")
    return path


@dataclass
class Run:
    status: int
    stdout: bytes
    stderr: bytes


class Timeout(AssertionError):
    pass


# The unprivileged user that permission tests run as ("nobody").
NOBODY = 65534


def unprivileged_prefix(path):
    """The command prefix that runs the program at path as NOBODY when the
    tests run as root (whom no file permission stops); empty otherwise, as the
    tests' own user is unprivileged already. Fails clearly when NOBODY cannot
    reach the program."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        raise AssertionError("setpriv (util-linux) is needed to run as an unprivileged user")
    folder = os.path.abspath(path)
    while True:
        if not os.stat(folder).st_mode & stat.S_IXOTH:
            raise AssertionError(f"uid {NOBODY} cannot reach {path}: {folder} is not "
                                 f"searchable and executable by others")
        if folder == "/":
            break
        folder = os.path.dirname(folder)
    return [setpriv, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]


def give_to_nobody(*paths):
    """Makes NOBODY the owner of each path when the tests run as root."""
    if os.geteuid() == 0:
        for path in paths:
            os.chown(path, NOBODY, NOBODY, follow_symlinks=False)


def run(name, args, stdin=b"", cwd=None, timeout=DEFAULT_TIMEOUT, env=None,
        unprivileged=False):
    """Runs the built program name with args and returns its status and output.

    With unprivileged, the program runs as NOBODY (see unprivileged_prefix).
    The process is killed when it outlives timeout and is always reaped; a
    timeout fails the calling test with what the process wrote so far.
    """
    path = binary(name)
    prefix = unprivileged_prefix(path) if unprivileged else []
    proc = subprocess.Popen([*prefix, path, *args], stdin=subprocess.PIPE,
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


# Markers for write_files: a folder instead of a file, or no entry at all.
DIR = object()
MISSING = None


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


def temp_dir():
    """A temporary folder, removed when the with-block ends."""
    return tempfile.TemporaryDirectory(prefix="bob-test-")


def is_log_line(line, message_pattern):
    """Whether line is exactly one stamped log line whose message matches
    message_pattern (a bytes regular expression)."""
    return re.fullmatch(STAMP + message_pattern + rb"\n", line) is not None


# X25519 of RFC 7748, for checking keys without any library.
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
    """The fingerprint of a secret and Bob's public key, as bob-keygen and
    alice print it: SHA-256 of a label, the secret and the key, modulo 10**60,
    in 12 groups of 5 digits."""
    digest = hashlib.sha256(b"bob-fingerprint-v1\0" + secret + pub).digest()
    digits = "%060d" % (int.from_bytes(digest, "big") % 10**60)
    return " ".join(digits[i:i + 5] for i in range(0, 60, 5))
