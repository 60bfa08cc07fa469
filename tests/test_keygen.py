"""bob-keygen as a process: the three key files, their modes, the
no-overwrite rule and -force, the command line, and that bob accepts what it
writes."""

import os
import stat
import unittest

import harness

USAGE = (
    b"Usage: bob-keygen [options]\n"
    b"\n"
    b"Writes a fresh shared secret and a key pair for the \"Bob\" party of a\n"
    b"double-ratchet communication, as the raw 32-byte files secret.key,\n"
    b"bob-pub.key and bob-priv.key, and prints the paths it wrote.\n"
    b"\n"
    b"options:\n"
    b"  -dir DIR\n"
    b"    The folder to write the three key files into. The secret and the\n"
    b"    private key are readable by their owner only (mode 0600), the public\n"
    b"    key by everyone (mode 0644).\n"
    b"\n"
    b"    Default: .\n"
    b"\n"
    b"  -force\n"
    b"    Replace key files that already exist. Without it an existing file is\n"
    b"    an error and nothing is written.\n"
    b"\n"
    b"  -help\n"
    b"    Display this usage statement and exit.\n"
    b"\n"
    b"examples:\n"
    b"$ ./bob-keygen -dir assets\n"
)

NAMES = ["secret.key", "bob-pub.key", "bob-priv.key"]
MODES = {"secret.key": 0o600, "bob-pub.key": 0o644, "bob-priv.key": 0o600}
WHAT = {"secret.key": "secret key", "bob-pub.key": "Bob's public key",
        "bob-priv.key": "Bob's private key"}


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


class KeygenTest(unittest.TestCase):
    maxDiff = None

    def keygen(self, folder, *extra, cwd=None):
        return harness.run("bob-keygen", ["-dir", folder, *extra], cwd=cwd)

    def assertWrote(self, r, folder):
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.status, 0)
        want = "".join(os.path.join(folder, n) + "\n" for n in NAMES).encode()
        self.assertEqual(r.stdout, want)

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
            self.assertWrote(r, ".")
            self.assertKeys(folder)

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

    def test_refuses_to_overwrite(self):
        for existing in NAMES:
            with self.subTest(existing=existing), harness.temp_dir() as folder:
                harness.write_files(folder, {existing: b"old"})
                before = listing(folder)
                r = self.keygen(folder)
                path = os.path.join(folder, existing)
                self.assertEqual(
                    r.stderr, f"error writing {WHAT[existing]} to {path}: "
                              f"open {path}: file exists\n".encode())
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
                                       f"open {path}: file exists\n".encode())
            self.assertEqual(r.status, 1)
            self.assertEqual(listing(folder), {"bob-priv.key": "link"})
            self.assertFalse(os.path.exists(target))

    def test_force_replaces(self):
        with harness.temp_dir() as folder:
            harness.write_files(folder, {name: b"old " + name.encode() for name in NAMES})
            for name in NAMES:
                os.chmod(os.path.join(folder, name), 0o666)
            r = self.keygen(folder, "-force")
            self.assertWrote(r, folder)
            self.assertKeys(folder)
            for name in NAMES:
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

    def test_missing_folder(self):
        with harness.temp_dir() as parent:
            folder = os.path.join(parent, "no", "such")
            r = self.keygen(folder)
            path = os.path.join(folder, "secret.key")
            self.assertEqual(r.stderr, f"error writing secret key to {path}: "
                                       f"open {path}: no such file or directory\n".encode())
            self.assertEqual(r.status, 1)
            self.assertEqual(listing(parent), {})

    def test_command_line(self):
        rows = [
            (["-h"], 0, USAGE),
            (["-help"], 0, USAGE),
            (["--help=1", "extra"], 0, USAGE),
            (["-force", "-h"], 0, USAGE),
            (["extra"], 1, b"expected no positional arguments but got 1\n"),
            (["-force", "a", "b"], 1, b"expected no positional arguments but got 2\n"),
            (["--", "-x"], 1, b"expected no positional arguments but got 1\n"),
            (["-x"], 2, b"flag provided but not defined: -x\n" + USAGE),
            (["-dir"], 2, b"flag needs an argument: -dir\n" + USAGE),
            (["-force=maybe"], 2,
             b'invalid boolean value "maybe" for -force: parse error\n' + USAGE),
            (["---dir", "x"], 2, b"bad flag syntax: ---dir\n" + USAGE),
        ]
        for args, status, stderr in rows:
            with self.subTest(args=args), harness.temp_dir() as folder:
                r = harness.run("bob-keygen", args, cwd=folder)
                self.assertEqual(r.stderr, stderr)
                self.assertEqual(r.status, status)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(listing(folder), {}, "wrote files")


if __name__ == "__main__":
    unittest.main()
