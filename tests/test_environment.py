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
import sys
import time
import unittest

import harness
from harness import STAMP

# The fix for a folder that is not the caller's to change.
OWN_FOLDER = "fix: keep the key files in a folder of your own, e.g. mkdir -m 700 ~/keys"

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
                    got = harness.read_to_end(s, reset_ends=True)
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


def wait_until_reading_a_pipe(proc, timeout=10):
    """Waits until proc sleeps (in the kernel's pipe read, where the system
    tells) or has ended."""
    end = time.monotonic() + timeout
    while proc.poll() is None:
        try:
            with open("/proc/%d/stat" % proc.pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open("/proc/%d/wchan" % proc.pid) as f:
                wchan = f.read()
        except OSError:
            state, wchan = "", ""
        if state == "S" and (wchan in ("", "0") or "pipe" in wchan):
            return
        if time.monotonic() > end:
            raise AssertionError("process %d never waited: state %r, wchan %r"
                                 % (proc.pid, state, wchan))
        time.sleep(0.005)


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

    def test_a_key_from_a_slow_pipe_is_waited_for(self):
        # As with -secret <(sleep 1; cat secret.key): bob opens the pipe
        # before anything is in it, and must wait for the key, not fail with
        # "resource temporarily unavailable". The key is written once bob
        # waits for it (or has ended).
        r, w = os.pipe()
        try:
            bob = subprocess.Popen(
                [harness.binary("bob"), "-secret", "/dev/fd/%d" % r, "-pub", self.keys.pub,
                 "-priv", self.keys.priv, BAD_ADDR],
                pass_fds=(r,), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            os.close(r)
            r = None
            try:
                wait_until_reading_a_pipe(bob)
                try:
                    os.write(w, self.keys.read(self.keys.secret))
                except BrokenPipeError:
                    pass  # bob has ended without reading: its stderr tells why
                os.close(w)
                w = None
                out, err = bob.communicate(timeout=10)
            finally:
                if bob.poll() is None:
                    bob.kill()
                    bob.wait()
        finally:
            for fd in (r, w):
                if fd is not None:
                    os.close(fd)
        self.assertRegex(err.decode(), "^" + LISTEN_FAILED + "$")
        self.assertEqual(bob.returncode, 1)
        self.assertEqual(out, b"")

    def test_bare_names_in_a_folder_for_all_are_warned_about(self):
        # The default names have no folder: theirs is the working folder,
        # named ".". bob-keygen refuses to write there.
        d = self.dir
        os.chmod(d, 0o777)
        risk = (f"key folder . is owned by {owner_text(os.geteuid())} and has mode 0777: "
                f"group and others can replace the key files in it; fix: chmod go-w .")
        r = harness.run("bob", [BAD_ADDR], cwd=d)
        self.assertRegex(r.stderr.decode(),
                         "^" + STAMP + re.escape("warning: " + risk) + "\n" + LISTEN_FAILED + "$")
        self.assertEqual(r.status, 1)
        r = harness.run("bob-connect", [BAD_ADDR], cwd=d)
        self.assertRegex(r.stderr.decode(),
                         "^" + STAMP + re.escape("warning: " + risk) + "\n" + STAMP + "(?!warning)")
        self.assertEqual(r.status, 1)
        r = harness.run("bob-keygen", ["-fingerprint"], cwd=d)
        self.assertEqual((r.stderr.decode(), r.status), ("warning: " + risk + "\n", 0))
        self.assertRegex(r.stdout, harness.FINGERPRINT_LINES + rb"$")
        before = sorted(os.listdir(d))
        r = harness.run("bob-keygen", ["-force"], cwd=d)
        self.assertEqual((r.stderr.decode(), r.status, r.stdout),
                         ("error writing the key files to .: " + risk + "\n", 1, b""))
        self.assertEqual(sorted(os.listdir(d)), before)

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
    -fingerprint warn about every file and the folder; those keys are the
    other user's, so the fix is to run as that user. The same for a folder
    of the other user's on the way to root's own keys: above them, holding a
    link to them, or holding the files that root's key names link to; there
    the fix is a folder of root's own."""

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
        fix = f"fix: run the command as {other}, not as root"
        texts = {
            "secret": f"warning: secret key file {self.secret} is owned by {other} and has mode "
                      f"0600: that user can read and change it; {fix}",
            "folder": f"warning: key folder {self.dir} is owned by {other} and has mode 0755: "
                      f"that user can replace the key files in it; {fix}",
            "pub": f"warning: Bob's public key file {self.pub} is owned by {other} and has mode "
                   f"0600: that user can change it; {fix}",
            "priv": f"warning: Bob's private key file {self.priv} is owned by {other} and has "
                    f"mode 0600: that user can read and change it; {fix}",
        }
        return [texts[n] for n in names]

    def test_keygen_refuses_the_folder_and_the_keys_are_warned_about(self):
        refusal = (f"error writing the key files to {self.dir}: key folder {self.dir} is owned "
                   f"by {owner_text(harness.NOBODY)} and has mode 0755: that user can "
                   f"replace the key files in it; fix: run the command as "
                   f"{owner_text(harness.NOBODY)}, not as root\n").encode()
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
        self.assertRegex(r.stdout, harness.FINGERPRINT_LINES + rb"$")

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

    def test_keygen_refuses_a_folder_in_another_users_folder(self):
        # The other user's drop folder, sticky and open to all: it can
        # rename what the caller makes in it.
        shared = os.path.join(self.parent, "shared")
        self.as_nobody("mkdir", "-m", "1777", shared)
        keys = os.path.join(shared, "keys")
        refusal = (f"error writing the key files to {keys}: key folder {shared} is owned by "
                   f"{owner_text(harness.NOBODY)} and has mode 1777: that user can replace "
                   f"the key files in it; {OWN_FOLDER}\n").encode()
        for extra in ([], ["-force"]):
            with self.subTest(extra=extra):
                r = harness.run("bob-keygen", ["-dir", keys, *extra])
                self.assertEqual((r.stderr, r.status, r.stdout), (refusal, 1, b""))
                self.assertEqual(os.listdir(shared), [])

    def test_another_users_folder_on_the_way_is_warned_about(self):
        # The caller's own key files, each time reached through a folder of
        # the other user: the folder above theirs; a link in the other
        # user's folder that leads to them; or key names that are links to
        # files in the other user's folder.
        other = owner_text(harness.NOBODY)
        mine = os.path.join(self.parent, "mine")
        os.mkdir(mine, 0o700)
        theirs = self.dir  # made by the other user, mode 0755

        def below():
            folder = os.path.join(theirs, "mine")
            os.mkdir(folder, 0o700)
            harness.write_files(folder, harness.key_files())
            return folder

        def link_in():
            harness.write_files(mine, harness.key_files())
            link = os.path.join(theirs, "keys")
            self.as_nobody("ln", "-s", mine, link)
            return link

        def links_into():
            harness.write_files(theirs, harness.key_files())
            for name in ("secret.key", "bob-pub.key", "bob-priv.key"):
                os.symlink(os.path.join(theirs, name), os.path.join(mine, name))
            return mine

        for name, make in (("below", below), ("link in", link_in), ("links into", links_into)):
            with self.subTest(name):
                for folder in (mine, theirs):
                    for entry in os.listdir(folder):
                        path = os.path.join(folder, entry)
                        if os.path.isdir(path) and not os.path.islink(path):
                            shutil.rmtree(path)
                        else:
                            os.remove(path)
                folder = make()
                warning = (f"warning: key folder {theirs} is owned by {other} and has mode "
                           f"0755: that user can replace the key files in it; {OWN_FOLDER}")
                r = harness.run("bob-keygen", ["-fingerprint", "-dir", folder])
                self.assertEqual((r.stderr.decode(), r.status), (warning + "\n", 0))
                self.assertRegex(r.stdout, harness.FINGERPRINT_LINES + rb"$")

                keys = ["-secret", os.path.join(folder, "secret.key"),
                        "-pub", os.path.join(folder, "bob-pub.key")]
                want = STAMP + re.escape(warning) + "\n"
                r = harness.run("bob", [*keys, "-priv", os.path.join(folder, "bob-priv.key"),
                                        BAD_ADDR])
                self.assertRegex(r.stderr.decode(), "^" + want + LISTEN_FAILED + "$")
                r = harness.run("bob-connect", [*keys, BAD_ADDR])
                self.assertRegex(r.stderr.decode(), "^" + want + STAMP + r"(?!warning)")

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


class AdviceTest(unittest.TestCase):
    """The fix that a key warning or refusal gives works when the one who ran
    the command carries it out, and harms nobody: as root or as another user
    (NOBODY), with key files or folders that belong to the other one. Each
    case runs bob-keygen, does what the fix says as the same user, runs
    bob-keygen again and expects no word of warning, and every folder still
    has its owner and mode."""

    def setUp(self):
        harness.need_root(self, f"the cases need root and a second user (uid {harness.NOBODY})")
        self._parent = harness.temp_dir()
        self.parent = self._parent.name
        os.chmod(self.parent, 0o755)
        # The other user's home folder, for the fixes that name ~.
        self.home = os.path.join(self.parent, "home")
        os.mkdir(self.home, 0o700)
        harness.give_to_nobody(self.home)

    def tearDown(self):
        self._parent.cleanup()

    def keygen(self, uid, *args):
        return harness.run("bob-keygen", list(args), unprivileged=uid != 0)

    def shell(self, uid, command):
        prefix = harness.setpriv_prefix() if uid != 0 else []
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "HOME": self.home if uid != 0 else os.environ.get("HOME", "/root")}
        r = subprocess.run(prefix + ["sh", "-ec", command], cwd=self.parent, env=env,
                           capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 0, (command, r.stderr))

    def folders(self):
        """The owner and mode of every folder in the test's folder."""
        out = {}
        for top, dirs, _ in os.walk(self.parent):
            for d in [top, *(os.path.join(top, d) for d in dirs)]:
                st = os.lstat(d)
                out[d] = (st.st_uid, st.st_mode)
        return out

    def follow(self, uid, fix, folder):
        """Does what fix says, as uid would, for the key files in folder; it
        returns the user and folder to run bob-keygen as and with next. A
        folder of one's own is made in the other user's home folder."""
        m = re.fullmatch(r"run the command as .* \(uid (\d+)\), not as root", fix)
        if m:
            return int(m.group(1)), folder
        m = re.fullmatch(r"keep the key files in a folder of your own, e\.g\. (.*)", fix)
        if m:
            self.assertNotEqual(uid, 0, "root's own folder would be in root's home")
            self.shell(uid, m.group(1))
            return uid, os.path.join(self.home, "keys")
        m = re.fullmatch(r"copy it to a folder of your own, e\.g\. (.*)", fix)
        self.assertIsNone(m, "the cases keep the keys in place")
        self.shell(uid, fix)
        return uid, folder

    def test_each_fix_works_for_who_ran_the_command(self):
        nobody = harness.NOBODY
        p = self.parent

        def roots_files_in_the_users_folder():
            # Root made the files, with a secret that all may read, in a
            # folder of the user's; the user can read but not chmod them.
            folder = os.path.join(p, "mine")
            os.mkdir(folder, 0o700)
            harness.write_files(folder, harness.key_files())
            os.chmod(os.path.join(folder, "secret.key"), 0o644)
            os.chmod(os.path.join(folder, "bob-pub.key"), 0o666)
            harness.give_to_nobody(folder, os.path.join(folder, "bob-priv.key"))
            return folder

        def the_users_keys_for_root():
            folder = os.path.join(p, "theirs")
            os.mkdir(folder, 0o755)
            harness.give_to_nobody(folder)
            self.assertEqual(self.keygen(nobody, "-dir", folder).status, 0)
            return folder

        def the_users_folder_for_roots_new_keys():
            folder = os.path.join(p, "user-home")
            os.mkdir(folder, 0o755)
            harness.give_to_nobody(folder)
            return folder

        def roots_group_folder():
            # A folder of root's that a group shares (2775): the keys of
            # the user below it could be replaced by any member.
            team = os.path.join(p, "team")
            os.mkdir(team)
            os.chmod(team, 0o2775)
            folder = os.path.join(team, "keys")
            return folder

        cases = [
            ("root's files in the user's folder", nobody, roots_files_in_the_users_folder,
             ["-fingerprint"], 2),
            ("the user's keys, loaded by root", 0, the_users_keys_for_root, ["-fingerprint"], 4),
            ("root writing into the user's folder", 0, the_users_folder_for_roots_new_keys, [], 1),
            ("the user writing below root's group folder", nobody, roots_group_folder, [], 1),
        ]
        for name, uid, make, args, count in cases:
            with self.subTest(name):
                folder = make()
                r = self.keygen(uid, *args, "-dir", folder)
                lines = r.stderr.decode().splitlines()
                fixes = [line.split("; fix: ", 1)[1] for line in lines if "; fix: " in line]
                self.assertEqual(len(fixes), count, lines)
                self.assertEqual(len(lines), count, lines)
                folders = self.folders()
                runs, where = uid, folder
                for fix in dict.fromkeys(fixes):
                    runs, where = self.follow(uid, fix, folder)
                # No folder was taken from its owner or narrowed.
                self.assertLessEqual(folders.items(), self.folders().items())
                r = self.keygen(runs, *args, "-dir", where)
                self.assertEqual((r.stderr, r.status), (b"", 0))
                self.assertRegex(r.stdout, re.compile(harness.FINGERPRINT_LINES + rb"$", re.M))


# FLIPPER plants the link named by its second argument, which leads to its
# first, and removes it again, over and over until its input ends; it writes
# one line once it is about to begin.
FLIPPER = r"""
import os, select, sys
target, link = sys.argv[1:3]
print("planting", flush=True)
while not select.select([sys.stdin], [], [], 0)[0]:
    try:
        os.symlink(target, link)
        os.unlink(link)
    except OSError:
        pass
"""


class SharedFolderLinkTest(unittest.TestCase):
    """A link that another user (NOBODY) planted in a sticky folder that a
    group shares (3770) leads the key path to another key set of root's:
    the loaders warn, bob-keygen refuses, and no run of bob-keygen -force
    ever writes through it, even while the link comes and goes."""

    maxDiff = None

    def setUp(self):
        harness.need_root(self, f"a second user (uid {harness.NOBODY}) plants the link")
        self._parent = harness.temp_dir()
        parent = self._parent.name
        os.chmod(parent, 0o755)
        self.team = os.path.join(parent, "team")
        os.mkdir(self.team)
        os.chown(self.team, 0, harness.NOBODY)
        os.chmod(self.team, 0o3770)
        self.other = os.path.join(parent, "other")
        os.mkdir(self.other, 0o700)
        self.assertEqual(harness.run("bob-keygen", ["-dir", self.other]).status, 0)
        self.other_set = self.listing(self.other)
        self.link = os.path.join(self.team, "vic-keys")
        self.risk = (f"link {self.link} is owned by {owner_text(harness.NOBODY)} and lies in "
                     f"{self.team}, a sticky folder of {owner_text(0)} that group can write "
                     f"(mode 3770): that user can point it at other files; {OWN_FOLDER}")

    def tearDown(self):
        self._parent.cleanup()

    @staticmethod
    def listing(folder):
        out = {}
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[name] = (f.read(), os.lstat(path).st_mode)
        return out

    def test_loaders_warn_and_keygen_refuses(self):
        subprocess.run(harness.setpriv_prefix() + ["ln", "-s", self.other, self.link],
                       check=True, timeout=10)
        r = harness.run("bob-keygen", ["-fingerprint", "-dir", self.link])
        self.assertEqual((r.stderr.decode(), r.status), ("warning: " + self.risk + "\n", 0))
        self.assertRegex(r.stdout, harness.FINGERPRINT_LINES + rb"$")

        keys = ["-secret", os.path.join(self.link, "secret.key"),
                "-pub", os.path.join(self.link, "bob-pub.key")]
        want = STAMP + re.escape("warning: " + self.risk) + "\n"
        r = harness.run("bob", [*keys, "-priv", os.path.join(self.link, "bob-priv.key"),
                                BAD_ADDR])
        self.assertRegex(r.stderr.decode(), "^" + want + LISTEN_FAILED + "$")
        r = harness.run("bob-connect", [*keys, BAD_ADDR])
        self.assertRegex(r.stderr.decode(), "^" + want + STAMP + r"(?!warning)")

        for extra in ([], ["-force"]):
            with self.subTest(extra=extra):
                r = harness.run("bob-keygen", ["-dir", self.link, *extra])
                self.assertEqual((r.stderr.decode(), r.status, r.stdout),
                                 (f"error writing the key files to {self.link}: {self.risk}\n",
                                  1, b""))
                self.assertEqual(self.listing(self.other), self.other_set)

        # The same link of root's own is followed without a word.
        os.remove(self.link)
        os.symlink(self.other, self.link)
        r = harness.run("bob-keygen", ["-fingerprint", "-dir", self.link])
        self.assertEqual((r.stderr, r.status), (b"", 0))

    def test_no_key_lands_through_a_link_planted_during_the_runs(self):
        # Each run meets the link and is refused, or finds the name free and
        # makes a folder of its own there (or finds the link in its place
        # just as it makes it); never does a key reach the other set.
        # An interpreter that the other user can reach: this one may live in
        # root's home folder.
        python = sys.executable
        if not harness.reachable_by_others(python):
            python = shutil.which("python3", path="/usr/local/bin:/usr/bin:/bin")
        if python is None:
            self.skipTest("no python3 that the other user can run")
        flipper = subprocess.Popen(
            harness.setpriv_prefix() + [python, "-c", FLIPPER, self.other, self.link],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(flipper.stdout.readline(), b"planting\n", flipper.stderr)
            refusal = f"error writing the key files to {self.link}: {self.risk}\n".encode()
            taken = (f"error creating folder {self.link}: mkdir {self.link}: "
                     f"file exists\n").encode()
            outcomes = {"refused": 0, "taken": 0, "written": 0}
            for i in harness.race_runs(outcomes, ("refused",)):
                r = harness.run("bob-keygen", ["-force", "-dir", self.link])
                self.assertIsNone(flipper.poll(), flipper.stderr)
                self.assertEqual(self.listing(self.other), self.other_set, f"run {i}: {r}")
                if r.status == 0:
                    outcomes["written"] += 1
                    self.assertFalse(os.path.islink(self.link), f"run {i}")
                    self.assertEqual(sorted(os.listdir(self.link)),
                                     ["bob-priv.key", "bob-pub.key", "secret.key"])
                    shutil.rmtree(self.link)
                    continue
                self.assertIn(r.stderr, (refusal, taken), f"run {i}")
                self.assertEqual((r.status, r.stdout), (1, b""), f"run {i}")
                outcomes["refused" if r.stderr == refusal else "taken"] += 1
            # Else the link was never there when a run looked.
            self.assertGreater(outcomes["refused"], 0, outcomes)
        finally:
            flipper.stdin.close()
            flipper.wait(timeout=10)
            flipper.stdout.close()
            flipper.stderr.close()


# Why bob's memory and descriptors are out of its own user's reach.
NOT_DUMPABLE = "bob is not dumpable, so only root may read its memory"


FIN_WAIT2 = "05"  # /proc/net/tcp: this end sent its FIN, and the peer took it


def wait_for_tcp_state(local_port, remote_port, state, timeout=10):
    """Waits until the loopback connection from local_port to remote_port is
    in state (hex, as /proc/net/tcp shows it)."""
    local, remote = "0100007F:%04X" % local_port, "0100007F:%04X" % remote_port
    end = time.monotonic() + timeout
    while True:
        with open("/proc/net/tcp") as f:
            states = [cols[3] for cols in (line.split() for line in f)
                      if cols[1] == local and cols[2] == remote]
        if states == [state]:
            return
        if time.monotonic() > end:
            raise AssertionError("connection %s->%s in state %s, not %s"
                                 % (local, remote, states, state))
        time.sleep(0.01)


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
        # at once, half-closes the connection (alice's kernel takes the FIN
        # while she is stopped), then lingers for up to 2 s, alive, waiting
        # for her to close.
        bob_port = port
        alice_port = int(bob.wait_err(r"connection from 127\.0\.0\.1:(\d+)").group(1))
        os.kill(alice.p.pid, signal.SIGSTOP)
        try:
            bob.close_stdin()
            wait_for_tcp_state(bob_port, alice_port, FIN_WAIT2)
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

    def test_an_inherited_descriptor_is_closed_in_the_confined_party(self):
        # A descriptor that the parent leaked (here a log file opened for
        # writing) is closed before the party is confined: it is gone from
        # the running party's descriptors, not merely closed on an exec
        # that a confined party never makes.
        harness.need_root(self, "bob is not dumpable, so only root may list its descriptors")
        with harness.temp_dir() as folder:
            leaked = os.path.join(folder, "leaked.log")
            fd = os.open(leaked, os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                bob, port = self.bob(pass_fds=(fd,))
                alice = harness.start_alice(self.keys, port, pass_fds=(fd,))
                self.procs.append(alice)
            finally:
                os.close(fd)
            alice.write(b"hello\n")
            self.assertEqual(bob.out_line(), b"alice: hello\n")
            bob.write(b"hi\n")
            self.assertEqual(alice.out_line(), b"bob: hi\n")
            for proc in (bob, alice):
                pid = proc.p.pid
                with open("/proc/%d/status" % pid) as f:
                    seccomp = re.search(r"\nSeccomp:\s+(\d+)", f.read()).group(1)
                self.assertEqual(seccomp, "0" if harness.sanitized() else "2")
                targets = {}
                for entry in os.listdir("/proc/%d/fd" % pid):
                    try:
                        targets[int(entry)] = os.readlink("/proc/%d/fd/%s" % (pid, entry))
                    except FileNotFoundError:
                        pass
                self.assertNotIn(leaked, targets.values(), "%s: %r" % (proc.args[0], targets))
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
