"""The installation and the Debian package.

`cmake --install --strip` under umask 077 into a temporary prefix gives the
three commands, their manual pages and the documents and nothing else, in
folders that every user can read; the commands are stripped, hardened (in the
builds that ship) and run; the manual pages are clean roff whose header names
the version and a date. The package that CPack builds holds the same files
with Debian's copyright and changelog, and lintian finds no error, warning or
hardening tag in it. That `make package` gives the same bytes wherever and
under whatever umask it is built is test_reproducible's."""

import datetime
import gzip
import os
import re
import shlex
import shutil
import stat
import subprocess
import tempfile
import unittest

import harness

ROOT = os.path.dirname(harness.TESTS_DIR)
COMMANDS = ["bob", "bob-connect", "bob-keygen"]
PAGES = [c + ".1" for c in COMMANDS]
DOCS = ["README.md", "SECURITY.md", "copyright", "changelog.gz"]

# Hang guard for every tool run here; cpack stages and strips the binaries,
# and lintian unpacks and checks the package, so they get more.
TIMEOUT = 60
PACKAGE_TIMEOUT = 300

FINGERPRINT = rb"fingerprint:\n  \d{5}( \d{5}){5}\n  \d{5}( \d{5}){5}\n"


def tool(args, cwd=None, env=None, timeout=TIMEOUT, umask=None):
    """Runs a tool and returns its status and output; a missing tool fails the
    test with a pointer to the Makefile's deps target, which installs it.
    With umask, the tool runs under that umask."""
    if shutil.which(args[0]) is None:
        raise AssertionError(f"{args[0]} is not installed (make deps installs it)")
    preexec = (lambda: os.umask(umask)) if umask is not None else None
    p = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True,
                       cwd=cwd, env=env, timeout=timeout, preexec_fn=preexec)
    return harness.Run(p.returncode, p.stdout, p.stderr)


def cache_value(name):
    """The value of name in the build folder's CMakeCache.txt."""
    with open(os.path.join(harness.BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(re.escape(name) + r"(?::[A-Z]+)?=(.*)$", line.rstrip("\n"))
            if m:
                return m.group(1)
    raise AssertionError(f"{name} is not in the build's CMakeCache.txt")


def version():
    return cache_value("CMAKE_PROJECT_VERSION")


def shipping_build():
    """Whether the build is one that ships (demo, install, package): optimised
    and without sanitizers. Only those are hardened: a sanitizer's runtime
    replaces the checked functions, and _FORTIFY_SOURCE needs optimisation."""
    return (cache_value("CMAKE_BUILD_TYPE") in ("Release", "RelWithDebInfo", "MinSizeRel")
            and cache_value("BOB_SANITIZE") == "")


def source_text(*parts, mode="r"):
    with open(os.path.join(ROOT, *parts), mode) as f:
        return f.read()


def files_under(root):
    """Every file below root, as paths relative to it."""
    out = set()
    for folder, _, names in os.walk(root):
        for name in names:
            out.add(os.path.relpath(os.path.join(folder, name), root))
    return out


def folder_modes(root):
    """The mode of root and of every folder below it, by path relative to root."""
    modes = {}
    for folder, _, _ in os.walk(root):
        modes[os.path.relpath(folder, root)] = stat.S_IMODE(os.stat(folder).st_mode)
    return modes


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="bob-install-")
        cls.prefix = os.path.join(cls.tmp.name, "prefix")
        r = tool(["cmake", "--install", harness.BUILD_DIR, "--strip", "--prefix", cls.prefix],
                 umask=0o077)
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

    def test_everyone_can_read_it_whatever_the_umask(self):
        # The install ran under umask 077; the prefix and every folder in it
        # were made by the install.
        self.assertEqual(folder_modes(self.prefix),
                         {f: 0o755 for f in (".", "bin", "share", "share/man", "share/man/man1",
                                             "share/doc", "share/doc/bob")})
        for name in files_under(self.prefix):
            want = 0o755 if name.startswith("bin/") else 0o644
            got = stat.S_IMODE(os.stat(self.installed(name)).st_mode)
            self.assertEqual(got, want, f"{name} has mode {got:04o}")

        # A staged install into a tree whose usr/ exists already: the folders
        # it makes are 0755, the one that was there keeps its own mode.
        stage = os.path.join(self.tmp.name, "stage")
        os.makedirs(os.path.join(stage, "usr"))
        os.chmod(os.path.join(stage, "usr"), 0o750)
        r = tool(["cmake", "--install", harness.BUILD_DIR, "--prefix", "/usr"],
                 env=dict(os.environ, DESTDIR=stage), umask=0o077)
        self.assertEqual(r.status, 0, r.stderr)
        modes = folder_modes(os.path.join(stage, "usr"))
        self.assertEqual(modes.pop("."), 0o750)
        self.assertEqual(modes, {f: 0o755 for f in modes})
        self.assertIn("share/man/man1", modes)

    def test_commands_are_stripped(self):
        for c in COMMANDS:
            with self.subTest(command=c):
                r = tool(["readelf", "-SW", self.installed("bin", c)])
                self.assertEqual(r.status, 0, r.stderr)
                sections = re.findall(r"\] (\.\S+)", r.stdout.decode())
                self.assertIn(".text", sections)
                self.assertNotIn(".symtab", sections)
                self.assertFalse([s for s in sections if s.startswith(".debug")], sections)

    def test_commands_are_hardened(self):
        if not shipping_build():
            self.skipTest("a debug or sanitizer build is not hardened; the build that ships is")
        for c in COMMANDS:
            with self.subTest(command=c):
                path = self.installed("bin", c)
                r = tool(["readelf", "-hdlW", path])
                self.assertEqual(r.status, 0, r.stderr)
                out = r.stdout.decode()
                self.assertRegex(out, r"Type:\s+DYN \(Position-Independent Executable")
                self.assertRegex(out, r"\(FLAGS\)\s+.*\bBIND_NOW\b")
                self.assertRegex(out, r"\(FLAGS_1\)\s+Flags:.*\bNOW\b.*\bPIE\b")
                self.assertRegex(out, r"(?m)^\s+GNU_RELRO\s")

                r = tool(["nm", "-D", path])
                self.assertEqual(r.status, 0, r.stderr)
                imports = re.findall(r"(?m)^\s+U (\S+?)(?:@\S*)?$", r.stdout.decode())
                self.assertIn("__stack_chk_fail", imports)
                self.assertTrue([s for s in imports if re.fullmatch(r"__\w+_chk", s)], imports)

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
        self.assertEqual(len(lines), 6, r.stdout)
        self.assertRegex(b"".join(lines[3:]), b"^" + FINGERPRINT + b"$")

        for name in ("bob-connect", "bob-keygen"):
            with self.subTest(name=name):
                r = tool([self.installed("bin", name), "-version"])
                self.assertEqual((r.status, r.stdout, r.stderr),
                                 (0, f"{name} {version()}\n".encode(), b""))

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

                # The header: title, section, the date of the page and the
                # version it describes.
                with open(path) as f:
                    th = shlex.split(f.readline())
                self.assertEqual(len(th), 6, th)
                self.assertEqual(th[:3], [".TH", page[:-2].upper(), "1"])
                self.assertRegex(th[3], r"^\d{4}-\d{2}-\d{2}$")
                datetime.date.fromisoformat(th[3])
                self.assertEqual(th[4], f"bob {version()}")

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
                footer = text.rstrip().splitlines()[-1]
                self.assertIn(f"bob {version()}", footer)
                self.assertIn(th[3], footer)

    def test_make_strips_and_names_the_maintainer(self):
        # What make install and make package run (make -n runs nothing).
        r = tool(["make", "-n", "-C", ROOT, "install", "BUILD=b", "PREFIX=/p"])
        self.assertEqual(r.status, 0, r.stderr)
        self.assertIn("cmake --install b --strip --prefix /p\n", r.stdout.decode())

        r = tool(["make", "-n", "-C", ROOT, "package", "BUILD=b",
                  "BOB_MAINTAINER=Jane Roe <jane@example.org>"])
        self.assertEqual(r.status, 0, r.stderr)
        self.assertIn('"-DBOB_MAINTAINER=Jane Roe <jane@example.org>"', r.stdout.decode())


class PackageTest(unittest.TestCase):
    """The package that `make package` builds, made here by the same cpack
    run under umask 077 into a folder of the test's own."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="bob-package-")
        cls.cpack = cls.build_package(os.path.join(cls.tmp.name, "out"))
        cls.deb = cls.cpack.deb

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @staticmethod
    def build_package(out, *defines):
        config = os.path.join(harness.BUILD_DIR, "CPackConfig.cmake")
        args = ["cpack", "-G", "DEB", "--config", config, "-B", out]
        for d in defines:
            args += ["-D", d]
        r = tool(args, timeout=PACKAGE_TIMEOUT, umask=0o077)
        if r.status != 0:
            raise AssertionError(f"cpack failed: {r.stdout!r} {r.stderr!r}")
        debs = [n for n in os.listdir(out) if n.endswith(".deb")]
        if len(debs) != 1:
            raise AssertionError(f"cpack made {debs}, not one package")
        r.deb = os.path.join(out, debs[0])
        return r

    def field(self, name, deb=None):
        r = tool(["dpkg-deb", "-f", deb or self.deb, name])
        self.assertEqual(r.status, 0, r.stderr)
        return r.stdout.decode().strip()

    def unpacked(self, path):
        """The bytes of the package's file at path (below /)."""
        r = tool(["dpkg-deb", "--fsys-tarfile", self.deb])
        self.assertEqual(r.status, 0, r.stderr)
        folder = tempfile.mkdtemp(dir=self.tmp.name)
        p = subprocess.run(["tar", "-x", "-C", folder, "." + path], input=r.stdout,
                           capture_output=True, timeout=TIMEOUT)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(os.path.join(folder, "." + path), "rb") as f:
            return f.read()

    def test_contents(self):
        r = tool(["dpkg-deb", "-c", self.deb])
        self.assertEqual(r.status, 0, r.stderr)
        # dpkg-deb -c lists like tar -tv: mode, owner, size, date, time, path.
        entries = {}
        for line in r.stdout.decode().splitlines():
            fields = line.split()
            entries[fields[-1]] = (fields[0], fields[1])
        files = {p for p, (mode, _) in entries.items() if mode.startswith("-")}
        expected = ({f"./usr/bin/{c}" for c in COMMANDS}
                    | {f"./usr/share/man/man1/{p}.gz" for p in PAGES}
                    | {f"./usr/share/doc/bob/{d}" for d in DOCS})
        self.assertEqual(files, expected)
        for path, (mode, owner) in entries.items():
            if path.endswith("/"):
                want = "drwxr-xr-x"
            elif path.startswith("./usr/bin/"):
                want = "-rwxr-xr-x"
            else:
                want = "-rw-r--r--"
            self.assertEqual((mode, owner), (want, "root/root"), path)
        # The archive's own headers, made under umask 077 here.
        self.assertEqual(ar_modes(self.deb), AR_MODES)

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "bob")
        self.assertEqual(self.field("Version"), version())
        depends = [d.strip() for d in self.field("Depends").split(",")]
        self.assertTrue(any(re.fullmatch(r"libssl3 \(>= 3\.[0-9.]+\)", d) for d in depends),
                        depends)
        self.assertTrue(any(re.fullmatch(r"libc6( \(.*\))?", d) for d in depends), depends)
        # Every library the programs link has its package among them.
        self.assertTrue(any(re.fullmatch(r"libseccomp2( \(.*\))?", d) for d in depends),
                        depends)
        for name in ("Maintainer", "Section", "Description"):
            self.assertNotEqual(self.field(name), "", name)

    def test_copyright_is_machine_readable_apache_2(self):
        license_text = source_text("LICENSE")
        self.assertIn("Apache License\n", license_text)
        self.assertIn("Version 2.0, January 2004\n", license_text)

        copyright = self.unpacked("/usr/share/doc/bob/copyright")
        self.assertEqual(copyright, source_text("packaging", "debian", "copyright", mode="rb"))
        paragraphs = [p for p in copyright.decode().split("\n\n") if p.strip()]
        self.assertEqual(
            paragraphs[0].splitlines()[0],
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        files = [p for p in paragraphs if p.startswith("Files: *\n")]
        self.assertEqual(len(files), 1, paragraphs)
        self.assertRegex(files[0], r"(?m)^Copyright: \d{4}")
        self.assertRegex(files[0], r"(?m)^License: Apache-2\.0$")
        text = [p for p in paragraphs if p.startswith("License: Apache-2.0\n")]
        self.assertEqual(len(text), 1, paragraphs)
        self.assertIn("/usr/share/common-licenses/Apache-2.0", text[0])

    def test_changelog_is_reproducible_and_names_the_version(self):
        packed = self.unpacked("/usr/share/doc/bob/changelog.gz")
        source = source_text("packaging", "debian", "changelog", mode="rb")
        self.assertEqual(gzip.decompress(packed), source)
        # gzip -9n: no file name (flag 0x08) and no time stamp in the header.
        self.assertEqual(packed[3] & 0x08, 0)
        self.assertEqual(packed[4:8], b"\0\0\0\0")
        self.assertEqual(packed[8], 2)  # the slowest, best compression

        r = tool(["dpkg-parsechangelog", "-l",
                  os.path.join(ROOT, "packaging", "debian", "changelog"), "-S", "Version"])
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stdout.decode().strip(), self.field("Version"))

    def test_lintian_finds_no_error_warning_or_hardening_tag(self):
        r = tool(["lintian", "--display-info", "--no-tag-display-limit", self.deb],
                 timeout=PACKAGE_TIMEOUT)
        out = r.stdout.decode()
        tags = re.findall(r"(?m)^([EWIPXO]): bob(?: \w+)?: (\S+)(.*)$", out)
        bad = [t for t in tags
               if t[0] in "EW" or (t[1].startswith("hardening-") and shipping_build())]
        self.assertEqual(bad, [], out)
        self.assertEqual(r.status, 0, out + r.stderr.decode())

    def test_placeholder_maintainer_is_pointed_out(self):
        placeholder = re.search(r'set\(BOB_MAINTAINER_PLACEHOLDER\s+"([^"]+)"\)',
                                source_text("CMakeLists.txt")).group(1)
        note = f"note: the package's Maintainer is the placeholder {placeholder}"
        said = (self.cpack.stdout + self.cpack.stderr).decode()
        if self.field("Maintainer") == placeholder:
            self.assertIn(note, said)
            self.assertIn("set BOB_MAINTAINER", said)
        else:
            self.assertNotIn("note:", said)

        # A package with a real Maintainer gets no note.
        out = os.path.join(self.tmp.name, "named")
        named = self.build_package(out, "CPACK_DEBIAN_PACKAGE_MAINTAINER=Jane Roe <jane@example.org>")
        self.assertEqual(self.field("Maintainer", named.deb), "Jane Roe <jane@example.org>")
        self.assertNotIn("note:", (named.stdout + named.stderr).decode())


def ar_headers(deb):
    """The bytes of the ar archive deb and the header fields of its members,
    in order: (name, mtime, mode in octal digits, size, offset of the data)."""
    with open(deb, "rb") as f:
        data = f.read()
    assert data.startswith(b"!<arch>\n"), deb
    pos, headers = 8, []
    while pos < len(data):
        header = data[pos:pos + 60]
        name = header[:16].decode().strip().rstrip("/")
        size = int(header[48:58].decode())
        headers.append((name, int(header[16:28].decode()), header[40:48].decode().strip(), size,
                        pos + 60))
        pos += 60 + size + size % 2
    return data, headers


def ar_members(deb):
    """The members of the ar archive deb as (name, mtime, data), in order."""
    data, headers = ar_headers(deb)
    return [(name, mtime, data[at:at + size]) for name, mtime, _, size, at in headers]


def ar_modes(deb):
    """The mode in the header of each member of the ar archive deb, by name."""
    return {name: mode for name, _, mode, _, _ in ar_headers(deb)[1]}


# The modes of the members of a .deb, whatever the umask of the build.
AR_MODES = {"debian-binary": "100644", "control.tar.gz": "100644", "data.tar.gz": "100644"}


if __name__ == "__main__":
    unittest.main()
