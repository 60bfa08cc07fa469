"""The installed programs: `cmake --install` into a temporary prefix gives the
three commands and their manual pages and nothing else, the installed
commands run, the manual pages are clean roff, and the Debian package that
CPack builds holds the same files and depends on libssl3."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

COMMANDS = ["bob", "bob-connect", "bob-keygen"]
PAGES = [c + ".1" for c in COMMANDS]
DOCS = ["README.md", "SECURITY.md"]

# Hang guard for every tool run here; cpack stages and strips the binaries,
# so it gets more.
TIMEOUT = 60
PACKAGE_TIMEOUT = 300

FINGERPRINT = rb"fingerprint: \d{5}( \d{5}){11}\n"


def tool(args, cwd=None, env=None, timeout=TIMEOUT):
    """Runs a tool and returns its status and output; a missing tool fails the
    test with a pointer to the Makefile's deps target, which installs it."""
    if shutil.which(args[0]) is None:
        raise AssertionError(f"{args[0]} is not installed (make deps installs it)")
    p = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True,
                       cwd=cwd, env=env, timeout=timeout)
    return harness.Run(p.returncode, p.stdout, p.stderr)


def cache_value(name):
    """The value of name in the build folder's CMakeCache.txt."""
    with open(os.path.join(harness.BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(re.escape(name) + r"(?::[A-Z]+)?=(.*)$", line.rstrip("\n"))
            if m:
                return m.group(1)
    raise AssertionError(f"{name} is not in the build's CMakeCache.txt")


def files_under(root):
    """Every file below root, as paths relative to it."""
    out = set()
    for folder, _, names in os.walk(root):
        for name in names:
            out.add(os.path.relpath(os.path.join(folder, name), root))
    return out


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="bob-install-")
        cls.prefix = os.path.join(cls.tmp.name, "prefix")
        r = tool(["cmake", "--install", harness.BUILD_DIR, "--prefix", cls.prefix])
        if r.status != 0:
            cls.tmp.cleanup()
            raise AssertionError(f"cmake --install failed: {r.stdout!r} {r.stderr!r}")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def installed(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_installs_the_commands_pages_and_docs_only(self):
        expected = ({os.path.join("bin", c) for c in COMMANDS}
                    | {os.path.join("share", "man", "man1", p) for p in PAGES}
                    | {os.path.join("share", "doc", "bob", d) for d in DOCS})
        self.assertEqual(files_under(self.prefix), expected)
        for c in COMMANDS:
            self.assertTrue(os.access(self.installed("bin", c), os.X_OK), c)

    def test_installed_commands_run(self):
        r = tool([self.installed("bin", "bob"), "-h"])
        self.assertEqual(r.status, 0)
        self.assertEqual(r.stdout, b"")
        self.assertTrue(r.stderr.startswith(b"Usage: bob [options] BOB_HOST\n"), r.stderr)

        keys = os.path.join(self.tmp.name, "keys")
        r = tool([self.installed("bin", "bob-keygen"), "-dir", keys])
        self.assertEqual(r.status, 0, r.stderr)
        lines = r.stdout.splitlines(keepends=True)
        self.assertEqual(lines[:3], [os.path.join(keys, n).encode() + b"\n"
                                     for n in ("secret.key", "bob-pub.key", "bob-priv.key")])
        self.assertEqual(len(lines), 4, r.stdout)
        self.assertRegex(lines[3], b"^" + FINGERPRINT + b"$")

        version = cache_value("CMAKE_PROJECT_VERSION")
        for name in ("bob-connect", "bob-keygen"):
            with self.subTest(name=name):
                r = tool([self.installed("bin", name), "-version"])
                self.assertEqual((r.status, r.stdout, r.stderr),
                                 (0, f"{name} {version}\n".encode(), b""))

        # With the key files at their default names in the working folder,
        # only the missing address stops bob.
        r = tool([self.installed("bin", "bob")], cwd=keys)
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr, b"expected one positional argument but got 0\n")

    def test_manual_pages(self):
        for page in PAGES:
            with self.subTest(page=page):
                path = self.installed("share", "man", "man1", page)
                r = tool(["groff", "-man", "-z", "-ww", path])
                self.assertEqual((r.status, r.stderr), (0, b""))

                # In the C locale man renders plain ASCII, dashes included.
                env = dict(os.environ, LC_ALL="C", MANWIDTH="80")
                r = tool(["man", "-l", path], env=env)
                self.assertEqual(r.status, 0, r.stderr)
                text = r.stdout.decode()
                headings = re.findall(r"(?m)^([A-Z][A-Z ]+)$", text)
                for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES",
                                "EXIT STATUS", "EXAMPLES", "SEE ALSO"):
                    self.assertIn(section, headings)
                name = re.escape(page[:-2])
                self.assertIsNotNone(re.search(rf"(?m)^NAME\n\s+{name}\s+-\s", text),
                                     text[:300])

    def test_debian_package(self):
        out = os.path.join(self.tmp.name, "package")
        config = os.path.join(harness.BUILD_DIR, "CPackConfig.cmake")
        r = tool(["cpack", "-G", "DEB", "--config", config, "-B", out],
                 timeout=PACKAGE_TIMEOUT)
        self.assertEqual(r.status, 0, r.stdout + r.stderr)
        debs = [n for n in os.listdir(out) if n.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        deb = os.path.join(out, debs[0])

        r = tool(["dpkg-deb", "-c", deb])
        self.assertEqual(r.status, 0, r.stderr)
        # dpkg-deb -c lists like tar -tv: the path is the last field.
        files = {line.split()[-1] for line in r.stdout.decode().splitlines()
                 if line.startswith("-")}
        expected = ({f"./usr/bin/{c}" for c in COMMANDS}
                    | {f"./usr/share/man/man1/{p}.gz" for p in PAGES}
                    | {f"./usr/share/doc/bob/{d}" for d in DOCS})
        self.assertEqual(files, expected)

        def field(name):
            r = tool(["dpkg-deb", "-f", deb, name])
            self.assertEqual(r.status, 0, r.stderr)
            return r.stdout.decode().strip()

        self.assertEqual(field("Package"), "bob")
        self.assertEqual(field("Version"), cache_value("CMAKE_PROJECT_VERSION"))
        depends = [d.strip() for d in field("Depends").split(",")]
        self.assertTrue(any(re.fullmatch(r"libssl3 \(>= 3\.[0-9.]+\)", d) for d in depends),
                        depends)
        self.assertTrue(any(re.fullmatch(r"libc6( \(.*\))?", d) for d in depends), depends)
        for name in ("Maintainer", "Section", "Description"):
            self.assertNotEqual(field(name), "", name)


if __name__ == "__main__":
    unittest.main()
