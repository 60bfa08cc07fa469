"""`make package` gives the same bytes wherever it is built.

A copy of the sources at a long path, committed at a set time, is packaged
by `make package` in an environment without SOURCE_DATE_EPOCH. Its package
must be byte for byte the one built at another path, every date in it the
last commit's, with no build path in a binary. The other build is the test
build itself when it is configured as `make package` configures its own,
which spares building the commands a second time; otherwise it is a second
copy, at a short path. The two are built under umask 077 and 022, so the
umask of the builder cannot show in the package either. Set by the builder,
SOURCE_DATE_EPOCH wins."""

import io
import os
import re
import shutil
import tarfile
import tempfile
import unittest

import harness
from test_install import (AR_MODES, COMMANDS, PACKAGE_TIMEOUT, ROOT, ar_members, ar_modes,
                          shipping_build, tool)

# make package from fresh sources builds the commands first.
MAKE_PACKAGE_TIMEOUT = 900


def source_files():
    """The source files, relative to ROOT: those that git tracks or, in a
    copy of the sources without git, every file but the build folders' and
    what git would ignore."""
    r = tool(["git", "-C", ROOT, "ls-files", "-z"]) if shutil.which("git") else None
    if r and r.status == 0:
        return [rel for rel in r.stdout.decode().split("\0") if rel]
    out = []
    for folder, dirs, names in os.walk(ROOT):
        top = folder == ROOT
        dirs[:] = [d for d in dirs if d not in (".git", "__pycache__", "keys", "corpus-run")
                   and not (top and d.startswith("build"))]
        out += [os.path.relpath(os.path.join(folder, n), ROOT) for n in names
                if not n.endswith((".pyc", ".key"))]
    return out


def copy_sources(dest, commit_time):
    """A copy at dest of the source files, as they are in the work tree,
    committed into a new repository at commit_time."""
    for rel in source_files():
        src = os.path.join(ROOT, rel)
        if os.path.lexists(src):
            os.makedirs(os.path.dirname(os.path.join(dest, rel)), exist_ok=True)
            shutil.copy2(src, os.path.join(dest, rel), follow_symlinks=False)
    date = f"@{commit_time} +0000"
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.org",
               GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.org",
               GIT_AUTHOR_DATE=date, GIT_COMMITTER_DATE=date)
    for args in (["init", "-q"], ["add", "-A"],
                 ["-c", "commit.gpgsign=false", "commit", "-q", "-m", "copy"]):
        r = tool(["git", "-C", dest, *args], env=env)
        if r.status != 0:
            raise AssertionError(f"git {args[0]} failed: {r.stderr!r}")


def tar_members(data):
    """The members of the compressed tar data by name: (mtime, bytes)."""
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        return {m.name: (m.mtime, t.extractfile(m).read() if m.isfile() else b"")
                for m in t.getmembers()}


def differences(first, second):
    """The names of the ar members, and of the files in their tar archives,
    that differ between two lists of ar members."""
    out = []
    for (name, _, a), (_, _, b) in zip(first, second):
        if a == b:
            continue
        out.append(name)
        if name.endswith(".tar.gz"):
            ta, tb = tar_members(a), tar_members(b)
            out += [f"{name}:{m}" for m in sorted(ta.keys() | tb.keys()) if ta.get(m) != tb.get(m)]
    return out


def cache_entries(build):
    """The entries of a build folder's CMakeCache.txt: value by name."""
    entries = {}
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"([^#/][^:]*):[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                entries[m.group(1)] = m.group(2)
    return entries


def configured_alike(build, other):
    """Whether two build folders hold the same cache, apart from what names
    their own folders, BOB_TESTS (ON in the test build; make package leaves
    it AUTO, which is ON when GoogleTest is there), CMake's notes of the
    packages it reported and the private bookkeeping of its modules (names
    that begin with "_", some of which only a second configure writes).
    Then the compiler, the build type, the flags and the options are the
    same, and so are the commands built from the same sources."""
    def relevant(folder):
        cache = cache_entries(folder)
        own = (cache["CMAKE_HOME_DIRECTORY"], cache["CMAKE_CACHEFILE_DIR"])
        return {k: v for k, v in cache.items()
                if k != "BOB_TESTS" and not k.startswith(("_", "FIND_PACKAGE_MESSAGE_DETAILS_"))
                and not any(f in v for f in own)}
    return relevant(build) == relevant(other)


class ReproducibleTest(unittest.TestCase):
    COMMIT_TIME = 1600000000
    BUILDER_TIME = 1234567890

    def make_package(self, src, umask=0o077, **env):
        clean = {k: v for k, v in os.environ.items()
                 if k not in ("SOURCE_DATE_EPOCH", "MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
        r = tool(["make", "package"], cwd=src, env=dict(clean, **env),
                 timeout=MAKE_PACKAGE_TIMEOUT, umask=umask)
        self.assertEqual(r.status, 0, (r.stdout + r.stderr).decode()[-4000:])
        debs = [n for n in os.listdir(os.path.join(src, "build")) if n.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        return os.path.join(src, "build", debs[0])

    def package_test_build(self, out):
        """The package of the test build, as make package would make it from
        sources last committed at COMMIT_TIME: the commands are built, so
        only cpack runs."""
        config = os.path.join(harness.BUILD_DIR, "CPackConfig.cmake")
        r = tool(["cpack", "-G", "DEB", "--config", config, "-B", out],
                 env=dict(os.environ, SOURCE_DATE_EPOCH=str(self.COMMIT_TIME)),
                 timeout=PACKAGE_TIMEOUT, umask=0o022)
        self.assertEqual(r.status, 0, (r.stdout + r.stderr).decode()[-4000:])
        debs = [n for n in os.listdir(out) if n.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        return os.path.join(out, debs[0])

    def assertDated(self, deb, when):
        for name, mtime, data in ar_members(deb):
            self.assertEqual(mtime, when, name)
            if name.endswith(".tar.gz"):
                times = {m: t for m, (t, _) in tar_members(data).items()}
                self.assertEqual(times, {m: when for m in times}, name)

    def test_two_builds_at_two_paths_give_the_same_package(self):
        if not shipping_build():
            self.skipTest("the package comes from the build that ships; it is compared there")
        if shutil.which("git") is None:
            self.skipTest("git is needed to give the copies of the sources a last commit")
        with tempfile.TemporaryDirectory(prefix="bob-repro-") as tmp:
            copy = os.path.join(tmp, "a-longer-path", "to", "another-copy")
            copy_sources(copy, self.COMMIT_TIME)
            debs = [self.make_package(copy)]
            # Each build's folders, none of which a binary may name.
            builds = [(os.path.join(copy, "build"), [copy])]
            if configured_alike(harness.BUILD_DIR, builds[0][0]):
                debs.append(self.package_test_build(os.path.join(tmp, "out")))
                builds.append((harness.BUILD_DIR, [ROOT, harness.BUILD_DIR]))
            else:
                short = os.path.join(tmp, "a")
                copy_sources(short, self.COMMIT_TIME)
                debs.append(self.make_package(short, umask=0o022))
                builds.append((os.path.join(short, "build"), [short]))

            first, second = (ar_members(d) for d in debs)
            self.assertEqual([m[0] for m in first],
                             ["debian-binary", "control.tar.gz", "data.tar.gz"])
            self.assertEqual([ar_modes(d) for d in debs], [AR_MODES, AR_MODES])
            self.assertEqual(differences(first, second), [])
            with open(debs[0], "rb") as a, open(debs[1], "rb") as b:
                self.assertEqual(a.read(), b.read())
            self.assertDated(debs[0], self.COMMIT_TIME)

            for build, folders in builds:
                for c in COMMANDS:
                    with self.subTest(build=build, command=c), \
                            open(os.path.join(build, c), "rb") as f:
                        image = f.read()
                        for folder in folders:
                            self.assertNotIn(os.path.abspath(folder).encode(), image)

            deb = self.make_package(copy, SOURCE_DATE_EPOCH=str(self.BUILDER_TIME))
            self.assertDated(deb, self.BUILDER_TIME)


if __name__ == "__main__":
    unittest.main()
