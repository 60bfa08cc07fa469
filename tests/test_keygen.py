"""bob-keygen as a process: the three key files, their modes and folder, the
refusal of a folder that others may write to, the no-overwrite rule and
-force (all files or none), a folder swapped while it writes, the
fingerprint, the command line, and that bob and alice accept what it
writes."""

import os
import pwd
import re
import stat
import subprocess
import sys
import unittest

import harness

USAGE = (
    b"Usage: bob-keygen [options]\n"
    b"\n"
    b"Writes a fresh shared secret and a key pair for the \"Bob\" party of a\n"
    b"double-ratchet communication, as the raw 32-byte files secret.key,\n"
    b"bob-pub.key and bob-priv.key, and prints the paths it wrote and the\n"
    b"fingerprint of the secret and the public key.\n"
    b"\n"
    b"The fingerprint is twelve groups of five digits. bob-connect logs it\n"
    b"when it connects; when the two sides read the same digits to each\n"
    b"other, they hold the same secret and public key. It reveals nothing\n"
    b"usable about the secret.\n"
    b"\n"
    b"options:\n"
    b"  -dir DIR\n"
    b"    The folder of the key files. It is created with mode 0700, along\n"
    b"    with any missing parents, when it does not exist. The folder, every\n"
    b"    folder above it up to /, and the folders along a symbolic link on\n"
    b"    the way must belong to you or root, and group and others may write\n"
    b"    to them only when they are sticky. The secret and the private key\n"
    b"    are readable by their owner only (mode 0600), the public key by\n"
    b"    everyone (mode 0644).\n"
    b"\n"
    b"    Default: .\n"
    b"\n"
    b"  -force\n"
    b"    Replace key files that already exist. Without it an existing file is\n"
    b"    an error and nothing is written. The three files are replaced\n"
    b"    together: when one of them cannot be replaced, all the old ones are\n"
    b"    kept.\n"
    b"\n"
    b"  -fingerprint\n"
    b"    Write nothing; print the fingerprint of secret.key and bob-pub.key\n"
    b"    in DIR. When DIR also holds bob-priv.key, it must belong to\n"
    b"    bob-pub.key.\n"
    b"\n"
    b"  -version\n"
    b"    Print the version and exit.\n"
    b"\n"
    b"  -help\n"
    b"    Display this usage statement and exit.\n"
    b"\n"
    b"examples:\n"
    b"$ ./bob-keygen -dir assets\n"
    b"$ ./bob-keygen -fingerprint -dir assets\n"
)

NAMES = ["secret.key", "bob-pub.key", "bob-priv.key"]
MODES = {"secret.key": 0o600, "bob-pub.key": 0o644, "bob-priv.key": 0o600}
WHAT = {"secret.key": "secret key", "bob-pub.key": "Bob's public key",
        "bob-priv.key": "Bob's private key"}
EXISTS = "file exists (use -force to replace it)"


def read(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


def mode(folder, name):
    return stat.S_IMODE(os.lstat(os.path.join(folder, name)).st_mode)


def listing(folder):
    """Every entry of folder with its content (or "dir"/"link" for others)."""
    out = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.islink(path):
            out[name] = "link"
        elif os.path.isdir(path):
            out[name] = "dir"
        else:
            out[name] = read(folder, name)
    return out


def snapshot(folder):
    """Every entry of folder with its content, owner, mode and inode."""
    out = {}
    for name in sorted(os.listdir(folder)):
        st = os.lstat(os.path.join(folder, name))
        out[name] = (read(folder, name), st.st_uid, st.st_gid, oct(stat.S_IMODE(st.st_mode)),
                     st.st_ino)
    return out


def fingerprint_text(folder):
    """The fingerprint of the key files in folder as bob-keygen prints it,
    computed here."""
    fp = harness.fingerprint(read(folder, "secret.key"), read(folder, "bob-pub.key"))
    return "".join(line + "\n" for line in harness.fingerprint_lines(fp)).encode()


def project_version():
    """The version in the top-level CMakeLists.txt."""
    with open(os.path.join(os.path.dirname(harness.TESTS_DIR), "CMakeLists.txt")) as f:
        m = re.search(r"project\(bob VERSION ([0-9.]+)", f.read())
    return m.group(1) if m else "unknown"


def with_umask(mask, fn):
    old = os.umask(mask)
    try:
        return fn()
    finally:
        os.umask(old)


class X25519Test(unittest.TestCase):
    """The pure-Python X25519 that the other tests trust."""

    def test_rfc7748_vectors(self):
        h = bytes.fromhex
        self.assertEqual(
            harness.x25519(h("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                           h("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")),
            h("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"))
        self.assertEqual(
            harness.x25519(h("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"),
                           harness.BASE_POINT),
            h("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"))

    def test_fingerprint_vector(self):
        # The same known answer as the unit test of the C++ code.
        self.assertEqual(
            harness.fingerprint(bytes(range(32)), bytes.fromhex(
                "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f")),
            "77571 61760 02964 47648 51543 54580 26883 12645 35287 31891 01679 90669")


class KeygenTest(unittest.TestCase):
    maxDiff = None

    def keygen(self, folder, *extra, cwd=None):
        return harness.run("bob-keygen", ["-dir", folder, *extra], cwd=cwd)

    def assertWrote(self, r, folder, files_in=None):
        """r wrote the three paths under folder (as shown) and then the
        fingerprint of the files in files_in (default: folder)."""
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.status, 0)
        want = "".join(os.path.join(folder, n) + "\n" for n in NAMES).encode()
        self.assertEqual(r.stdout, want + fingerprint_text(files_in or folder))

    def assertKeys(self, folder):
        self.assertEqual(sorted(os.listdir(folder)), sorted(NAMES), "stray files")
        for name in NAMES:
            self.assertEqual(len(read(folder, name)), 32, name)
            self.assertEqual(oct(mode(folder, name)), oct(MODES[name]), name)
        priv, pub = read(folder, "bob-priv.key"), read(folder, "bob-pub.key")
        self.assertEqual(pub, harness.x25519(priv, harness.BASE_POINT))

    def test_writes_a_matching_key_pair_with_exact_modes(self):
        # The modes hold whatever the umask says.
        for mask in (0o022, 0o000, 0o077):
            with self.subTest(umask=oct(mask)), harness.temp_dir() as folder:
                r = with_umask(mask, lambda: self.keygen(folder))
                self.assertWrote(r, folder)
                self.assertKeys(folder)

    def test_each_run_is_fresh(self):
        with harness.temp_dir() as a, harness.temp_dir() as b:
            self.assertWrote(self.keygen(a), a)
            self.assertWrote(self.keygen(b), b)
            for name in NAMES:
                self.assertNotEqual(read(a, name), read(b, name), name)
            self.assertNotEqual(read(a, "secret.key"), read(a, "bob-priv.key"))

    def test_default_folder_is_the_working_folder(self):
        with harness.temp_dir() as folder:
            r = harness.run("bob-keygen", [], cwd=folder)
            self.assertWrote(r, ".", files_in=folder)
            self.assertKeys(folder)

    def test_creates_missing_folders(self):
        # Every folder made is private, whatever the umask (0277 would leave
        # mkdir's folders unwritable); an existing one is left as it is.
        for mask in (0o022, 0o077, 0o277):
            with self.subTest(umask=oct(mask)), harness.temp_dir() as parent:
                os.chmod(parent, 0o755)
                folder = os.path.join(parent, "no", "such")
                r = with_umask(mask, lambda: self.keygen(folder))
                self.assertWrote(r, folder)
                self.assertKeys(folder)
                self.assertEqual(oct(mode(parent, "no")), oct(0o700))
                self.assertEqual(oct(mode(folder, "")), oct(0o700))
                self.assertEqual(oct(mode(parent, "")), oct(0o755))
        with harness.temp_dir() as parent:
            r = harness.run("bob-keygen", ["-dir", "a//b/"], cwd=parent)
            self.assertWrote(r, "a//b/", files_in=os.path.join(parent, "a", "b"))
            self.assertEqual(listing(parent), {"a": "dir"})

    def test_folder_that_cannot_be_made(self):
        # The parent is read-only; run as an unprivileged user, whom the
        # permission stops.
        rows = [
            ("no permission", "new/keys", "mkdir {p}/new: permission denied", True),
            ("a file in the way", "file", "mkdir {p}/file: file exists", False),
            ("a file as parent", "file/keys", "mkdir {p}/file: file exists", False),
        ]
        for name, rel, reason, unprivileged in rows:
            with self.subTest(name), harness.temp_dir() as parent:
                harness.write_files(parent, {"file": b"x"})
                os.chmod(parent, 0o555)
                try:
                    folder = os.path.join(parent, rel)
                    r = harness.run("bob-keygen", ["-dir", folder], unprivileged=unprivileged)
                    self.assertEqual(r.stderr, f"error creating folder {folder}: "
                                               f"{reason.format(p=parent)}\n".encode())
                    self.assertEqual(r.status, 1)
                    self.assertEqual(r.stdout, b"")
                    self.assertEqual(listing(parent), {"file": b"x"})
                finally:
                    os.chmod(parent, 0o700)

    def test_refuses_a_folder_that_others_may_write(self):
        # Whoever may write to the folder could replace the keys; a sticky
        # folder lets each user replace only its own files.
        me = f"{pwd.getpwuid(os.geteuid()).pw_name} (uid {os.geteuid()})"
        rows = [(0o777, "group and others"), (0o770, "group"), (0o703, "others"),
                (0o1777, None), (0o1770, None), (0o755, None)]
        for folder_mode, writers in rows:
            for extra in ([], ["-force"]):
                with self.subTest(mode=oct(folder_mode), extra=extra), \
                        harness.temp_dir() as folder:
                    os.chmod(folder, folder_mode)
                    r = self.keygen(folder, *extra)
                    if writers is None:
                        self.assertWrote(r, folder)
                        self.assertKeys(folder)
                        continue
                    self.assertEqual(
                        r.stderr.decode(),
                        f"error writing the key files to {folder}: key folder {folder} is owned "
                        f"by {me} and has mode {folder_mode:04o}: {writers} can replace the key "
                        f"files in it; fix: chmod go-w {folder}\n")
                    self.assertEqual(r.status, 1)
                    self.assertEqual(r.stdout, b"")
                    self.assertEqual(listing(folder), {})

    def test_bob_loads_what_it_writes(self):
        with harness.temp_dir() as folder:
            self.assertWrote(self.keygen(folder), folder)
            # The port cannot be listened on, so bob stops right after loading.
            r = harness.run("bob", ["127.0.0.1:99999"], cwd=folder)
            self.assertEqual(r.stdout, b"")
            if r.status == 0:
                self.assertEqual(r.stderr, b"")
            else:
                self.assertEqual(r.status, 1, r.stderr)
                self.assertTrue(harness.is_log_line(r.stderr, rb"listen failed: [^\n]+"), r.stderr)

    def test_alice_logs_the_same_fingerprint(self):
        keys = harness.Keys()
        procs = []
        try:
            bob, port = harness.start_bob(keys)
            procs.append(bob)
            alice = harness.start_alice(keys, port)
            procs.append(alice)
            alice.wait_err(r"^" + harness.STAMP + r"connected to 127\.0\.0\.1:%d\n$" % port)
            # Each line a log line, none wider than 80 columns.
            for want in harness.fingerprint_lines(keys.fingerprint):
                line = alice.err_line()
                self.assertTrue(harness.is_log_line(line, re.escape(want.encode())), line)
                self.assertLessEqual(len(line) - 1, 80, line)
            self.assertEqual(keys.fingerprint,
                             harness.fingerprint(keys.read(keys.secret), keys.read(keys.pub)))
        finally:
            for p in procs:
                p.kill()
            keys.cleanup()

    def test_refuses_to_overwrite(self):
        for existing in NAMES:
            with self.subTest(existing=existing), harness.temp_dir() as folder:
                harness.write_files(folder, {existing: b"old"})
                before = listing(folder)
                r = self.keygen(folder)
                path = os.path.join(folder, existing)
                self.assertEqual(
                    r.stderr, f"error writing {WHAT[existing]} to {path}: "
                              f"open {path}: {EXISTS}\n".encode())
                self.assertEqual(r.status, 1)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(listing(folder), before)

    def test_refuses_a_dangling_link(self):
        with harness.temp_dir() as folder:
            target = os.path.join(folder, "elsewhere")
            os.symlink(target, os.path.join(folder, "bob-priv.key"))
            r = self.keygen(folder)
            path = os.path.join(folder, "bob-priv.key")
            self.assertEqual(r.stderr, f"error writing Bob's private key to {path}: "
                                       f"open {path}: {EXISTS}\n".encode())
            self.assertEqual(r.status, 1)
            self.assertEqual(listing(folder), {"bob-priv.key": "link"})
            self.assertFalse(os.path.exists(target))

    def test_force_replaces(self):
        # Also when only some of the files exist.
        for present in (NAMES, ["bob-pub.key"]):
            with self.subTest(present=present), harness.temp_dir() as folder:
                harness.write_files(folder, {name: b"old " + name.encode() for name in present})
                for name in present:
                    os.chmod(os.path.join(folder, name), 0o666)
                r = self.keygen(folder, "-force")
                self.assertWrote(r, folder)
                self.assertKeys(folder)
                for name in present:
                    self.assertNotEqual(read(folder, name), b"old " + name.encode())

    def test_force_into_an_empty_folder(self):
        with harness.temp_dir() as folder:
            self.assertWrote(self.keygen(folder, "-force=true"), folder)
            self.assertKeys(folder)

    def test_force_does_not_replace_a_folder(self):
        with harness.temp_dir() as folder:
            harness.write_files(folder, {"bob-pub.key": harness.DIR})
            r = self.keygen(folder, "-force")
            path = os.path.join(folder, "bob-pub.key")
            self.assertEqual(r.stderr, f"error writing Bob's public key to {path}: "
                                       f"replace {path}: is a directory\n".encode())
            self.assertEqual(r.status, 1)
            self.assertEqual(r.stdout, b"")
            self.assertEqual(listing(folder), {"bob-pub.key": "dir"})

    def test_force_keeps_all_old_files_when_one_cannot_be_replaced(self):
        # In a sticky folder an unprivileged user can replace only the files
        # it owns, and bob-priv.key, the last file written, belongs to root:
        # the files replaced before it must be put back, and a file that was
        # missing must be missing again.
        if os.geteuid() != 0:
            self.skipTest("needs root to give the old key files two owners")
        for present in (NAMES, ["bob-pub.key", "bob-priv.key"]):
            with self.subTest(present=present), harness.temp_dir() as parent:
                os.chmod(parent, 0o755)
                folder = os.path.join(parent, "keys")
                os.mkdir(folder)
                os.chmod(folder, 0o1777)
                harness.write_files(folder, {n: b"old " + n.encode() for n in present})
                for n in present:
                    if n != "bob-priv.key":
                        harness.give_to_nobody(os.path.join(folder, n))
                before = snapshot(folder)

                r = harness.run("bob-keygen", ["-force", "-dir", folder], unprivileged=True)
                self.assertEqual(snapshot(folder), before)
                self.assertEqual(r.status, 1)
                self.assertEqual(r.stdout, b"")
                path = os.path.join(folder, "bob-priv.key")
                self.assertEqual(r.stderr, f"error writing Bob's private key to {path}: "
                                           f"replace {path}: operation not permitted; "
                                           f"no key file was changed\n".encode())

    def test_fingerprint_of_existing_files(self):
        with harness.temp_dir() as folder:
            made = self.keygen(folder)
            self.assertWrote(made, folder)
            before = listing(folder)
            r = self.keygen(folder, "-fingerprint")
            self.assertEqual(r.stderr, b"")
            self.assertEqual(r.status, 0)
            self.assertEqual(r.stdout, b"".join(made.stdout.splitlines(keepends=True)[-3:]))
            self.assertEqual(listing(folder), before)
            # Alice's side has no private key.
            os.remove(os.path.join(folder, "bob-priv.key"))
            r = self.keygen(folder, "-fingerprint")
            self.assertEqual((r.stderr, r.status, r.stdout), (b"", 0, fingerprint_text(folder)))

    def test_fingerprint_refuses_what_bob_refuses(self):
        other_priv, _ = harness.key_pair()
        rows = [
            ("no secret", {"secret.key": harness.MISSING},
             "error loading secret key from {d}/secret.key: "
             "open {d}/secret.key: no such file or directory"),
            ("short secret", {"secret.key": b"x"},
             "error loading secret key from {d}/secret.key: "
             "expected a 32-byte secret; loaded 1-bytes"),
            ("no public key", {"bob-pub.key": harness.MISSING},
             "error loading Bob's public key from {d}/bob-pub.key: "
             "open {d}/bob-pub.key: no such file or directory"),
            ("short private key", {"bob-priv.key": b""},
             "error loading Bob's private key from {d}/bob-priv.key: "
             "x25519: invalid private key size"),
            ("private key of another pair", {"bob-priv.key": other_priv},
             "error loading Bob's private key from {d}/bob-priv.key: "
             "it does not belong to Bob's public key in {d}/bob-pub.key"),
        ]
        for name, changes, message in rows:
            with self.subTest(name), harness.temp_dir() as folder:
                harness.write_files(folder, {**harness.key_files(), **changes})
                before = listing(folder)
                r = self.keygen(folder, "-fingerprint")
                self.assertEqual(r.stderr, (message.format(d=folder) + "\n").encode())
                self.assertEqual(r.status, 1)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(listing(folder), before)

    def test_fingerprint_does_not_make_the_folder(self):
        with harness.temp_dir() as parent:
            folder = os.path.join(parent, "none")
            r = self.keygen(folder, "-fingerprint")
            self.assertEqual(r.stderr, f"error loading secret key from {folder}/secret.key: "
                                       f"open {folder}/secret.key: no such file or directory\n"
                                       .encode())
            self.assertEqual(r.status, 1)
            self.assertEqual(listing(parent), {})

    def test_version(self):
        for args in (["-version"], ["--version=true", "extra"], ["-force", "-version"]):
            with self.subTest(args=args), harness.temp_dir() as folder:
                r = harness.run("bob-keygen", args, cwd=folder)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.status, 0)
                self.assertEqual(r.stdout, f"bob-keygen {project_version()}\n".encode())
                self.assertEqual(listing(folder), {}, "wrote files")

    def test_command_line(self):
        rows = [
            (["-h"], 0, USAGE),
            (["-help"], 0, USAGE),
            (["--help=1", "extra"], 0, USAGE),
            (["-force", "-h"], 0, USAGE),
            (["extra"], 1, b"expected no positional arguments but got 1\n"),
            (["-force", "a", "b"], 1, b"expected no positional arguments but got 2\n"),
            (["--", "-x"], 1, b"expected no positional arguments but got 1\n"),
            (["-fingerprint", "extra"], 1, b"expected no positional arguments but got 1\n"),
            (["-fingerprint", "-force"], 1,
             b"-force cannot be used with -fingerprint, which writes nothing\n"),
            (["-x"], 2, b"flag provided but not defined: -x\n" + USAGE),
            (["-dir"], 2, b"flag needs an argument: -dir\n" + USAGE),
            (["-force=maybe"], 2,
             b'invalid boolean value "maybe" for -force: parse error\n' + USAGE),
            (["-version=2"], 2, b'invalid boolean value "2" for -version: parse error\n' + USAGE),
            (["---dir", "x"], 2, b"bad flag syntax: ---dir\n" + USAGE),
        ]
        for args, status, stderr in rows:
            with self.subTest(args=args), harness.temp_dir() as folder:
                r = harness.run("bob-keygen", args, cwd=folder)
                self.assertEqual(r.stderr, stderr)
                self.assertEqual(r.status, status)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(listing(folder), {}, "wrote files")


# SWAPPER exchanges the two folders named by its arguments, again and again,
# until it is killed; it writes one line once it is about to begin.
SWAPPER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = (os.fsencode(p) for p in sys.argv[1:3])
AT_FDCWD, RENAME_EXCHANGE = -100, 2
print("swapping", flush=True)
while True:
    if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0:
        sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))
"""


class SwappedFolderTest(unittest.TestCase):
    """bob-keygen checks the folder and then writes into the folder it
    checked, whatever takes its name in between."""

    maxDiff = None

    def test_no_key_lands_in_a_folder_swapped_in(self):
        # keys (mode 0700) is accepted, other (0777) refused; a process
        # exchanges the two names all the time. Each run either writes its
        # set into the folder of mode 0700, wherever that is now, or is
        # refused by the one of mode 0777; that one never gets a file.
        me = f"{pwd.getpwuid(os.geteuid()).pw_name} (uid {os.geteuid()})"
        with harness.temp_dir() as parent:
            keys, other = os.path.join(parent, "keys"), os.path.join(parent, "other")
            os.mkdir(keys, 0o700)
            os.mkdir(other)
            os.chmod(other, 0o777)
            self.assertEqual(harness.run("bob-keygen", ["-dir", keys]).status, 0)
            checked = os.open(keys, os.O_RDONLY | os.O_DIRECTORY)
            refused = os.open(other, os.O_RDONLY | os.O_DIRECTORY)
            swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, keys, other],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                self.assertEqual(swapper.stdout.readline(), b"swapping\n")
                paths = "".join(os.path.join(keys, n) + "\n" for n in NAMES).encode()
                refusal = (f"error writing the key files to {keys}: key folder {keys} is owned "
                           f"by {me} and has mode 0777: group and others can replace the key "
                           f"files in it; fix: chmod go-w {keys}\n").encode()
                outcomes = {"written": 0, "refused": 0}
                for i in harness.race_runs(outcomes, ("written", "refused")):
                    r = harness.run("bob-keygen", ["-force", "-dir", keys])
                    if swapper.poll() is not None:
                        err = swapper.stderr.read().decode()
                        if "renameat2" in err:
                            self.skipTest(f"this file system cannot exchange folders: {err}")
                        self.fail(f"the swapper ended: {err}")
                    self.assertEqual(os.listdir(refused), [], f"run {i}: {r}")
                    self.assertEqual(sorted(os.listdir(checked)), sorted(NAMES), f"run {i}")
                    if r.status == 0:
                        outcomes["written"] += 1
                        fp = harness.fingerprint(*(read_at(checked, n)
                                                   for n in ("secret.key", "bob-pub.key")))
                        text = "".join(line + "\n" for line in harness.fingerprint_lines(fp))
                        self.assertEqual((r.stderr, r.stdout), (b"", paths + text.encode()),
                                         f"run {i}")
                    else:
                        outcomes["refused"] += 1
                        self.assertEqual((r.status, r.stderr, r.stdout), (1, refusal, b""),
                                         f"run {i}")
                # Both outcomes, or the names were never exchanged during a run.
                self.assertGreater(min(outcomes.values()), 0, outcomes)
            finally:
                swapper.kill()
                swapper.wait()
                swapper.stdout.close()
                swapper.stderr.close()
                os.close(checked)
                os.close(refused)


def read_at(folder_fd, name):
    """The content of the file name in the folder open as folder_fd."""
    fd = os.open(name, os.O_RDONLY, dir_fd=folder_fd)
    with os.fdopen(fd, "rb") as f:
        return f.read()


if __name__ == "__main__":
    unittest.main()
