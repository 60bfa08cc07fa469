"""What a user's session does to a running party, with the system-call filter
on: stops and continues, Ctrl-Z and fg in a shell, a debugger, the cgroup
freezer, a resized terminal, every kind of input and output, the longest
lines and the largest PDUs, a trace, another time zone. After each, both
sides still talk and end with status 0. Then: signals that end a process,
a parent that forbids a filter of its own, a peer's control characters on a
terminal, and typed lines that were never sent.

Every row runs the real bob and bob-connect over loopback, on both sides
where it applies: the subject gets the event or the odd input or output, the
other side runs on pipes.
"""

import calendar
import contextlib
import errno
import fcntl
import os
import re
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
from dataclasses import dataclass, field
from typing import Callable, Optional

import harness
from harness import STAMP

SIDES = ("bob", "alice")
PEER = {"bob": "alice", "alice": "bob"}
MAX_LINE = 65535
MAX_PDU = 1 << 20
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
F_GETPIPE_SZ = getattr(fcntl, "F_GETPIPE_SZ", 1032)
# What a party's log must never hold after any of these events.
FAULT = r"refused|panic|error|cannot"
CLOSE_WAIT = "08"  # /proc/net/tcp: the peer's end of the connection has arrived


# Waiting, bounded.

def wait_for(predicate, what, timeout=10):
    """Polls predicate until it returns a true value, which it returns; fails
    after timeout seconds, naming what (a text, or a function giving one)."""
    end = time.monotonic() + timeout
    while True:
        got = predicate()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + (what() if callable(what) else what))
        time.sleep(0.01)


def thread_states(pid):
    """The state letter (R, S, T, t, ...) of each thread of process pid; none
    once it was reaped."""
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return []
    states = []
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except FileNotFoundError:
            pass
    return states


def wait_state(pid, letters, timeout=10):
    """Waits until every thread of pid is in one of the states letters; fails
    at once when the process has ended."""
    def reached():
        states = thread_states(pid)
        if not states or states == ["Z"]:
            raise AssertionError("process %d ended while waiting for state %s" % (pid, letters))
        return all(s in letters for s in states)
    wait_for(reached, lambda: "process %d in state %s (now %s)"
             % (pid, letters, thread_states(pid)), timeout)


def fionread(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def tcp_state(local_port, remote_port):
    """The state (hex, as /proc/net/tcp shows it) of the loopback connection
    between the two ports, or None."""
    local, remote = "0100007F:%04X" % local_port, "0100007F:%04X" % remote_port
    with open("/proc/net/tcp") as f:
        for line in f:
            cols = line.split()
            if cols[1] == local and cols[2] == remote:
                return cols[3]
    return None


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def write_text(path, text):
    with open(path, "w") as f:
        f.write(text)


def read_text(path):
    with open(path) as f:
        return f.read()


def message(sender, tag, size=None):
    """A line that sender types: short, or exactly size bytes long."""
    text = b"%s says %s" % (sender.encode(), tag.encode())
    if size is None:
        return text
    return text + b" " + bytes(0x21 + i % 94 for i in range(size - len(text) - 1))


def need_tool(test, name):
    path = shutil.which(name)
    if path is None:
        test.skipTest(name + " is not installed")
    return path


def need_root_to_trace(test):
    if os.geteuid() != 0:
        test.skipTest("bob and bob-connect make themselves non-dumpable: only root may attach "
                      "a debugger")


# What a party reads and writes: the ends that the test holds.

class Reader:
    """What a party wrote to a pipe, a terminal or a regular file, read as
    the test asks for it; every wait is bounded."""

    def __init__(self, fd, regular=False):
        self.fd = fd
        self.regular = regular
        self.data = bytearray()
        self.pos = 0

    def _fill(self, deadline, what):
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %s; unread: %r"
                                     % (what, bytes(self.data[self.pos:])[-300:]))
            if not self.regular and not select.select([self.fd], [], [], left)[0]:
                continue
            try:
                chunk = os.read(self.fd, 1 << 20)
            except OSError as e:
                if e.errno != errno.EIO:  # a terminal whose other side is closed
                    raise
                chunk = b""
            if chunk:
                self.data += chunk
                return
            if not self.regular:
                raise AssertionError("output ended while waiting for %s; unread: %r"
                                     % (what, bytes(self.data[self.pos:])[-300:]))
            time.sleep(0.01)  # a file that has not grown yet

    def take(self, n, timeout=10):
        """The next n bytes."""
        deadline = time.monotonic() + timeout
        while len(self.data) - self.pos < n:
            self._fill(deadline, "%d bytes" % n)
        got = bytes(self.data[self.pos:self.pos + n])
        self.pos += n
        return got

    def search(self, pattern, timeout=10):
        """Skips to just after the next match of the bytes regular expression
        pattern, and returns the match."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while True:
            m = regex.search(self.data, self.pos)
            if m:
                self.pos = m.end()
                return m
            self._fill(deadline, repr(pattern))


class End:
    """fd is the descriptor that the party gets, closed here once it has
    started; the test's own descriptors are closed when the row ends."""

    kind = ""
    reader = None

    def __init__(self, fd, mine=()):
        self.fd = fd
        self.theirs = [fd]
        self.mine = list(mine)

    def close_theirs(self):
        for fd in self.theirs:
            os.close(fd)
        self.theirs = []

    def close(self):
        self.close_theirs()
        for fd in self.mine:
            os.close(fd)
        self.mine = []


class Terminal(End):
    """A pseudo-terminal: the party gets the slave side, the test types on
    and reads the master side. As an input it echoes what is typed."""

    kind = "terminal"

    def __init__(self):
        self.master, slave = os.openpty()
        super().__init__(slave, [self.master])
        self.reader = Reader(self.master)

    def type(self, data):
        write_all(self.master, data)

    def end(self):
        self.type(b"\x04")  # Ctrl-D at the start of a line

    def resize(self, rows, cols):
        # The kernel sends SIGWINCH to the terminal's foreground process group.
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


class PipeInput(End):
    kind = "pipe"

    def __init__(self, r, w):
        super().__init__(r, [w])
        self.w = w

    def type(self, data):
        write_all(self.w, data)

    def end(self):
        self.mine.remove(self.w)
        os.close(self.w)


def fifo_input(tmp):
    """A named FIFO, opened as a shell's "< fifo" opens it: a blocking reader,
    with the test as its writer."""
    path = os.path.join(tmp, "input-fifo")
    os.mkfifo(path)
    r = os.open(path, os.O_RDONLY | os.O_NONBLOCK)  # or the writer's open would wait
    w = os.open(path, os.O_WRONLY)
    os.set_blocking(r, True)
    os.unlink(path)
    return PipeInput(r, w)


class SocketInput(End):
    kind = "socket"

    def __init__(self):
        theirs, self.sock = socket.socketpair()
        super().__init__(theirs.detach())

    def type(self, data):
        self.sock.sendall(data)

    def end(self):
        self.sock.shutdown(socket.SHUT_WR)

    def close(self):
        super().close()
        self.sock.close()


class PtyMasterInput(End):
    """The master side of a pseudo-terminal, as a program that runs the
    party on a terminal of its own hands it over: the party reads what the
    test writes to the terminal side."""

    kind = "pty master"

    def __init__(self):
        master, self.slave = os.openpty()
        super().__init__(master, [self.slave])

    def type(self, data):
        write_all(self.slave, data)


class WriteOnlyFifo(End):
    """A named FIFO that the party gets opened for writing, as "0>fifo" in a
    shell gives it. The test holds the FIFO's reader, and another writer
    left LINE in it for that reader."""

    kind = "write-only fifo"
    LINE = b"a line for the reader\n"

    def __init__(self, tmp):
        path = os.path.join(tmp, "write-only-fifo")
        os.mkfifo(path)
        self.fifo_reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)  # before any writer
        other_writer = os.open(path, os.O_WRONLY)
        os.write(other_writer, self.LINE)
        given = os.open(path, os.O_WRONLY)
        os.unlink(path)
        super().__init__(given, [self.fifo_reader, other_writer])


def file_input(tmp, content):
    """A regular file that holds every line before the party starts."""
    path = os.path.join(tmp, "input-file")
    with open(path, "wb") as f:
        f.write(content)
    return End(os.open(path, os.O_RDONLY))


def make_input(kind, tmp, content):
    if kind == "terminal":
        return Terminal()
    if kind == "pipe":
        return PipeInput(*os.pipe())
    if kind == "fifo":
        return fifo_input(tmp)
    if kind == "socket":
        return SocketInput()
    if kind == "file":
        return file_input(tmp, content)
    if kind == "pty master":
        return PtyMasterInput()
    if kind == "write-only fifo":
        return WriteOnlyFifo(tmp)
    return End(os.open(os.devnull, os.O_RDONLY))


class PipeOutput(End):
    """A pipe that the test reads only when it waits for a line; capacity
    shrinks it (to a page at least)."""

    kind = "pipe"

    def __init__(self, capacity=None):
        r, w = os.pipe()
        super().__init__(w, [r])
        if capacity:
            fcntl.fcntl(r, F_SETPIPE_SZ, capacity)
        self.capacity = fcntl.fcntl(r, F_GETPIPE_SZ)
        self.reader = Reader(r)


def make_output(kind, tmp, capacity):
    if kind == "terminal":
        return Terminal()
    if kind == "pipe":
        return PipeOutput(capacity)
    if kind == "file":
        path = os.path.join(tmp, "output-file")
        w = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        r = os.open(path, os.O_RDONLY)
        out = End(w, [r])
        out.kind, out.reader = "file", Reader(r, regular=True)
        return out
    return End(os.open(os.devnull, os.O_WRONLY))  # shows nothing that could be read


class Party:
    """A running bob or bob-connect, with the ends of its input and output
    that the test holds."""

    def __init__(self, name, proc, inp, out, port=None):
        self.name, self.proc, self.inp, self.out, self.port = name, proc, inp, out, port

    @property
    def pid(self):
        return self.proc.p.pid

    def type(self, data):
        self.inp.type(data)

    def end_input(self):
        self.inp.end()

    def expect(self, line, timeout=10):
        """Checks that the party shows line next. On a terminal a newline
        shows as CR LF, among the echo of what was typed there when it is the
        input too; /dev/null shows nothing that could be checked."""
        reader = self.out.reader
        if reader is None:
            return
        if self.out.kind == "terminal":
            line = line.replace(b"\n", b"\r\n")
            if self.inp is self.out:
                reader.search(re.escape(line), timeout)
                return
        got = reader.take(len(line), timeout)
        if got != line:
            raise AssertionError("%s showed %r\nwanted %r" % (self.name, got[:300], line[:300]))

    def finish(self, timeout=15):
        """Waits for the end; returns the status and the whole log."""
        status, _, _ = self.proc.finish(timeout)
        return status, b"".join(self.proc.err_lines).decode("utf-8", "replace")


class ShellJob:
    """A party that an interactive shell runs as a job on a terminal: typed
    on and read through the terminal."""

    def __init__(self, term, pid):
        self.term, self.pid = term, pid

    def type(self, data):
        self.term.type(data)

    def expect(self, line):
        self.term.reader.search(re.escape(line.replace(b"\n", b"\r\n")))


class PaddingRelay:
    """A listener that alice dials instead of bob: it passes every byte on
    both ways, except that it pads each PDU going to one side to exactly
    MAX_PDU bytes, inside its value message, whose bytes after the value
    are ignored. The PDU still decrypts: only its framing grew."""

    def __init__(self, bob_port, toward):
        self.bob_port = bob_port
        self.toward = toward
        self.padded = 0
        self.socks = []
        self.srv = socket.create_server(("127.0.0.1", 0))
        self.srv.settimeout(10)
        self.port = self.srv.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    @staticmethod
    def pad(pdu):
        pos = 0
        while True:  # to the value message, the one with an even type id
            count, start = harness.read_uint(pdu, pos)
            if harness.read_uint(pdu, start)[0] & 1 == 0:
                break
            pos = start + count
        payload = pdu[start:start + count]
        size = MAX_PDU - pos - 4  # a count of about 1 MiB takes 4 bytes
        padded = pdu[:pos] + harness.uint(size) + payload + bytes(size - len(payload))
        assert len(padded) == MAX_PDU
        return padded

    def _pump(self, src, dst, padding):
        buf = b""
        try:
            while True:
                chunk = src.recv(1 << 16)
                if not chunk:
                    break
                if not padding:
                    dst.sendall(chunk)
                    continue
                buf += chunk
                while (n := harness.first_pdu_length(buf)) is not None:
                    dst.sendall(self.pad(buf[:n]))
                    self.padded += 1
                    buf = buf[n:]
            dst.sendall(buf)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # a side went away; the parties report how

    def _run(self):
        try:
            alice, _ = self.srv.accept()
            bob = socket.create_connection(("127.0.0.1", self.bob_port), timeout=10)
        except OSError:
            return
        self.socks += [alice, bob]
        for s in self.socks:
            s.settimeout(None)
        for src, dst, name in ((alice, bob, "bob"), (bob, alice, "alice")):
            threading.Thread(target=self._pump, args=(src, dst, name == self.toward),
                             daemon=True).start()

    def close(self):
        self.srv.close()
        for s in self.socks:
            s.close()


def mounted_cgroup(version):
    """(mount point, this process's cgroup there) of the cgroup v2 hierarchy,
    or of the v1 freezer; None when there is none."""
    point = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, right = line.split(" - ")
            fstype, _, options = right.split()[:3]
            if (version == 2 and fstype == "cgroup2"
                    or version == 1 and fstype == "cgroup" and "freezer" in options.split(",")):
                point = left.split()[4]
                break
    if point is None:
        return None
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if (version == 2 and controllers == ""
                    or version == 1 and "freezer" in controllers.split(",")):
                return point, path
    return None


# The rows of the session tables.

@dataclass
class Row:
    """One event or setting of a session. config is how the subject runs:
    inp and out name its input and output kinds ("terminal" for both is one
    pseudo-terminal, its controlling one), extra its arguments, env its
    environment, capacity the size of its output pipe; side "both" runs
    both sides so. event acts on the idle subject between two exchanges;
    check looks at the subject's log."""
    name: str
    sides: tuple = SIDES
    config: dict = field(default_factory=dict)
    event: Optional[Callable] = None
    check: Optional[Callable] = None
    size: Optional[int] = None  # the length of every message
    relay: bool = False


class SessionTest(harness.ProcessTest):

    def setUp(self):
        super().setUp()
        self._tmp = harness.temp_dir()
        self.tmp = self._tmp.name
        self.addCleanup(self._tmp.cleanup)

    # Starting a session.

    def party(self, stack, name, port=None, inp="pipe", out="pipe", extra=(), env=None,
              content=b"", capacity=None):
        i = make_input(inp, self.tmp, content)
        stack.callback(i.close)
        o = i if inp == out == "terminal" else make_output(out, self.tmp, capacity)
        stack.callback(o.close)
        prefix = []
        if inp == "terminal":
            # The party's controlling terminal, as in a login session;
            # setsid execs the party in the same process.
            prefix = [need_tool(self, "setsid"), "-c"]
            if env is None:
                # The terminal as a program without a line editor uses it,
                # whatever TERM the tests run with: test_editor.py checks
                # the editor.
                env = dict(os.environ, TERM="dumb")
        kw = dict(extra=extra, prefix=prefix, stdin=i.fd, stdout=o.fd, env=env)
        if name == "bob":
            proc, port = harness.start_bob(self.keys, **kw)
        else:
            proc = harness.start_alice(self.keys, port, **kw)
        self.procs.append(proc)
        stack.callback(proc.kill)
        i.close_theirs()
        o.close_theirs()
        return Party(name, proc, i, o, port if name == "bob" else None)

    @contextlib.contextmanager
    def pair(self, subject, relay=False, **config):
        """bob, then alice; the subject (or "both") runs with config, the
        other side on pipes. With relay, alice dials a PaddingRelay that
        pads every PDU going to the subject."""
        def cfg(name):
            return config if subject in (name, "both") else {}
        with contextlib.ExitStack() as stack:
            bob = self.party(stack, "bob", **cfg("bob"))
            port = bob.port
            parties = {"bob": bob}
            if relay:
                parties["relay"] = PaddingRelay(port, toward=subject)
                stack.callback(parties["relay"].close)
                port = parties["relay"].port
            alice = parties["alice"] = self.party(stack, "alice", port=port, **cfg("alice"))
            try:
                yield parties
            except (AssertionError, OSError) as e:
                # A party that stopped says why in its log.
                logs = "".join("\n%s's log:\n%s" % (p.name, p.proc.err_so_far().decode(
                    "utf-8", "replace")) for p in (bob, alice))
                raise AssertionError("%s%s" % (e, logs)) from e

    # The conversation.

    def say(self, parties, sender, text):
        parties[sender].type(text + b"\n")
        parties[PEER[sender]].expect(sender.encode() + b": " + text + b"\n")

    def exchange(self, parties, tag, size=None):
        """One message each way; alice speaks first, as bob can send only
        after her first message."""
        self.say(parties, "alice", message("alice", tag, size))
        self.say(parties, "bob", message("bob", tag, size))

    def finish_both(self, parties, ender):
        """Both end with status 0 and no fault in their logs; the side that
        did not end its input says last that the ender left. Returns the
        logs."""
        logs = {}
        for name in (ender, PEER[ender]):
            status, log = parties[name].finish()
            self.assertEqual(status, 0, "%s: %s" % (name, log))
            self.assertNotRegex(log, FAULT, name)
            logs[name] = log
        self.assertRegex(logs[PEER[ender]], STAMP + ender + r" disconnected\n$")
        return logs

    def run_row(self, row, subject):
        """Two exchanges with row.event between them on the idle subject;
        then the other side ends its input, so that the subject's last words
        are written under the filter."""
        started = time.time()
        with self.pair(subject, relay=row.relay, **row.config) as parties:
            self.exchange(parties, "one", row.size)
            if row.event:
                wait_state(parties[subject].pid, "S")
                row.event(self, parties, subject)
            self.exchange(parties, "two", row.size)
            ender = "alice" if subject == "both" else PEER[subject]
            parties[ender].end_input()
            logs = self.finish_both(parties, ender)
            if row.relay:
                self.assertEqual(parties["relay"].padded, 2)
            if row.check:
                row.check(self, logs[PEER[ender]], started, time.time())

    def run_table(self, rows):
        for row in rows:
            for subject in row.sides:
                with self.subTest(row.name, side=subject):
                    self.run_row(row, subject)

    # Events on an idle party.

    def stop_and_continue(self, parties, subject):
        pid = parties[subject].pid
        for _ in range(2):
            os.kill(pid, signal.SIGSTOP)
            wait_state(pid, "T")
            os.kill(pid, signal.SIGCONT)
            wait_state(pid, "RS")

    def gdb_attaches(self, parties, subject):
        gdb = need_tool(self, "gdb")
        need_root_to_trace(self)
        pid = parties[subject].pid
        env = dict(os.environ)
        env.pop("DEBUGINFOD_URLS", None)  # no symbol downloads
        r = subprocess.run([gdb, "-nx", "-batch", "-p", str(pid), "-ex", "detach"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120, env=env)
        out = (r.stdout + r.stderr).decode("utf-8", "replace")
        if "ptrace: Operation not permitted" in out:
            self.skipTest("ptrace is not permitted here")
        self.assertIn("(process %d) detached" % pid, out)
        wait_state(pid, "RS")

    def strace_attaches(self, parties, subject):
        strace = need_tool(self, "strace")
        need_root_to_trace(self)
        pid = parties[subject].pid
        log = os.path.join(self.tmp, "strace-%d.log" % pid)
        tracer = subprocess.Popen([strace, "-p", str(pid), "-o", log], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            # Attaching interrupts the wait, which goes on through
            # restart_syscall while the tracer looks on.
            def resumed():
                return tracer.poll() is not None or (
                    os.path.exists(log) and "restart_syscall(" in read_text(log))
            wait_for(resumed, "the traced party to resume its wait")
            if tracer.poll() is not None:
                err = tracer.stderr.read().decode("utf-8", "replace")
                if "Operation not permitted" in err:
                    self.skipTest("ptrace is not permitted here")
                self.fail("strace ended early: " + err)
            tracer.send_signal(signal.SIGINT)  # it detaches and ends
            tracer.wait(timeout=10)
        finally:
            if tracer.poll() is None:
                tracer.kill()
                tracer.wait()
            tracer.stderr.close()
        wait_state(pid, "RS")

    def freeze(self, party, version):
        """Moves party into a cgroup of its own, freezes and thaws it there,
        and moves it back."""
        found = mounted_cgroup(version)
        if found is None:
            self.skipTest("no cgroup v%d %s is mounted"
                          % (version, "hierarchy" if version == 2 else "freezer"))
        point, own = found
        parent = os.path.normpath(os.path.join(point, own.lstrip("/")))
        control = "cgroup.freeze" if version == 2 else "freezer.state"
        frozen, thawed = ("1", "0") if version == 2 else ("FROZEN", "THAWED")
        try:
            path = tempfile.mkdtemp(prefix="bob-test-", dir=parent)
        except OSError as e:
            self.skipTest("cannot make a cgroup under %s: %s" % (parent, e.strerror))

        def state():
            if version == 2:
                return re.search(r"^frozen (\d)$", read_text(os.path.join(path, "cgroup.events")),
                                 re.M).group(1)
            return read_text(os.path.join(path, control)).strip()
        try:
            if not os.path.exists(os.path.join(path, control)):
                self.skipTest("the cgroup has no " + control)
            try:
                write_text(os.path.join(path, "cgroup.procs"), str(party.pid))
            except OSError as e:
                self.skipTest("cannot move a process into %s: %s" % (path, e.strerror))
            try:
                write_text(os.path.join(path, control), frozen)
                wait_for(lambda: state() == frozen, "the cgroup to freeze")
                write_text(os.path.join(path, control), thawed)
                wait_for(lambda: state() == thawed, "the cgroup to thaw")
            finally:
                write_text(os.path.join(path, control), thawed)
                if party.proc.p.poll() is None:
                    write_text(os.path.join(parent, "cgroup.procs"), str(party.pid))
        finally:
            # A party that ended there leaves the cgroup once it is reaped
            # (poll above), which the kernel notes a moment later.
            def removed():
                try:
                    os.rmdir(path)
                except OSError as e:
                    if e.errno != errno.EBUSY:
                        raise
                    return False
                return True
            wait_for(removed, "the cgroup %s to be removed" % path)

    def freeze_v2(self, parties, subject):
        self.freeze(parties[subject], 2)

    def freeze_v1(self, parties, subject):
        self.freeze(parties[subject], 1)

    def resize_terminal(self, parties, subject):
        for rows, cols in ((24, 80), (50, 132), (10, 20)):
            parties[subject].inp.resize(rows, cols)
        wait_state(parties[subject].pid, "RS")

    def resize_while_writing(self, parties, subject):
        # The subject's output is a one-page pipe that nobody reads, as a
        # pager that waits would leave it: the longest message fills it, and
        # the subject is part-way through writing it when its terminal is
        # resized.
        peer = PEER[subject]
        out = parties[subject].out
        text = message(peer, "long", MAX_LINE)
        parties[peer].type(text + b"\n")
        wait_for(lambda: fionread(out.reader.fd) == out.capacity, "the output pipe to fill")
        wait_state(parties[subject].pid, "S")
        self.resize_terminal(parties, subject)
        parties[subject].expect(peer.encode() + b": " + text + b"\n")

    # Checks of the subject's log.

    def check_verbose(self, log, started, ended):
        self.assertEqual(log.count("sending pdu: header: "), 2)
        self.assertEqual(log.count("received pdu: header: "), 2)
        self.assertIn("**DHRatchet", log)

    def check_time_5_45_ahead(self, log, started, ended):
        # Every line, written before and after the filter, is in the zone's
        # time: 5:45 ahead of UTC, all year round.
        stamps = re.findall(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) ", log, re.M)
        self.assertGreater(len(stamps), 2)
        for stamp in stamps:
            utc = calendar.timegm(time.strptime(stamp, "%Y/%m/%d %H:%M:%S")) - (5 * 60 + 45) * 60
            self.assertTrue(int(started) <= utc <= ended,
                            "%s is not UTC+5:45 between %s and %s UTC"
                            % (stamp, time.asctime(time.gmtime(started)),
                               time.asctime(time.gmtime(ended))))

    # The tables.

    def test_events_on_an_idle_party(self):
        # Every one of these interrupts the subject's wait in poll, which
        # the kernel then resumes through restart_syscall, under the filter.
        # Debuggers and the freezer need root or a writable cgroup.
        self.run_table([
            Row("stopped and continued twice", event=SessionTest.stop_and_continue),
            Row("gdb attaches and detaches", event=SessionTest.gdb_attaches),
            Row("strace attaches and detaches", event=SessionTest.strace_attaches),
            Row("frozen and thawed by cgroup v2 cgroup.freeze", event=SessionTest.freeze_v2),
            Row("frozen and thawed by the cgroup v1 freezer", event=SessionTest.freeze_v1),
            Row("terminal resized", config=dict(inp="terminal", out="terminal"),
                event=SessionTest.resize_terminal),
            Row("terminal resized while a long message is being written",
                config=dict(inp="terminal", capacity=4096),
                event=SessionTest.resize_while_writing),
        ])

    def test_input_kinds(self):
        # The subject talks through each kind of input, on pipes otherwise,
        # and its input's end ends the conversation: Ctrl-D on a terminal,
        # the last writer of a pipe or FIFO closing, the socket's writer
        # shutting down. Input that is all there at the start (a regular
        # file, /dev/null) is sent as soon as the subject may send, then its
        # end ends the subject at once: alice with a file sends its lines
        # and leaves; bob with a file answers alice's first message with its
        # lines and leaves; either with /dev/null leaves at once without a
        # word. The other side then says so and ends with status 0 too.
        lines = [b"first line of the file", b"second line of the file"]
        kinds = [
            ("terminal, the output too", dict(inp="terminal", out="terminal")),
            ("terminal, the output a pipe", dict(inp="terminal")),
            ("pipe", {}),
            ("named FIFO", dict(inp="fifo")),
            ("socket", dict(inp="socket")),
            ("regular file", dict(inp="file", content=b"".join(l + b"\n" for l in lines))),
            ("/dev/null", dict(inp="null")),
        ]
        for name, config in kinds:
            for subject in SIDES:
                with self.subTest(name, side=subject), self.pair(subject, **config) as parties:
                    if config.get("inp") not in ("file", "null"):
                        self.exchange(parties, "one")
                        self.exchange(parties, "two")
                        parties[subject].end_input()
                    elif config["inp"] == "file":
                        if subject == "bob":
                            self.say(parties, "alice", message("alice", "first"))
                        for line in lines:
                            parties[PEER[subject]].expect(subject.encode() + b": " + line + b"\n")
                    self.finish_both(parties, ender=subject)

    def test_inputs_that_are_not_opened_again(self):
        # A terminal or a FIFO is read through a private open of its own,
        # but not these. The master side of a pseudo-terminal, opened again,
        # would be a new pseudo-terminal that nobody writes to: it is read as
        # it is, and the conversation goes on through it. A FIFO given for
        # writing, opened again for reading, would make the subject a reader
        # that takes what is meant for the FIFO's own reader and never sees
        # its end: the subject reads it as it is, which fails at once with
        # the system's error and status 0, and the line in the FIFO stays
        # there for its reader.
        for subject in SIDES:
            with self.subTest("pty master", side=subject), \
                    self.pair(subject, inp="pty master") as parties:
                self.exchange(parties, "one")
                self.exchange(parties, "two")
                parties[PEER[subject]].end_input()
                self.finish_both(parties, ender=PEER[subject])
            with self.subTest("FIFO given for writing", side=subject), \
                    self.pair(subject, inp="write-only fifo") as parties:
                status, log = parties[subject].finish()
                self.assertEqual(status, 0, log)
                self.assertRegex(log, "\n" + STAMP + "error reading from stdin: read /dev/stdin: "
                                 "bad file descriptor\n$")
                status, log = parties[PEER[subject]].finish()
                self.assertEqual(status, 0, log)
                self.assertRegex(log, "\n" + STAMP + subject + r" disconnected\n$")
                self.assertEqual(os.read(parties[subject].inp.fifo_reader, 1024),
                                 WriteOnlyFifo.LINE)

    def test_output_kinds(self):
        # What the subject shows goes to each kind of output. /dev/null
        # shows nothing that could be checked, but bob's answers prove that
        # he received alice's first message, and nothing may fail.
        self.run_table([Row("output " + kind, config=dict(out=kind))
                        for kind in ("terminal", "pipe", "file", "null")])

    def test_settings(self):
        rows = [
            Row("-verbose", config=dict(extra=["-verbose"]), check=SessionTest.check_verbose),
            Row("TZ=XYZ-5:45", config=dict(env=dict(os.environ, TZ="XYZ-5:45")),
                check=SessionTest.check_time_5_45_ahead),
        ]
        if os.path.exists("/usr/share/zoneinfo/Asia/Kathmandu"):
            rows.append(Row("TZ=Asia/Kathmandu",
                            config=dict(env=dict(os.environ, TZ="Asia/Kathmandu")),
                            check=SessionTest.check_time_5_45_ahead))
        self.run_table(rows)

    def test_longest_lines_and_largest_pdus(self):
        self.run_table([
            Row("65,535-byte lines both ways", sides=("both",), size=MAX_LINE),
            Row("PDUs of exactly 1 MiB from the peer", relay=True),
        ])

    def test_ctrl_z_and_fg_in_a_shell(self):
        # An interactive bash on a pseudo-terminal runs the subject as a job:
        # Ctrl-Z stops it (the terminal sends SIGTSTP), fg continues it, and
        # the conversation goes on through the terminal, input and output.
        bash = need_tool(self, "bash")
        setsid = need_tool(self, "setsid")
        for subject in SIDES:
            with self.subTest(side=subject), contextlib.ExitStack() as stack:
                self.job_control(stack, [setsid, "-c", bash], subject)

    def job_control(self, stack, bash, subject):
        term = Terminal()
        stack.callback(term.close)
        env = dict(os.environ, PS1="session$ ", HISTFILE="/dev/null", TERM="dumb")
        env.pop("PROMPT_COMMAND", None)
        shell = subprocess.Popen(bash + ["--norc", "--noprofile", "--noediting", "-i"],
                                 stdin=term.fd, stdout=term.fd, stderr=term.fd, env=env)
        term.close_theirs()

        def end_shell():
            if shell.poll() is None:
                shell.kill()
                shell.wait()
        stack.callback(end_shell)
        prompt = re.escape(b"session$ ")
        term.reader.search(prompt)

        log = os.path.join(self.tmp, subject + ".log")
        open(log, "wb").close()

        def run_in_shell(args):
            term.type(shlex.join(args).encode() + b" 2>%s\n" % shlex.quote(log).encode())
        if subject == "bob":
            run_in_shell([harness.binary("bob")] + self.keys.bob_args() + ["127.0.0.1:0"])
            port = int(wait_for(lambda: re.search(r"Listening on 127\.0\.0\.1:(\d+)\n",
                                                  read_text(log)), "bob to listen").group(1))
            other = self.party(stack, "alice", port=port)
        else:
            other = self.party(stack, "bob")
            run_in_shell([harness.binary("bob-connect")] + self.keys.alice_args()
                         + ["127.0.0.1:%d" % other.port])

        def job():
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/stat" % pid) as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == shell.pid:
                            return int(pid)
                except OSError:
                    pass
        me = ShellJob(term, wait_for(job, "the shell's job"))
        parties = {subject: me, PEER[subject]: other}
        self.exchange(parties, "one")
        wait_state(me.pid, "S")
        term.type(b"\x1a")
        term.reader.search(rb"Stopped")
        wait_state(me.pid, "T")
        term.reader.search(prompt)
        # fg answers the job's exit status once it ends.
        term.type(b"fg; echo status=$?\n")
        wait_state(me.pid, "RS")
        self.exchange(parties, "two")
        other.end_input()
        status = int(term.reader.search(rb"status=(\d+)\r\n").group(1))
        mine = read_text(log)
        self.assertEqual(status, 0, mine)
        self.assertNotRegex(mine, FAULT)
        self.assertRegex(mine, STAMP + PEER[subject] + r" disconnected\n$")
        status, theirs = other.finish()
        self.assertEqual(status, 0, theirs)
        self.assertNotRegex(theirs, FAULT)
        term.type(b"exit\n")
        shell.wait(timeout=10)

    def test_signals_that_end_a_process_still_end_it(self):
        # Whoever started the tests may have left SIGINT ignored, which
        # every child would inherit: it is caught here while the parties
        # start, so that they begin with its default action.
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        self.addCleanup(signal.signal, signal.SIGINT, previous)
        for sig in (signal.SIGTERM, signal.SIGINT):
            for subject in SIDES:
                with self.subTest(sig.name, side=subject), self.pair(subject) as parties:
                    self.exchange(parties, "one")
                    s, other = parties[subject], parties[PEER[subject]]
                    wait_state(s.pid, "S")
                    os.kill(s.pid, sig)
                    status, log = s.finish()
                    self.assertEqual(status, -sig, log)
                    self.assertNotRegex(log, FAULT)
                    status, log = other.finish()
                    self.assertEqual(status, 0, log)
                    self.assertRegex(log, STAMP + r"(%s disconnected|error receiving pdu: .*"
                                     r"connection reset by peer)\n$" % subject)

    def test_a_peer_cannot_drive_the_terminal(self):
        # On a terminal, the bytes of a received message that could drive it
        # show as \xHH: C0 controls but tab, DEL, C1 controls (two UTF-8
        # bytes each), and bytes that are not UTF-8. Format characters (a
        # right-to-left override, a tag character), the line separator and
        # the marks after the eighth on one character show as \uHHHH or
        # \UHHHHHHHH. Through a pipe every byte stays as it is.
        acute = "\u0301".encode()
        sent = (b"\x1b]2;PWNED\x07 \x1b[2J tab\tdel\x7f nul\x00 cr\rc1\xc2\x9b31m "
                b"bad\xff\xc3 caf\xc3\xa9 " + "rlo\u202eoff tag\U000e0041 ls\u2028".encode() +
                b" e" + acute * 10)
        shown = (rb"\x1b]2;PWNED\x07 \x1b[2J tab" + b"\t" + rb"del\x7f nul\x00 cr\x0dc1\xc2\x9b31m "
                 rb"bad\xff\xc3 caf" + b"\xc3\xa9 " + rb"rlo\u202eoff tag\U000e0041 ls\u2028" +
                 b" e" + acute * 8 + rb"\u0301\u0301")
        for subject in SIDES:
            for out, want in (("terminal", shown), ("pipe", sent)):
                with self.subTest(out, side=subject), self.pair(subject, out=out) as parties:
                    peer = PEER[subject]
                    if subject == "alice":
                        self.say(parties, "alice", message("alice", "one"))
                    parties[peer].type(sent + b"\n")
                    parties[subject].expect(peer.encode() + b": " + want + b"\n")
                    parties[peer].end_input()
                    self.finish_both(parties, ender=peer)

    def test_a_parent_filter_that_forbids_a_filter_stops_the_party(self):
        # A parent (a container runtime, say) may refuse seccomp(2) to its
        # children: the party then stops before it sends or shows anything.
        if harness.sanitized():
            self.skipTest("sanitizer builds run without the filter")
        helper = harness.binary("no_seccomp")
        probe = subprocess.run([helper, "true"], capture_output=True, timeout=10)
        if probe.returncode == 125:
            self.skipTest(probe.stderr.decode().strip())
        for subject in SIDES:
            with self.subTest(side=subject), contextlib.ExitStack() as stack:
                if subject == "bob":
                    proc, port = harness.start_bob(self.keys, prefix=[helper])
                    conn = stack.enter_context(harness.connect(port))
                else:
                    srv = stack.enter_context(socket.create_server(("127.0.0.1", 0)))
                    srv.settimeout(10)
                    # The line is there before alice starts: she may stop
                    # before she would read it.
                    r, w = os.pipe()
                    os.write(w, b"never sent\n")
                    os.close(w)
                    try:
                        proc = harness.start_alice(self.keys, srv.getsockname()[1],
                                                   prefix=[helper], stdin=r)
                    finally:
                        os.close(r)
                    conn = stack.enter_context(srv.accept()[0])
                self.procs.append(proc)
                status, _, _ = proc.finish()
                log = b"".join(proc.err_lines).decode()
                self.assertEqual(status, 1, log)
                self.assertTrue(log.endswith(
                    "\ncannot confine the process: seccomp_load: permission denied\n"), log)
                conn.settimeout(10)
                self.assertEqual(conn.recv(100), b"")

    def test_a_parent_that_held_back_signals_changes_no_report(self):
        # A parent may start a party with SIGSYS blocked, or with SIGABRT
        # ignored and blocked, and the party inherits that. A call that the
        # filter refuses is still named, with status 2; an internal failure
        # (abort) still ends the party by SIGABRT, not by a call that the
        # filter refuses to abort's fallback. A library loaded into the party
        # makes the fault right after the filter is loaded; a prefix sets the
        # signals and execs the party.
        if harness.sanitized():
            self.skipTest("sanitizer builds run without the filter")
        preload = harness.binary("after_confine.so")
        hold = ("import os, signal, sys\n"
                "signal.pthread_sigmask(signal.SIG_BLOCK,\n"
                "                       [signal.Signals[s] for s in sys.argv[1].split(',')])\n"
                "for s in filter(None, sys.argv[2].split(',')):\n"
                "    signal.signal(signal.Signals[s], signal.SIG_IGN)\n"
                "os.execv(sys.argv[3], sys.argv[3:])\n")
        rows = [
            ("a refused call, SIGSYS blocked", "refuse", "SIGSYS", "",
             lambda name: (2, "^%s: the system-call filter refused getppid \\(\\d+\\); "
                           "please report this\n" % name)),
            ("an internal failure, SIGABRT ignored and blocked", "abort", "SIGABRT", "SIGABRT",
             lambda name: (-signal.SIGABRT, None)),
        ]
        for name, fault, blocked, ignored, want in rows:
            for subject in SIDES:
                with self.subTest(name, side=subject), contextlib.ExitStack() as stack:
                    env = dict(os.environ, LD_PRELOAD=preload, AFTER_CONFINE=fault)
                    prefix = [sys.executable, "-c", hold, blocked, ignored]
                    if subject == "bob":
                        proc, port = harness.start_bob(self.keys, prefix=prefix, env=env)
                        self.procs.append(proc)
                        stack.enter_context(harness.connect(port))
                    else:
                        srv = stack.enter_context(socket.create_server(("127.0.0.1", 0)))
                        srv.settimeout(10)
                        proc = harness.start_alice(self.keys, srv.getsockname()[1],
                                                   prefix=prefix, env=env)
                        self.procs.append(proc)
                        stack.enter_context(srv.accept()[0])
                    status, _, _ = proc.finish()
                    log = b"".join(proc.err_lines).decode("utf-8", "replace")
                    want_status, want_last = want("bob" if subject == "bob" else "bob-connect")
                    self.assertEqual(status, want_status, log)
                    if want_last is None:
                        self.assertNotRegex(log, FAULT)
                    else:
                        self.assertRegex(log.splitlines(True)[-1], want_last)

    def test_typed_lines_that_were_not_sent_are_counted(self):
        def not_sent(n):
            return "%d typed %s not sent: " % (n, "line was" if n == 1 else "lines were")

        # bob may send only after alice's first message: lines typed before
        # it wait, and alice leaves without a word.
        for n in (1, 2):
            with self.subTest("before the first message", lines=n):
                bob, port = self.bob()
                bob.write(b"".join(b"early %d\n" % i for i in range(n)))
                alice = harness.start_alice(self.keys, port, stdin=subprocess.DEVNULL)
                self.procs.append(alice)
                self.assertEqual(alice.finish()[0], 0)
                self.assertEqual(bob.finish()[0], 0)
                self.assertRegex(b"".join(bob.err_lines).decode(),
                                 "\n" + STAMP + not_sent(n) + "alice never wrote, and this side "
                                 "can send only after the first message\n" + STAMP +
                                 r"alice disconnected\n$")
        # On a terminal, a read takes one line and the loop reads one ahead:
        # the lines behind it are read and counted at the end, and none is
        # left for the shell to run as a command.
        with self.subTest("before the first message, on a terminal"):
            term = Terminal()
            try:
                name = os.ttyname(term.fd)
                bob, port = self.bob(stdin=term.fd)
                term.close_theirs()
                term.type(b"early 0\nearly 1\nearly 2\n")
                alice = harness.start_alice(self.keys, port, stdin=subprocess.DEVNULL)
                self.procs.append(alice)
                self.assertEqual(alice.finish()[0], 0)
                self.assertEqual(bob.finish()[0], 0)
                self.assertRegex(b"".join(bob.err_lines).decode(),
                                 "\n" + STAMP + not_sent(3) + "alice never wrote")
                slave = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
                try:
                    with self.assertRaises(BlockingIOError, msg="a line left for the shell"):
                        os.read(slave, 1024)
                finally:
                    os.close(slave)
            finally:
                term.close()
        # Lines typed while the subject is stopped and the peer leaves: once
        # continued, the subject reads both lines and the peer's end in the
        # same turn, and the end comes first.
        for subject in SIDES:
            with self.subTest("typed while stopped", side=subject), \
                    self.pair(subject) as parties:
                self.exchange(parties, "one")
                s, peer = parties[subject], PEER[subject]
                alice_port = int(parties["bob"].proc.wait_err(
                    r"connection from 127\.0\.0\.1:(\d+)").group(1))
                ports = (parties["bob"].port, alice_port)
                if subject == "alice":
                    ports = ports[::-1]
                wait_state(s.pid, "S")
                os.kill(s.pid, signal.SIGSTOP)
                try:
                    wait_state(s.pid, "T")
                    parties[peer].end_input()
                    wait_for(lambda: tcp_state(*ports) == CLOSE_WAIT,
                             "the peer's end to reach the stopped " + subject)
                    s.type(b"typed while stopped 1\ntyped while stopped 2\n")
                finally:
                    os.kill(s.pid, signal.SIGCONT)
                logs = self.finish_both(parties, ender=peer)
                self.assertRegex(logs[subject], "\n" + STAMP + not_sent(2) +
                                 "the conversation ended first\n" + STAMP + peer +
                                 r" disconnected\n$")


if __name__ == "__main__":
    unittest.main()
