"""The process tests from a clone in a private folder.

A user may clone into a folder of mode 0700 (what `mktemp -d` makes, or
/root), with a private TMPDIR too (pam_tmpdir gives each user one). Nobody
else can reach the build folder there, yet the tests that run a program as
another user (uid 65534, when they run as root) must pass: they run copies
of the programs staged in a folder of their own. The clone here is the tests
folder and the built commands, copied; it runs the tests that exercise that
other user."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness

# The tests that run a program as uid 65534 when they run as root.
AS_NOBODY = [
    "test_cli.CommandLineTest.test_unreadable_file",
    "test_keygen.KeygenTest.test_folder_that_cannot_be_made",
    "test_keygen.KeygenTest.test_force_keeps_all_old_files_when_one_cannot_be_replaced",
    "test_environment.AnotherUsersKeysTest",
    "test_environment.SecretsInMemoryTest.test_no_core_dumps_and_no_inspection",
]

TIMEOUT = 300


class PrivateCloneTest(unittest.TestCase):
    def test_tests_pass_from_a_clone_in_a_private_folder(self):
        with tempfile.TemporaryDirectory(prefix="bob-clone-") as private:
            os.chmod(private, 0o700)
            clone = os.path.join(private, "bob")
            tests = os.path.join(clone, "tests")
            build = os.path.join(clone, "build")
            shutil.copytree(harness.TESTS_DIR, tests,
                            ignore=shutil.ignore_patterns("__pycache__"))
            os.makedirs(build)
            for name in ("bob", "bob-connect", "bob-keygen"):
                shutil.copy2(harness.binary(name), build)
            tmp = os.path.join(private, "tmp")
            os.mkdir(tmp, 0o700)
            self.assertFalse(harness.reachable_by_others(os.path.join(build, "bob")))

            env = dict(os.environ, BOB_BUILD_DIR=build, TMPDIR=tmp)
            r = subprocess.run([sys.executable, "suite.py", *AS_NOBODY],
                               cwd=tests, env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=TIMEOUT)
            report = r.stderr.decode("utf-8", "replace")
            self.assertEqual(r.returncode, 0, report[-6000:])
            self.assertRegex(report, r"\nOK\b")
            self.assertNotIn("cannot reach", report)
            skipped = re.findall(r"(?m)^SKIPPED: (.+?): (.*)$", report)
            # As root every one of them ran, as the other user.
            if os.geteuid() == 0:
                self.assertEqual(skipped, [], report)
            # Otherwise each that skipped there skips here, with its reason.
            for case, reason in skipped:
                with self.subTest(case=case):
                    self.skipTest(reason)


if __name__ == "__main__":
    unittest.main()
