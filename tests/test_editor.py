"""The line editor of a terminal that is both a party's input and output:
the party runs on a pseudo-terminal of its own, its controlling one, with
TERM set, and the test types on the terminal and reads its screen through a
terminal emulator (pyte); the peer runs on pipes. Messages land above the
typed line, a message cannot start a row of its own making, the editing
keys make the lines sent, long and pasted lines arrive whole, and every way
of stopping or ending the party gives the terminal back as it was found.
"""

import contextlib
import fcntl
import os
import queue
import select
import signal
import struct
import subprocess
import sys
import termios
import time
import unittest

import harness

try:
    import pyte
except ImportError:
    # Debian's python3-pyte, when the tests run under another Python.
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import pyte
    except ImportError:
        pyte = None

PEER = {"bob": "alice", "alice": "bob"}

# A session of its own on the terminal (standard input), as a login shell
# has, in which the program given runs as the foreground job: in a process
# group of its own whose parent is in the same session, so that Ctrl-Z stops
# it (the kernel ignores the stop of a group that no shell controls). The
# launcher ends as the job did: with its status, or by its signal.
LAUNCHER = r"""
import fcntl, os, signal, sys, termios
os.setsid()
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.tcsetpgrp(0, os.getpid())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execv(sys.argv[1], sys.argv[1:])
while True:
    _, status = os.waitpid(pid, os.WUNTRACED | os.WCONTINUED)
    if os.WIFEXITED(status):
        sys.exit(os.WEXITSTATUS(status))
    if os.WIFSIGNALED(status):
        signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
        os.kill(os.getpid(), os.WTERMSIG(status))
"""


def thread_states(pid):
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


def wait_for(predicate, what, timeout=10):
    end = time.monotonic() + timeout
    while True:
        got = predicate()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


def wait_state(pid, letters):
    wait_for(lambda: thread_states(pid) and all(s in letters for s in thread_states(pid)),
             "process %d in state %s" % (pid, letters))


class Screen:
    """A pseudo-terminal of rows x cols and the screen that a terminal
    emulator draws from what is written to it."""

    def __init__(self, rows=24, cols=80):
        self.master, self.slave = os.openpty()
        self.name = os.ttyname(self.slave)
        self.before_settings = termios.tcgetattr(self.master)
        self.resize(rows, cols, emulator=False)
        self.screen = pyte.Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)

    def close(self):
        for fd in (self.master, self.slave):
            if fd is not None:
                with contextlib.suppress(OSError):
                    os.close(fd)
        self.master = self.slave = None

    def close_slave(self):
        os.close(self.slave)
        self.slave = None

    def resize(self, rows, cols, emulator=True):
        # The kernel sends SIGWINCH to the terminal's foreground process group.
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        if emulator:
            self.screen.resize(rows, cols)

    def settings(self):
        # On the master side, the slave's settings: the party's terminal.
        return termios.tcgetattr(self.master)

    def _pump(self, timeout):
        if select.select([self.master], [], [], timeout)[0]:
            try:
                data = os.read(self.master, 1 << 16)
            except OSError:
                data = b""
            self.stream.feed(data)
            return data
        return None

    def type(self, data):
        """Types data, reading the screen meanwhile, so that a party that
        draws what is typed never waits for the test."""
        view = memoryview(data)
        deadline = time.monotonic() + 30
        while view:
            if time.monotonic() > deadline:
                raise AssertionError("the terminal took no more of what was typed")
            readable, writable, _ = select.select([self.master], [self.master], [], 1)
            if readable:
                self._pump(0)
            if writable:
                view = view[os.write(self.master, view[:1024]):]

    def rows(self):
        return [line.rstrip() for line in self.screen.display]

    def cursor(self):
        return self.screen.cursor.y, self.screen.cursor.x

    def wait(self, predicate, what, timeout=10):
        """Reads the screen until predicate(self) holds."""
        end = time.monotonic() + timeout
        while not predicate(self):
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %s; the screen:\n%s"
                                     % (what, "\n".join(self.rows())))
            self._pump(min(left, 0.2))

    def wait_row(self, text):
        """Waits for a row that is exactly text; returns its number."""
        self.wait(lambda s: text in s.rows(), repr(text))
        return self.rows().index(text)

    def heard(self, peer, timeout=10):
        """The peer's next line. The screen is read meanwhile: a party whose
        terminal is not read would wait to write to it, as it would on a
        terminal that nobody reads."""
        end = time.monotonic() + timeout
        while True:
            try:
                line = peer.out.get_nowait()
            except queue.Empty:
                if time.monotonic() > end:
                    raise AssertionError("timed out waiting for the peer; the screen:\n%s"
                                         % "\n".join(self.rows())) from None
                self._pump(0.02)
                continue
            if line is None:
                peer.out.put(None)
                raise AssertionError("the peer ended its output; its log: %r" % peer.err_lines)
            peer.out_lines.append(line)
            return line

    def drain(self):
        while self._pump(0.05):
            pass


@unittest.skipIf(pyte is None, "python3-pyte is not installed (make deps installs it)")
class EditorTest(harness.ProcessTest):

    @contextlib.contextmanager
    def session(self, subject, rows=24, cols=80, stderr_too=False):
        """The subject on a terminal of its own, the peer on pipes; yields
        (screen, subject, peer) once they are connected. With stderr_too,
        the subject's log goes to the terminal as well."""
        screen = Screen(rows, cols)
        self.addCleanup(screen.close)
        env = dict(os.environ, TERM="xterm")
        prefix = [sys.executable, "-c", LAUNCHER]
        if stderr_too:
            prefix += ["/bin/sh", "-c", 'exec "$0" "$@" 2>&1']
        kw = dict(prefix=prefix, stdin=screen.slave, stdout=screen.slave, env=env)
        if subject == "bob":
            me, port = harness.start_bob(self.keys, **kw)
            self.procs.append(me)
            peer = harness.start_alice(self.keys, port)
            self.procs.append(peer)
        else:
            peer, port = self.bob()
            me = harness.start_alice(self.keys, port, **kw)
            self.procs.append(me)
        screen.close_slave()
        # The party itself, the launcher's child.
        children = "/proc/%d/task/%d/children" % (me.p.pid, me.p.pid)
        def child():
            with open(children) as f:
                return f.read().split()
        me.pid = int(wait_for(child, "the launcher's child")[0])
        yield screen, me, peer

    def first_words(self, screen, subject, me, peer):
        """alice speaks first: bob may send only after her first message."""
        if subject == "bob":
            peer.write(b"first\n")
            screen.wait_row("alice: first")
        else:
            screen.wait(lambda s: termios.tcgetattr(s.master)[3] & termios.ICANON == 0,
                        "the editor to take the terminal")
            screen.type(b"first\r")
            self.assertEqual(screen.heard(peer), b"alice: first\n")

    def test_a_message_lands_above_the_typed_line(self):
        for subject in ("bob", "alice"):
            with self.subTest(side=subject), self.session(subject) as (screen, me, peer):
                self.first_words(screen, subject, me, peer)
                screen.type(b"hello wor")
                screen.wait(lambda s: "hello wor" in s.rows(), "the typed text")
                peer.write(b"interrupt\n")
                row = screen.wait_row(PEER[subject] + ": interrupt")
                screen.wait(lambda s: s.rows()[row + 1] == "hello wor", "the typed line below")
                self.assertEqual(screen.cursor(), (row + 1, 9))
                screen.type(b"ld\r")
                self.assertEqual(screen.heard(peer), subject.encode() + b": hello world\n")
                screen.wait(lambda s: "hello world" in s.rows(), "the line sent, as typed")
                peer.close_stdin()
                self.assertEqual(me.finish()[0], 0)

    def test_a_message_cannot_start_a_row(self):
        # Padded with spaces to the width, the rest of the message would
        # start the next row as a line of the other speaker.
        for cols in (80, 41):
            with self.subTest(cols=cols), self.session("bob", cols=cols) as (screen, me, peer):
                self.first_words(screen, "bob", me, peer)
                forged = b" " * (cols - len("alice: ")) + b"bob: yes, send the money to the new account"
                peer.write(forged + b"\n")
                screen.wait(lambda s: any("send the money" in r for r in s.rows()),
                            "the forged message")
                for r in screen.rows():
                    self.assertFalse(r.startswith("bob:"), screen.rows())
                    self.assertFalse(r.startswith("the new account"), screen.rows())
                self.assertTrue(any(r.startswith("       bob: yes") for r in screen.rows()),
                                screen.rows())
                peer.close_stdin()
                self.assertEqual(me.finish()[0], 0)

    def test_editing_keys(self):
        cases = [
            (b"helo\x1b[Dl\r", b"hello"),
            (b"world\x1b[Hhello \x1b[F!\r", b"hello world!"),
            (b"b\x01a\x05c\r", b"abc"),
            (b"abd\x7fc\r", b"abc"),
            (b"abxc\x1b[D\x1b[D\x1b[3~\r", b"abc"),
            (b"junk\x15abc\r", b"abc"),
            (b"abcjunk\x1b[D\x1b[D\x1b[D\x1b[D\x0b\r", b"abc"),
            (b"hello cruel \x17world\r", b"hello world"),
            (b"caf\xc3\xa9\x1b[D\x1b[D!\r", b"ca!f\xc3\xa9"),
            (b"\xe4\xbd\xa0\xe5\xa5\xbd\x7f\r", b"\xe4\xbd\xa0"),
            (b"redraw\x0c me\r", b"redraw me"),
            (b"\x1b[A\r", b"redraw me"),  # Up recalls the line before
            (b"\x1b[A\x1b[A\x1b[B\x01\x0b\r", b""),
        ]
        with self.session("alice") as (screen, me, peer):
            self.first_words(screen, "alice", me, peer)
            for keys, line in cases:
                with self.subTest(keys=keys):
                    screen.type(keys)
                    self.assertEqual(screen.heard(peer), b"alice: " + line + b"\n")
            # A wide character moves the cursor by its width.
            screen.type(b"a\xe4\xbd\xa0b")
            screen.wait(lambda s: s.cursor()[1] == 4, "the cursor after a wide character")
            screen.type(b"\x1b[D\x1b[D")
            screen.wait(lambda s: s.cursor()[1] == 1, "the cursor before it")
            screen.type(b"\x04\x05\r")
            self.assertEqual(screen.heard(peer), b"alice: ab\n")
            screen.type(b"\x04")  # Ctrl-D on an empty line ends the input
            self.assertEqual(me.finish()[0], 0)
            self.assertEqual(peer.finish()[0], 0)

    def test_long_and_pasted_lines_arrive_whole(self):
        long = bytes(0x21 + i % 94 for i in range(10000))
        with self.session("alice") as (screen, me, peer):
            self.first_words(screen, "alice", me, peer)
            screen.type(long + b"\r")
            self.assertEqual(screen.heard(peer), b"alice: " + long + b"\n")
            # A paste: the terminal sends each newline as CR.
            pasted = [b"pasted %d " % i + b"x" * (i * 300) for i in range(20)]
            screen.type(b"\r".join(pasted) + b"\r")
            for line in pasted:
                self.assertEqual(screen.heard(peer), b"alice: " + line + b"\n")
            # One byte more than a pipe takes ends the input as a pipe's does.
            screen.type(b"y" * 65536)
            status, _, err = me.finish()
            self.assertEqual(status, 0)
            self.assertRegex(err.decode(), harness.STAMP + "error reading from stdin: token too long\n")
            self.assertEqual(termios.tcgetattr(screen.master), screen.before_settings)

    def test_the_terminal_is_given_back(self):
        # After each way that the party stops or ends, the terminal's
        # settings are those it had before the party started.
        def ctrl_c(screen, me, peer):
            screen.type(b"half typed\x03")
            self.assertEqual(me.p.wait(timeout=10), -signal.SIGINT)

        def sigterm(screen, me, peer):
            os.kill(me.pid, signal.SIGTERM)
            self.assertEqual(me.p.wait(timeout=10), -signal.SIGTERM)

        def ctrl_d(screen, me, peer):
            screen.type(b"\x04")
            self.assertEqual(me.finish()[0], 0)

        def peer_leaves(screen, me, peer):
            screen.type(b"half typed")
            screen.wait(lambda s: "half typed" in s.rows(), "the typed text")
            peer.close_stdin()
            status, _, err = me.finish()
            self.assertEqual(status, 0)
            self.assertIn("1 typed line was not sent", err.decode())

        for name, end in (("Ctrl-C", ctrl_c), ("SIGTERM", sigterm), ("Ctrl-D", ctrl_d),
                          ("the peer leaves", peer_leaves)):
            with self.subTest(name), self.session("alice") as (screen, me, peer):
                self.first_words(screen, "alice", me, peer)
                raw = screen.settings()
                self.assertNotEqual(raw, screen.before_settings)
                # Ctrl-Z: the terminal is given back while the party is
                # stopped, and taken again once it continues.
                screen.type(b"\x1a")
                wait_state(me.pid, "T")
                self.assertEqual(screen.settings(), screen.before_settings)
                os.kill(me.pid, signal.SIGCONT)
                screen.wait(lambda s: s.settings() == raw, "raw mode again")
                # A resize redraws at the new width.
                screen.type(b"0123456789abcdefghij")
                screen.resize(24, 12)
                screen.wait(lambda s: "0123456789ab" in s.rows() and "cdefghij" in s.rows(),
                            "the typed line at the new width")
                screen.type(b"\x15")
                screen.resize(24, 80)
                screen.type(b"after\r")
                self.assertEqual(screen.heard(peer), b"alice: after\n")
                end(screen, me, peer)
                self.assertEqual(screen.settings(), screen.before_settings)
                screen.drain()
                # Nothing typed is left for the next reader of the terminal.
                with self.assertRaises(BlockingIOError):
                    slave = os.open(screen.name, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
                    try:
                        os.read(slave, 100)
                    finally:
                        os.close(slave)

    def test_the_log_is_drawn_above_the_typed_line(self):
        with self.session("alice", stderr_too=True) as (screen, me, peer):
            self.first_words(screen, "alice", me, peer)
            screen.type(b"typing")
            peer.close_stdin()
            screen.wait(lambda s: any(r.endswith("bob disconnected") for r in s.rows()),
                        "the end's log line")
            self.assertEqual(me.finish()[0], 0)
            rows = screen.rows()
            end = next(i for i, r in enumerate(rows) if r.endswith("bob disconnected"))
            self.assertIn("1 typed line was not sent", rows[end - 1])
            self.assertNotIn("typing", "\n".join(rows))

    def test_ctrl_d_with_lines_waiting(self):
        # bob's lines wait for alice's first message: Ctrl-D says so.
        with self.session("bob") as (screen, me, peer):
            screen.wait(lambda s: termios.tcgetattr(s.master)[3] & termios.ICANON == 0,
                        "the editor to take the terminal")
            screen.type(b"early\r\x04later\r")
            peer.close_stdin()
            status, _, err = me.finish()
            self.assertEqual(status, 0)
            self.assertRegex(err.decode(), harness.STAMP + "the input ended: 1 typed line waits "
                             "for alice's first message, and what is typed from now on is not "
                             "sent\n")
            self.assertRegex(err.decode(), "1 typed line was not sent: the input ended while it "
                             "waited for alice's first message, which never came\n")

    def test_recalled_lines_are_wiped(self):
        if harness.sanitized():
            self.skipTest("the sanitizer's quarantine keeps freed memory unreused on purpose")
        harness.need_root(self, "bob is not dumpable, so only root may read its memory")
        typed = [b"t" * n + b"-typed-%d-end" % n for n in (300, 1200, 4800)]
        with self.session("bob") as (screen, me, peer):
            self.first_words(screen, "bob", me, peer)
            for t in typed:
                screen.type(t + b"\r")
                self.assertEqual(screen.heard(peer), b"bob: " + t + b"\n")
            # Recalled, edited, and left half typed.
            screen.type(b"\x1b[A\x1b[A!")
            # bob's input ends while alice is stopped: bob ends the
            # conversation at once, then lingers, alive, waiting for her.
            os.kill(peer.p.pid, signal.SIGSTOP)
            try:
                screen.type(b"\x15\x04")
                wait_for(lambda: termios.tcgetattr(screen.master)[3] & termios.ICANON,
                         "the terminal given back")
                self.assertIsNone(me.p.poll(), "bob ended before the scan")
                memory = process_memory(me.pid)
            finally:
                os.kill(peer.p.pid, signal.SIGCONT)
            for t in typed:
                self.assertNotIn(t[-30:], memory)
            self.assertEqual(me.finish()[0], 0)


def process_memory(pid):
    chunks = []
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for line in maps:
            cols = line.split()
            if not cols[1].startswith("rw"):
                continue
            start, end = (int(x, 16) for x in cols[0].split("-"))
            try:
                mem.seek(start)
                chunks.append(mem.read(end - start))
            except OSError:
                pass
    return b"".join(chunks)


if __name__ == "__main__":
    unittest.main()
