"""Runs one test of the release tooling, as ctest does.

usage: python3 -m toohot_release.tests --list
       python3 -m toohot_release.tests MODULE.CLASS.METHOD

--list names every test. Exit status 0 is a pass, 77 a skip (the test needs
a tool this machine lacks, and says which), anything else a failure; with
TOOHOT_REQUIRE_ALL=1 in the environment a skip is a failure too.
"""

import io
import os
import pkgutil
import sys
import unittest

from toohot_release import tests

SKIP = 77


def every_test(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from every_test(item)
        else:
            yield item


def main(argv):
    loader = unittest.TestLoader()
    if argv == ["--list"]:
        for module in sorted(info.name for info in pkgutil.iter_modules(tests.__path__)):
            if module.startswith("test_"):
                suite = loader.loadTestsFromName(f"toohot_release.tests.{module}")
                for test in every_test(suite):
                    print(test.id().removeprefix("toohot_release.tests."))
        return 0
    if len(argv) != 1 or argv[0].startswith("-"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    suite = loader.loadTestsFromName(f"toohot_release.tests.{argv[0]}")
    out = io.StringIO()
    result = unittest.TextTestRunner(stream=out, verbosity=2).run(suite)
    print(out.getvalue(), end="")
    if not result.wasSuccessful():
        return 1
    # A skip in setUpClass runs no test, and is a skip all the same.
    if result.skipped:
        reasons = "; ".join(reason for _, reason in result.skipped)
        if os.environ.get("TOOHOT_REQUIRE_ALL") == "1":
            print(f"FAILED: TOOHOT_REQUIRE_ALL=1, and this test would be skipped: {reasons}")
            return 1
        print(f"skipped: {reasons}")
        return SKIP
    return 0 if result.testsRun else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
