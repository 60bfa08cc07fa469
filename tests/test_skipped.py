"""The skipped cases in the output of a test run.

ctest shows a skipped unit test without its reason and a process suite as
passed whatever its cases did; after the run scripts/skipped.py lists each
skipped case with its reason from ctest's log. Here a real ctest runs a
process suite through suite.py (a case that skips, a subtest that skips, a
class whose set-up skips) and a unit test that writes a skip as GoogleTest
does; the list names each of them once with its reason, and counts them.
suite.py keeps the status of unittest: a failure or an error still fails."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

import harness

ROOT = os.path.dirname(harness.TESTS_DIR)
SUITE = os.path.join(harness.TESTS_DIR, "suite.py")
SKIPPED = os.path.join(ROOT, "scripts", "skipped.py")
TIMEOUT = 60

SAMPLE = """\
import unittest


class SampleTest(unittest.TestCase):
    def test_runs(self):
        pass

    def test_needs_root(self):
        self.skipTest("needs root: to change owners")

    def test_sides(self):
        for side in ("bob", "alice"):
            with self.subTest(side=side):
                if side == "alice":
                    self.skipTest("not on this side")


class SkippedClassTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise unittest.SkipTest("no terminal here")

    def test_never_runs(self):
        pass
"""

FAILING = """\
import unittest


class FailingTest(unittest.TestCase):
    def test_fails(self):
        self.fail("as it should")

    def test_skips(self):
        self.skipTest("as it may")
"""

# What a GoogleTest binary writes for one case that skips, with a reason of
# two lines: a reason line, the skip, and the summary that lists it again.
GTEST_OUTPUT = """\
Running main() from ./googletest/src/gtest_main.cc
Note: Google Test filter = KeysTest.WarnsAboutAnotherUser
[==========] Running 1 test from 1 test suite.
[----------] Global test environment set-up.
[----------] 1 test from KeysTest
[ RUN      ] KeysTest.WarnsAboutAnotherUser
internal/kelv/keys_test.cc:321: Skipped
needs root: the key files must belong
to another user

[  SKIPPED ] KeysTest.WarnsAboutAnotherUser (0 ms)
[----------] 1 test from KeysTest (0 ms total)

[----------] Global test environment tear-down
[==========] 1 test from 1 test suite ran. (0 ms total)
[  PASSED  ] 0 tests.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] KeysTest.WarnsAboutAnotherUser
"""


def cmake_quote(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def run(args, cwd, env=None):
    return subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=TIMEOUT)


class SkippedTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("ctest") is None:
            raise AssertionError("ctest is not installed (make deps installs it)")
        self.tmp = tempfile.TemporaryDirectory(prefix="bob-skipped-")
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_each_skipped_case_is_listed_with_its_reason(self):
        self.write("test_sample.py", SAMPLE)
        gtest = self.write("gtest_output.txt", GTEST_OUTPUT)
        q = cmake_quote
        self.write("CTestTestfile.cmake", textwrap.dedent(f"""\
            add_test(process_sample {q(sys.executable)} {q(SUITE)} test_sample)
            set_tests_properties(process_sample PROPERTIES
                                 ENVIRONMENT {q("PYTHONPATH=" + self.dir)})
            add_test(kelv_test.KeysTest.WarnsAboutAnotherUser cat {q(gtest)})
            set_tests_properties(kelv_test.KeysTest.WarnsAboutAnotherUser PROPERTIES
                                 SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
            """))
        r = run(["ctest"], self.dir)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())

        r = run([sys.executable, SKIPPED, self.dir], ROOT)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        log = os.path.join(self.dir, "Testing", "Temporary", "LastTest.log")
        self.assertEqual(r.stdout.decode(), (
            "skipped: process_sample: test_sample.SampleTest.test_needs_root: "
            "needs root: to change owners\n"
            "skipped: process_sample: test_sample.SampleTest.test_sides (side='alice'): "
            "not on this side\n"
            "skipped: process_sample: setUpClass (test_sample.SkippedClassTest): "
            "no terminal here\n"
            "skipped: kelv_test.KeysTest.WarnsAboutAnotherUser: "
            "needs root: the key files must belong to another user\n"
            f"4 test cases skipped, each with its reason above; the output of every test "
            f"is in {log}\n"))

    def test_no_skip_and_no_log(self):
        self.write("test_sample.py", "import unittest\n\n\nclass T(unittest.TestCase):\n"
                                     "    def test_runs(self):\n        pass\n")
        self.write("CTestTestfile.cmake",
                   f"add_test(process_sample {cmake_quote(sys.executable)} "
                   f"{cmake_quote(SUITE)} test_sample)\n"
                   f"set_tests_properties(process_sample PROPERTIES "
                   f"ENVIRONMENT {cmake_quote('PYTHONPATH=' + self.dir)})\n")
        r = run(["ctest"], self.dir)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        r = run([sys.executable, SKIPPED, self.dir], ROOT)
        log = os.path.join(self.dir, "Testing", "Temporary", "LastTest.log")
        self.assertEqual((r.returncode, r.stdout.decode()),
                         (0, f"0 test cases skipped; the output of every test is in {log}\n"))

        empty = os.path.join(self.dir, "empty")
        os.mkdir(empty)
        r = run([sys.executable, SKIPPED, empty], ROOT)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"cannot read", r.stderr)

    def test_suite_fails_as_unittest_does(self):
        self.write("test_failing.py", FAILING)
        env = dict(os.environ, PYTHONPATH=self.dir)
        r = run([sys.executable, SUITE, "test_failing"], self.dir, env)
        report = r.stderr.decode()
        self.assertEqual(r.returncode, 1, report)
        self.assertIn("\nFAILED (failures=1, skipped=1)\n", report)
        self.assertTrue(report.endswith(
            "\nSKIPPED: test_failing.FailingTest.test_skips: as it may\n"), report)

        # A module that cannot be imported is an error, as under unittest.
        r = run([sys.executable, SUITE, "test_missing"], self.dir, env)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(b"test_missing", r.stderr)


if __name__ == "__main__":
    unittest.main()
