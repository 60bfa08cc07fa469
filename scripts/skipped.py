#!/usr/bin/env python3
"""Lists every test case that the last ctest run in a build folder skipped,
each with its reason, and counts them.

ctest shows a skipped unit test as "Skipped" without its reason, and a
process suite as "Passed" however many of its cases skipped. The reasons
are in the output of each test, which ctest keeps in
Testing/Temporary/LastTest.log. A unit test writes a skip as GoogleTest
does:

    path/to/x_test.cc:42: Skipped
    the reason, on one line or more

    [  SKIPPED ] Suite.Case (0 ms)

and a process suite (tests/suite.py) writes a line for each skipped case:

    SKIPPED: test_module.Class.test_case: the reason

Usage: skipped.py BUILD_FOLDER. The status is 0 unless the log cannot be
read."""

import os
import re
import sys

LOG = os.path.join("Testing", "Temporary", "LastTest.log")

TEST_START = re.compile(r"^\d+/\d+ Test: (.*)$")
OUTPUT_END = "<end of output>"
GTEST_REASON = re.compile(r"^.*:\d+: Skipped$")
GTEST_SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+) \(\d+ ms\)$")
SUITE_SKIPPED = re.compile(r"^SKIPPED: (.*)$")


def skips(log):
    """The skipped cases in the text of a LastTest.log, as (test, reason)
    in the order of the log."""
    out = []
    test = None  # the ctest test whose output is being read
    reason = None  # the lines of a GoogleTest reason so far
    for line in log.splitlines():
        if test is None:
            m = TEST_START.match(line)
            if m:
                test, reason = m.group(1), None
            continue
        if line == OUTPUT_END:
            test = None
            continue
        if GTEST_REASON.match(line):
            reason = []
            continue
        m = GTEST_SKIPPED.match(line)
        if m:
            case = m.group(1)
            name = test if test.endswith("." + case) else f"{test}: {case}"
            out.append((name, " ".join(reason or [])))
            reason = None
            continue
        if reason is not None:
            if line.strip():
                reason.append(line.strip())
            continue
        m = SUITE_SKIPPED.match(line)
        if m:
            out.append((test, m.group(1)))
    return out


def main():
    if len(sys.argv) != 2:
        print("usage: skipped.py BUILD_FOLDER", file=sys.stderr)
        return 2
    path = os.path.join(sys.argv[1], LOG)
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            found = skips(f.read())
    except OSError as e:
        print(f"skipped.py: cannot read {path}: {e.strerror}", file=sys.stderr)
        return 1
    for name, reason in found:
        print(f"skipped: {name}: {reason or '(no reason given)'}")
    n = len(found)
    print(f"{n} test case{'' if n == 1 else 's'} skipped"
          f"{', each with its reason above' if n else ''}; the output of every test is in {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
