"""Runs the process test modules named on the command line as
`python3 -m unittest -v` does, then writes one line for each case that
skipped:

    SKIPPED: test_module.Class.test_case: the reason

ctest calls a suite that passed "Passed" however many of its cases skipped;
these lines are what scripts/skipped.py lists and counts after the run."""

import sys
import unittest


def main():
    program = unittest.main(module=None, argv=[sys.argv[0], "-v", *sys.argv[1:]], exit=False)
    result = program.result
    for case, reason in result.skipped:
        print(f"SKIPPED: {case.id()}: {reason}", file=sys.stderr)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
