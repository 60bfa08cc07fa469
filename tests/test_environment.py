"""bob and alice in a careless environment: closed standard descriptors, key
files that are huge, endless, FIFOs, readable or changeable by others or
controlled by another user, and a process whose memory others would like to
read."""

import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest

import harness
from harness import STAMP

# An address that cannot be listened on: bob stops right after loading keys.
BAD_ADDR = "127.0.0.1:99999"
LISTEN_FAILED = (STAMP + r"listen failed: listen tcp: address 99999: "
                 r"invalid port\n")


def owner_text(uid):
    """How a key warning names the owner uid."""
    try:
        return f"{pwd.getpwuid(uid).pw_name} (uid {uid})"
    except KeyError:
        return f"uid {uid}"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect_retry(port, timeout=10):
    end = time.monotonic() + timeout
    while True:
        try:
            return harness.connect(port)
        except ConnectionRefusedError:
            if time.monotonic() > end:
                raise
            time.sleep(0.02)


def read_all(sock, timeout=10):
    sock.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data
            data += chunk
    except ConnectionResetError:
        return data


class ClosedDescriptorTest(unittest.TestCase):
    """Started with standard descriptors closed, bob must not let the listener
    or the connection take their numbers: what it prints would go to alice."""

    @classmethod
    def setUpClass(cls):
        cls.keys = harness.Keys()
        cls.line = b"the plaintext that must stay here"
        cls.pdu = harness.record_first_pdu(cls.keys, cls.line)

    @classmethod
    def tearDownClass(cls):
        cls.keys.cleanup()

    def test_closed_standard_descriptors_never_reach_the_peer(self):
        for closed in [(0,), (1,), (2,), (0, 1), (0, 2), (1, 2), (0, 1, 2)]:
            with self.subTest(closed=closed):
                port = free_port()
                redirections = " ".join("%d>&-" % fd for fd in closed)
                # stdin, when open, is a pipe kept open so that bob waits for
                # alice; -verbose puts a log line on every step.
                cmd = ["sh", "-c", 'exec "$0" "$@" ' + redirections, harness.binary("bob"),
                       *self.keys.bob_args(), "-verbose", "127.0.0.1:%d" % port]
                bob = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
                try:
                    s = connect_retry(port)
                    s.sendall(self.pdu)
                    time.sleep(0.3)  # bob decrypts and prints, wherever that goes
                    s.shutdown(socket.SHUT_WR)
                    got = read_all(s)
                    s.close()
                    out, err = bob.communicate(timeout=10)
                finally:
                    if bob.poll() is None:
                        bob.kill()
                        bob.wait()
                self.assertEqual(bob.returncode, 0, err)
                self.assertEqual(got, b"")
                if 1 not in closed and 0 not in closed:
                    self.assertEqual(out, b"alice: " + self.line + b"\n")
                if 2 not in closed:
                    self.assertIn(b"connection from", err)


class KeyFileTest(unittest.TestCase):
    """Key files that are not what they should be are refused quickly, with
    their real size, and without reading more than a key's worth."""

    def setUp(self):
        self.keys = harness.Keys()
        self.dir = self.keys.dir

    def tearDown(self):
        self.keys.cleanup()

    def run_bob(self, *args, timeout=10):
        return harness.run("bob", [*args, BAD_ADDR], timeout=timeout)

    def test_odd_files_are_refused_without_reading_them(self):
        big = os.path.join(self.dir, "big")
        with open(big, "wb") as f:
            f.truncate(512 << 20)  # sparse: costs no disk
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        k = self.keys
        cases = [
            ("endless device", ["-secret", "/dev/zero", "-pub", k.pub, "-priv", k.priv],
             b"error loading secret key from /dev/zero: expected a 32-byte secret; "
             b"loaded 33-bytes\n"),
            ("512 MiB secret", ["-secret", big, "-pub", k.pub, "-priv", k.priv],
             b"error loading secret key from %s: expected a 32-byte secret; "
             b"loaded 536870912-bytes\n" % big.encode()),
            ("FIFO without a writer", ["-secret", fifo, "-pub", k.pub, "-priv", k.priv],
             b"error loading secret key from %s: expected a 32-byte secret; "
             b"loaded 0-bytes\n" % fifo.encode()),
            ("512 MiB public key", ["-secret", k.secret, "-pub", big, "-priv", k.priv],
             b"error loading Bob's public key from %s: x25519: invalid public key\n"
             % big.encode()),
            ("endless private key", ["-secret", k.secret, "-pub", k.pub, "-priv", "/dev/urandom"],
             b"error loading Bob's private key from /dev/urandom: "
             b"x25519: invalid private key size\n"),
        ]
        for name, args, want in cases:
            with self.subTest(name):
                r = self.run_bob(*args, timeout=5)
                self.assertEqual(r.stderr, want)
                self.assertEqual(r.status, 1)
                self.assertEqual(r.stdout, b"")

    def test_a_key_in_a_pipe_is_read(self):
        # Process substitution hands over a pipe that has a writer.
        with open(self.keys.secret, "rb") as f:
            secret = f.read()
        r, w = os.pipe()
        os.write(w, secret)
        os.close(w)
        try:
            got = subprocess.run(
                [harness.binary("bob"), "-secret", "/dev/fd/%d" % r, "-pub", self.keys.pub,
                 "-priv", self.keys.priv, BAD_ADDR],
                pass_fds=(r,), capture_output=True, timeout=10)
        finally:
            os.close(r)
        self.assertRegex(got.stderr.decode(), "^" + LISTEN_FAILED + "$")
        self.assertEqual(got.returncode, 1)

    def test_keys_that_others_may_read_or_change_are_warned_about(self):
        k, d = self.keys, self.dir
        me = owner_text(os.geteuid())

        def file_warning(what, path, mode, who):
            fix = "chmod go-w" if path == k.pub else "chmod 600"
            return (f"warning: {what} file {path} is owned by {me} and has mode {mode}: "
                    f"{who}; fix: {fix} {path}")

        def folder_warning(mode, who):
            return (f"warning: key folder {d} is owned by {me} and has mode {mode}: "
                    f"{who} can replace the key files in it; fix: chmod go-w {d}")

        cases = [
            ("all private", {}, []),
            ("public key readable by all", {k.pub: 0o644}, []),
            ("folder writable by all but sticky", {d: 0o1777}, []),
            ("secret readable by all", {k.secret: 0o644},
             [file_warning("secret key", k.secret, "0644", "group and others can read it")]),
            ("private key writable by group", {k.priv: 0o620},
             [file_warning("Bob's private key", k.priv, "0620", "group can change it")]),
            ("public key writable by others", {k.pub: 0o646},
             [file_warning("Bob's public key", k.pub, "0646", "others can change it")]),
            ("folder writable by group", {d: 0o770}, [folder_warning("0770", "group")]),
            # Each file as it is loaded, its folder once after the first.
            ("all at once", {k.secret: 0o604, k.pub: 0o666, k.priv: 0o640, d: 0o777},
             [file_warning("secret key", k.secret, "0604", "others can read it"),
              folder_warning("0777", "group and others"),
              file_warning("Bob's public key", k.pub, "0666", "group and others can change it"),
              file_warning("Bob's private key", k.priv, "0640", "group can read it")]),
        ]
        for name, modes, warnings in cases:
            with self.subTest(name):
                for path, mode in ((k.secret, 0o600), (k.pub, 0o644), (k.priv, 0o600),
                                   (d, 0o700), *modes.items()):
                    os.chmod(path, mode)
                r = self.run_bob(*k.bob_args())
                want = "".join(STAMP + re.escape(w) + "\n" for w in warnings)
                self.assertRegex(r.stderr.decode(), "^" + want + LISTEN_FAILED + "$")
                self.assertEqual(r.status, 1)
        os.chmod(d, 0o700)

    def test_alice_warns_about_a_secret_that_others_may_read(self):
        os.chmod(self.keys.secret, 0o644)
        r = harness.run("bob-connect", [*self.keys.alice_args(), BAD_ADDR])
        self.assertRegex(r.stderr.decode(),
                         "^" + STAMP + r"warning: secret key file %s is owned by [^\n]* and has "
                         r"mode 0644: group and others can read it; fix: chmod 600 %s\n"
                         % (re.escape(self.keys.secret), re.escape(self.keys.secret)))


class AnotherUsersKeysTest(unittest.TestCase):
    """Root and a key set that another user (NOBODY) controls: a folder that
    the other user made is refused by bob-keygen, and once the other user
    has put a key set of its own there, bob, bob-connect and bob-keygen
    -fingerprint warn about every file and the folder."""

    def setUp(self):
        harness.need_root(self, f"the keys belong to a second user (uid {harness.NOBODY})")
        self._parent = harness.temp_dir()
        self.parent = self._parent.name
        # A shared folder like /tmp, in which NOBODY makes its own.
        os.chmod(self.parent, 0o1777)
        self.dir = os.path.join(self.parent, "keys")
        self.as_nobody("mkdir", "-m", "755", self.dir)
        self.secret = os.path.join(self.dir, "secret.key")
        self.pub = os.path.join(self.dir, "bob-pub.key")
        self.priv = os.path.join(self.dir, "bob-priv.key")

    def tearDown(self):
        self._parent.cleanup()

    def as_nobody(self, *cmd):
        subprocess.run(harness.setpriv_prefix() + list(cmd), check=True, timeout=10)

    def warnings(self, *names):
        other = owner_text(harness.NOBODY)
        texts = {
            "secret": f"warning: secret key file {self.secret} is owned by {other} and has mode "
                      f"0600: that user can read and change it; fix: chown root {self.secret}",
            "folder": f"warning: key folder {self.dir} is owned by {other} and has mode 0755: "
                      f"that user can replace the key files in it; fix: chown root {self.dir}",
            "pub": f"warning: Bob's public key file {self.pub} is owned by {other} and has mode "
                   f"0600: that user can change it; fix: chown root {self.pub}",
            "priv": f"warning: Bob's private key file {self.priv} is owned by {other} and has "
                    f"mode 0600: that user can read and change it; fix: chown root {self.priv}",
        }
        return [texts[n] for n in names]

    def test_keygen_refuses_the_folder_and_the_keys_are_warned_about(self):
        refusal = (f"error writing the key files to {self.dir}: key folder {self.dir} is owned "
                   f"by {owner_text(harness.NOBODY)} and has mode 0755: that user can "
                   f"replace the key files in it; fix: chown root {self.dir}\n").encode()
        for extra in ([], ["-force"]):
            with self.subTest(extra=extra):
                r = harness.run("bob-keygen", ["-dir", self.dir, *extra])
                self.assertEqual(r.stderr, refusal)
                self.assertEqual(r.status, 1)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(os.listdir(self.dir), [])

        # The other user writes a key set of its own, every file mode 0600.
        r = harness.run("bob-keygen", ["-dir", self.dir], unprivileged=True)
        self.assertEqual(r.status, 0, r.stderr)
        self.as_nobody("chmod", "600", self.pub)
        for path in (self.secret, self.pub, self.priv):
            st = os.stat(path)
            self.assertEqual((st.st_uid, st.st_mode & 0o7777), (harness.NOBODY, 0o600), path)

        r = harness.run("bob-keygen", ["-fingerprint", "-dir", self.dir])
        self.assertEqual(r.stderr.decode(),
                         "".join(w + "\n" for w in self.warnings("secret", "folder", "pub",
                                                                  "priv")))
        self.assertEqual(r.status, 0)
        self.assertRegex(r.stdout.decode(), r"^fingerprint: [0-9 ]+\n$")

        keys = ["-secret", self.secret, "-pub", self.pub]
        r = harness.run("bob", [*keys, "-priv", self.priv, BAD_ADDR])
        want = "".join(STAMP + re.escape(w) + "\n"
                       for w in self.warnings("secret", "folder", "pub", "priv"))
        self.assertRegex(r.stderr.decode(), "^" + want + LISTEN_FAILED + "$")
        self.assertEqual(r.status, 1)

        r = harness.run("bob-connect", [*keys, BAD_ADDR])
        want = "".join(STAMP + re.escape(w) + "\n"
                       for w in self.warnings("secret", "folder", "pub"))
        self.assertRegex(r.stderr.decode(), "^" + want + STAMP + r"(?!warning)")
        self.assertNotEqual(r.status, 0)

    def test_keygen_writes_into_roots_folder(self):
        # For the other user, a folder of root's is fine, and a sticky one
        # may be shared.
        shared = os.path.join(self.parent, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        r = harness.run("bob-keygen", ["-dir", shared], unprivileged=True)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.status, 0)
        self.assertEqual(sorted(os.listdir(shared)), ["bob-priv.key", "bob-pub.key", "secret.key"])


# Why bob's memory and descriptors are out of its own user's reach.
NOT_DUMPABLE = "bob is not dumpable, so only root may read its memory"


def process_memory(pid):
    """Every readable and writable mapping of process pid, joined."""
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


class SecretsInMemoryTest(harness.ProcessTest):
    """What a running bob keeps that a core file or a debugger could show."""

    def test_static_keys_are_gone_after_the_first_ratchet_step(self):
        if harness.sanitized():
            self.skipTest("the sanitizer's quarantine keeps freed memory unreused on purpose")
        harness.need_root(self, NOT_DUMPABLE)
        priv = self.keys.read(self.keys.priv)
        secret = self.keys.read(self.keys.secret)
        bob, port = self.bob()
        # Before any step, the scan must find the private key: it proves that
        # the scan sees where the key lives.
        self.assertIn(priv, process_memory(bob.p.pid))
        alice = harness.start_alice(self.keys, port)
        self.procs.append(alice)
        alice.write(b"first\n")
        self.assertEqual(bob.out_line(), b"alice: first\n")
        memory = process_memory(bob.p.pid)
        self.assertNotIn(priv, memory)
        self.assertNotIn(secret, memory)
        alice.close_stdin()
        self.assertEqual(bob.finish()[0], 0)

    def test_plaintext_is_gone_once_the_conversation_ended(self):
        if harness.sanitized():
            self.skipTest("the sanitizer's quarantine keeps freed memory unreused on purpose")
        harness.need_root(self, NOT_DUMPABLE)
        bob, port = self.bob()
        alice = harness.start_alice(self.keys, port)
        self.procs.append(alice)
        # Messages of several sizes, long enough that the allocator's
        # bookkeeping in a freed block does not overwrite them, so that some
        # freed block is not reused before the scan.
        received = [b"r" * n + b"-received-%d-end" % n for n in (300, 1200, 4800, 19200)]
        typed = [b"t" * n + b"-typed-%d-end" % n for n in (300, 1200, 4800, 19200)]
        for r, t in zip(received, typed):
            alice.write(r + b"\n")
            self.assertEqual(bob.out_line(), b"alice: " + r + b"\n")
            bob.write(t + b"\n")
            self.assertEqual(alice.out_line(), b"bob: " + t + b"\n")
        # bob's input ends while alice is stopped: bob ends the conversation
        # at once, then lingers for up to 2 s, alive, waiting for her to close.
        os.kill(alice.p.pid, signal.SIGSTOP)
        try:
            bob.close_stdin()
            time.sleep(0.3)
            self.assertIsNone(bob.p.poll(), "bob ended before the scan")
            memory = process_memory(bob.p.pid)
        finally:
            os.kill(alice.p.pid, signal.SIGCONT)
        for text in received + typed:
            self.assertNotIn(text[-30:], memory)
        self.assertEqual(bob.finish()[0], 0)

    def test_connected_parties_are_confined(self):
        # Once connected, both sides run under the system-call filter with no
        # way to gain privileges; sanitizer builds leave the filter off.
        bob, port = self.bob()
        alice = harness.start_alice(self.keys, port)
        self.procs.append(alice)
        alice.write(b"hello\n")
        self.assertEqual(bob.out_line(), b"alice: hello\n")
        bob.write(b"hi\n")
        self.assertEqual(alice.out_line(), b"bob: hi\n")
        want = ("0", "0") if harness.sanitized() else ("2", "1")
        for proc in (bob, alice):
            with open("/proc/%d/status" % proc.p.pid) as f:
                status = f.read()
            self.assertEqual((re.search(r"\nSeccomp:\s+(\d+)", status).group(1),
                              re.search(r"\nNoNewPrivs:\s+(\d+)", status).group(1)), want)
        alice.close_stdin()
        self.assertEqual(bob.finish()[0], 0)
        self.assertEqual(alice.finish()[0], 0)

    def test_no_core_dumps_and_no_inspection(self):
        # bob runs as an unprivileged user (NOBODY when the tests run as
        # root); its /proc entries then belong to root, which is what a
        # process that may not be dumped looks like.
        with harness.temp_dir() as folder:
            os.chmod(folder, 0o755)
            for p in (self.keys.secret, self.keys.pub, self.keys.priv):
                shutil.copy(p, folder)
                harness.give_to_nobody(os.path.join(folder, os.path.basename(p)))
            # Started in the folder, so that the default key names apply.
            bob = harness.Proc(["sh", "-c", 'cd "$0" && exec "$@"', folder]
                               + harness.unprivileged_command("bob") + ["127.0.0.1:0"])
            self.procs.append(bob)
            bob.wait_err(r"Listening on")
            pid = bob.p.pid
            with open("/proc/%d/limits" % pid) as f:
                limits = f.read()
            self.assertRegex(limits, r"Max core file size\s+0\s+0\s")
            self.assertEqual(os.stat("/proc/%d/status" % pid).st_uid, 0)
            with open("/proc/%d/status" % pid) as f:
                uid = harness.NOBODY if os.geteuid() == 0 else os.geteuid()
                self.assertRegex(f.read(), r"\nUid:\s+%d\s" % uid)


if __name__ == "__main__":
    unittest.main()
