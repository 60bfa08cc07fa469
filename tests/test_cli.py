"""bob's command line as a table: each row runs the real program in a fresh
folder of key files and checks the exact standard error, the exit status and
that nothing reaches standard output. Then what a table cannot show: a file
that bob may not read, a private key of another pair, the empty address, and
bob-connect's version."""

import os
import unittest

import harness
from harness import DIR, MISSING

USAGE = (
    b"Usage: bob [options] BOB_HOST\n"
    b"\n"
    b"The \"Bob\" (initial-receiver) party of a double-ratchet communication.\n"
    b"\n"
    b"positional arguments:\n"
    b"  BOB_HOST \n"
    b"    The \"[host]:port\" string for Bob's address.  Host can be either an\n"
    b"    IP address, a host name (e.g., 'localhost') or omitted altogether.\n"
    b"    \n"
    b"options:\n"
    b"  -secret SECRET_KEY\n"
    b"    The file that contains the 32-byte shared secret that serves as the\n"
    b"    initial root key.\n"
    b"\n"
    b"    Default: secret.key\n"
    b"\n"
    b"  -pub PUBLIC_KEY\n"
    b"    A file with Bob's raw public X25519 key (that is, the file is the raw key\n"
    b"    bytes, rather than a DER or PEM-encoding of these bytes).\n"
    b"\n"
    b"    Default: bob-pub.key\n"
    b"\n"
    b"  -priv PRIVATE_KEY\n"
    b"    A file with Bob's raw private X25519 key.\n"
    b"\n"
    b"    Default: bob-priv.key\n"
    b"\n"
    b"  -verbose\n"
    b"    Enable debug logging.\n"
    b"\n"
    b"  -help\n"
    b"    Display this usage statement and exit.\n"
    b"\n"
    b"examples:\n"
    b"$ ./bob -secret assets/secrek.key -pub assets/bob-pub.key -priv assets/bob-priv.key"
    b" 127.0.0.1:12345\n"
)

ADDR = "127.0.0.1:9000"

# An address that cannot be listened on, for rows whose command line is fine:
# bob either stops after parsing (status 0, nothing written) or fails to
# listen at once with one fatal log line (status 1). Either way it cannot hang.
BAD_PORT = "127.0.0.1:99999"
STARTS = object()


def enoent(path):
    return f"open {path}: no such file or directory"


def eisdir(path):
    return f"read {path}: is a directory"


def secret_err(path, reason):
    return f"error loading secret key from {path}: {reason}\n".encode()


def pub_err(path, reason):
    return f"error loading Bob's public key from {path}: {reason}\n".encode()


def priv_err(path, reason):
    return f"error loading Bob's private key from {path}: {reason}\n".encode()


def mismatch(priv_path, pub_path):
    return (f"error loading Bob's private key from {priv_path}: "
            f"it does not belong to Bob's public key in {pub_path}\n").encode()


def malformed(message):
    return message.encode() + b"\n" + USAGE


def positional(n):
    return f"expected one positional argument but got {n}\n".encode()


def length_err(n):
    return f"expected a 32-byte secret; loaded {n}-bytes"


INVALID_PUB = "x25519: invalid public key"
INVALID_PRIV = "x25519: invalid private key size"

NO_FILES = {"secret.key": MISSING, "bob-pub.key": MISSING, "bob-priv.key": MISSING}


def files(**changes):
    """Valid default key files with some replaced: keyword names use "_" for
    "-" and "." (secret_key, bob_pub_key, bob_priv_key)."""
    out = harness.key_files()
    for name, content in changes.items():
        out[name.replace("_key", ".key").replace("_", "-")] = content
    return out


# (name, arguments, files in the working folder, status, standard error).
# Rows whose grammar is fine but whose effect must show prove it through the
# first loading error: an empty folder stops at the shared secret, a missing
# file named by an option shows which path was taken.
ROWS = [
    # Help: only the usage text, status 0, whatever follows.
    ("h", ["-h"], NO_FILES, 0, USAGE),
    ("help", ["-help"], NO_FILES, 0, USAGE),
    ("help two dashes", ["--help"], NO_FILES, 0, USAGE),
    ("help with value", ["-help=1"], NO_FILES, 0, USAGE),
    ("h with empty value", ["-h="], NO_FILES, 0, USAGE),
    ("help then malformed", ["-help", "-x=1", "---"], NO_FILES, 0, USAGE),
    ("help then text option without value", ["-h", "-pub"], NO_FILES, 0, USAGE),
    ("help then positionals", ["-verbose", "-h", ADDR, "extra"], NO_FILES, 0, USAGE),
    ("malformed before help", ["-x=1", "-h"], NO_FILES, 2,
     malformed("flag provided but not defined: -x")),
    ("help after address is positional", [ADDR, "-h"], NO_FILES, 1, positional(2)),
    ("help as value of pub", ["-pub", "-h", ADDR], NO_FILES, 1,
     secret_err("secret.key", enoent("secret.key"))),

    # Positional arguments.
    ("no arguments", [], NO_FILES, 1, positional(0)),
    ("option after address", [ADDR, "-verbose"], NO_FILES, 1, positional(2)),
    ("verbose takes no value", ["-verbose", "false", ADDR], NO_FILES, 1, positional(2)),
    ("three positionals", ["a", "b", "c"], NO_FILES, 1, positional(3)),
    ("options only", ["-pub", "p", "-verbose"], NO_FILES, 1, positional(0)),
    ("lone dash is positional", ["-"], NO_FILES, 1,
     secret_err("secret.key", enoent("secret.key"))),
    ("lone dash then option", ["-", "-pub", "p"], NO_FILES, 1, positional(3)),
    ("empty argument is positional", [""], NO_FILES, 1,
     secret_err("secret.key", enoent("secret.key"))),
    ("double dash then dash address", ["--", "-x"], NO_FILES, 1,
     secret_err("secret.key", enoent("secret.key"))),
    ("double dash only", ["--"], NO_FILES, 1, positional(0)),
    ("second double dash is positional", ["--", "--", ADDR], NO_FILES, 1, positional(2)),
    ("positional count before any file", ["a", "b"], NO_FILES, 1, positional(2)),

    # Boolean option.
    ("verbose false", ["-verbose=false", ADDR], NO_FILES, 1,
     secret_err("secret.key", enoent("secret.key"))),
    ("verbose 0", ["-verbose=0", ADDR], NO_FILES, 1,
     secret_err("secret.key", enoent("secret.key"))),
    ("verbose yes", ["-verbose=yes", ADDR], NO_FILES, 2,
     malformed('invalid boolean value "yes" for -verbose: parse error')),
    ("verbose empty", ["-verbose=", ADDR], NO_FILES, 2,
     malformed('invalid boolean value "" for -verbose: parse error')),
    ("verbose value quoted", ["--verbose=a\"b\\c\td"], NO_FILES, 2,
     malformed('invalid boolean value "a\\"b\\\\c\\td" for -verbose: parse error')),

    # Text options.
    ("pub with equals", ["--pub=k.pub", ADDR], files(), 1, pub_err("k.pub", enoent("k.pub"))),
    ("pub with next argument", ["-pub", "k.pub", ADDR], files(), 1,
     pub_err("k.pub", enoent("k.pub"))),
    ("pub takes a dash value", ["-pub", "-priv", "x"], files(), 1,
     pub_err("-priv", enoent("-priv"))),
    ("pub empty value", ["-pub=", ADDR], files(), 1, pub_err("", enoent(""))),
    ("pub last wins", ["-pub", "first.pub", "-pub", "second.pub", ADDR], files(), 1,
     pub_err("second.pub", enoent("second.pub"))),
    ("priv path", ["-priv", "sub/p.key", ADDR], files(), 1,
     priv_err("sub/p.key", enoent("sub/p.key"))),
    ("secret path", ["-secret=../nowhere/s.key", ADDR], files(), 1,
     secret_err("../nowhere/s.key", enoent("../nowhere/s.key"))),
    ("pub last", ["-pub"], NO_FILES, 2, malformed("flag needs an argument: -pub")),
    ("priv last after address-like value", ["-secret", ADDR, "--priv"], NO_FILES, 2,
     malformed("flag needs an argument: -priv")),

    # Undefined names and bad syntax.
    ("undefined with value", ["-x=1", ADDR], NO_FILES, 2,
     malformed("flag provided but not defined: -x")),
    ("undefined two dashes", ["--x"], NO_FILES, 2, malformed("flag provided but not defined: -x")),
    ("names are case sensitive", ["-Pub", "k", ADDR], NO_FILES, 2,
     malformed("flag provided but not defined: -Pub")),
    ("three dashes", ["---pub", ADDR], NO_FILES, 2, malformed("bad flag syntax: ---pub")),
    ("empty name with value", ["-=1", ADDR], NO_FILES, 2, malformed("bad flag syntax: -=1")),
    ("first fault wins", ["-verbose=2", "-x"], NO_FILES, 2,
     malformed('invalid boolean value "2" for -verbose: parse error')),

    # Key loading: secret, then public, then private key; the first failure stops.
    ("all files missing", [ADDR], NO_FILES, 1, secret_err("secret.key", enoent("secret.key"))),
    ("secret missing", [ADDR], files(secret_key=MISSING), 1,
     secret_err("secret.key", enoent("secret.key"))),
    ("secret is a folder", [ADDR], files(secret_key=DIR), 1,
     secret_err("secret.key", eisdir("secret.key"))),
    ("secret 31 bytes", [ADDR], files(secret_key=os.urandom(31)), 1,
     secret_err("secret.key", length_err(31))),
    ("secret 33 bytes", [ADDR], files(secret_key=os.urandom(32) + b"\n"), 1,
     secret_err("secret.key", length_err(33))),
    ("secret empty", [ADDR], files(secret_key=b""), 1, secret_err("secret.key", length_err(0))),
    ("secret big", [ADDR], files(secret_key=bytes(100000)), 1,
     secret_err("secret.key", length_err(100000))),
    ("secret bad before pub bad", [ADDR],
     files(secret_key=b"x", bob_pub_key=b"", bob_priv_key=b""), 1,
     secret_err("secret.key", length_err(1))),
    ("secret of zeros accepted", [ADDR], files(secret_key=bytes(32), bob_pub_key=MISSING), 1,
     pub_err("bob-pub.key", enoent("bob-pub.key"))),
    ("pub missing", [ADDR], files(bob_pub_key=MISSING), 1,
     pub_err("bob-pub.key", enoent("bob-pub.key"))),
    ("pub is a folder", [ADDR], files(bob_pub_key=DIR), 1,
     pub_err("bob-pub.key", eisdir("bob-pub.key"))),
    ("pub 31 bytes", [ADDR], files(bob_pub_key=os.urandom(31)), 1,
     pub_err("bob-pub.key", INVALID_PUB)),
    ("pub 33 bytes", [ADDR], files(bob_pub_key=os.urandom(33)), 1,
     pub_err("bob-pub.key", INVALID_PUB)),
    ("pub empty", [ADDR], files(bob_pub_key=b""), 1, pub_err("bob-pub.key", INVALID_PUB)),
    ("pub bad before priv bad", [ADDR], files(bob_pub_key=b"", bob_priv_key=MISSING), 1,
     pub_err("bob-pub.key", INVALID_PUB)),
    ("pub of zeros accepted", [ADDR], files(bob_pub_key=bytes(32), bob_priv_key=MISSING), 1,
     priv_err("bob-priv.key", enoent("bob-priv.key"))),
    ("priv missing", [ADDR], files(bob_priv_key=MISSING), 1,
     priv_err("bob-priv.key", enoent("bob-priv.key"))),
    ("priv is a folder", [ADDR], files(bob_priv_key=DIR), 1,
     priv_err("bob-priv.key", eisdir("bob-priv.key"))),
    ("priv 31 bytes", [ADDR], files(bob_priv_key=os.urandom(31)), 1,
     priv_err("bob-priv.key", INVALID_PRIV)),
    ("priv 33 bytes", [ADDR], files(bob_priv_key=os.urandom(33)), 1,
     priv_err("bob-priv.key", INVALID_PRIV)),
    ("priv empty", [ADDR], files(bob_priv_key=b""), 1, priv_err("bob-priv.key", INVALID_PRIV)),

    # A key pair that cannot work: checked once all three files loaded.
    ("defaults, unrelated key pair", [BAD_PORT], files(bob_priv_key=harness.key_pair()[0]), 1,
     mismatch("bob-priv.key", "bob-pub.key")),
    ("pub and priv swapped", ["-pub", "bob-priv.key", "-priv", "bob-pub.key", BAD_PORT], files(),
     1, mismatch("bob-pub.key", "bob-priv.key")),
    ("priv given as pub too", ["-pub", "bob-priv.key", BAD_PORT], files(), 1,
     mismatch("bob-priv.key", "bob-priv.key")),
    ("unrelated pair, bad secret first", [BAD_PORT],
     files(secret_key=b"", bob_priv_key=harness.key_pair()[0]), 1,
     secret_err("secret.key", length_err(0))),

    # Command lines that are fine: bob goes on past parsing.
    ("defaults", [BAD_PORT], files(), None, STARTS),
    ("all options", ["-secret", "s", "--pub=p", "-priv", "q", "-verbose=0", BAD_PORT],
     dict(zip(["q", "p"], harness.key_pair()), s=os.urandom(32)), None, STARTS),
    ("pub given twice, second loads", ["-pub", "gone.pub", "-pub", "bob-pub.key", BAD_PORT],
     files(), None, STARTS),
    ("verbose false, trace off", ["-verbose=false", BAD_PORT], files(), None, STARTS),
]


class CommandLineTest(unittest.TestCase):
    maxDiff = None

    def test_usage_literal(self):
        self.assertEqual(len(USAGE), 912)
        self.assertEqual(USAGE.count(b"\n"), 35)
        self.assertNotIn(b"\t", USAGE)

    def test_table(self):
        names = [row[0] for row in ROWS]
        self.assertEqual(len(names), len(set(names)), "row names repeat")
        for name, args, folder_files, status, stderr in ROWS:
            with self.subTest(name, args=args), harness.temp_dir() as folder:
                harness.write_files(folder, folder_files)
                r = harness.run("bob", args, cwd=folder)
                self.assertEqual(r.stdout, b"")
                if stderr is STARTS:
                    self.assertStarted(r)
                else:
                    self.assertEqual(r.stderr, stderr)
                    self.assertEqual(r.status, status)

    def test_unreadable_file(self):
        # bob runs as an unprivileged user that owns the folder and the files
        # but may not read the private key; root would read it anyway.
        with harness.temp_dir() as folder:
            harness.write_files(folder, harness.key_files())
            os.chmod(folder, 0o755)
            harness.give_to_nobody(folder, *(os.path.join(folder, n) for n in os.listdir(folder)))
            os.chmod(os.path.join(folder, "bob-priv.key"), 0)
            r = harness.run("bob", [ADDR], cwd=folder, unprivileged=True)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr,
                         priv_err("bob-priv.key", "open bob-priv.key: permission denied"))
        self.assertEqual(r.status, 1)

    def test_keys_of_two_keygen_runs(self):
        # The secret and public key of one run with the private key of another:
        # bob refuses before it listens, on an address it could listen on.
        with harness.temp_dir() as a, harness.temp_dir() as b:
            for folder in (a, b):
                made = harness.run("bob-keygen", ["-dir", folder])
                self.assertEqual((made.status, made.stderr), (0, b""))
            priv = os.path.join(b, "bob-priv.key")
            pub = os.path.join(a, "bob-pub.key")
            r = harness.run("bob", ["-secret", os.path.join(a, "secret.key"), "-pub", pub,
                                    "-priv", priv, "127.0.0.1:0"], timeout=5)
        self.assertNotIn(b"Listening on", r.stderr)
        self.assertEqual(r.stderr, mismatch(priv, pub))
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stdout, b"")

    def test_empty_address_listens_on_all_addresses(self):
        # Like ":": every address of both families, on a free port.
        keys = harness.Keys()
        procs = []
        try:
            bob, port = harness.start_bob(keys, addr="")
            procs.append(bob)
            self.assertRegex(bob.err_lines[-1].decode(),
                             r"Listening on (\[::\]|0\.0\.0\.0):%d\n$" % port)
            self.assertNotEqual(port, 0)
            alice = harness.start_alice(keys, port)
            procs.append(alice)
            bob.wait_err(r"^" + harness.STAMP + r"connection from 127\.0\.0\.1:\d+\n$")
            alice.write(b"hello\n")
            self.assertEqual(bob.out_line(), b"alice: hello\n")
        finally:
            for p in procs:
                p.kill()
            keys.cleanup()

    def test_bob_connect_version(self):
        for args in (["-version"], ["-version", "a", "b"], ["-verbose", "--version=1"]):
            with self.subTest(args=args), harness.temp_dir() as folder:
                r = harness.run("bob-connect", args, cwd=folder)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.status, 0)
                self.assertRegex(r.stdout.decode(), r"^bob-connect [0-9]+\.[0-9]+\.[0-9]+\n$")
                keygen = harness.run("bob-keygen", ["-version"], cwd=folder)
                self.assertEqual(r.stdout.split()[1], keygen.stdout.split()[1])

    def assertStarted(self, r):
        # Nothing at all (parsing was the last step) or one fatal log line
        # about the address that cannot be listened on.
        if r.status == 0:
            self.assertEqual(r.stderr, b"")
        else:
            self.assertEqual(r.status, 1, r.stderr)
            self.assertTrue(harness.is_log_line(r.stderr, rb"listen failed: [^\n]+"), r.stderr)


if __name__ == "__main__":
    unittest.main()
