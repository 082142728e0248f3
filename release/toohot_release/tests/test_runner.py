"""The runner that ctest starts for each test of the tooling: its exit
status is ctest's verdict, 77 a skip that names what the machine lacks."""

import os
import subprocess
import unittest
from unittest import mock

from toohot_release import project, tests

SKIPPED = "skipped: needs toohot-no-such-tool, which this machine lacks\n"
REQUIRED = ("FAILED: TOOHOT_REQUIRE_ALL=1, and this test would be skipped: "
            "needs toohot-no-such-tool, which this machine lacks\n")
# The test, whether every test is required, the exit status and the last
# line printed.
CASES = [
    ("SkippedAsAClass.test_skipped", False, 77, SKIPPED),
    ("SkippedAsAClass.test_skipped", True, 1, REQUIRED),
    ("Outcomes.test_skipped", False, 77, SKIPPED),
    ("Outcomes.test_skipped", True, 1, REQUIRED),
    ("Outcomes.test_passes", True, 0, "OK\n"),
    ("Outcomes.test_fails", False, 1, "FAILED (failures=1)\n"),
    ("Empty", False, 1, "OK\n"),
]


class Runner(unittest.TestCase):
    def test_each_outcome_gets_its_status(self):
        for name, required, status, last in CASES:
            with self.subTest(name=name, required=required):
                environment = {key: value for key, value in os.environ.items()
                               if key != "TOOHOT_REQUIRE_ALL"}
                if required:
                    environment["TOOHOT_REQUIRE_ALL"] = "1"
                environment["PYTHONPATH"] = str(project.TOP / "release")
                done = subprocess.run([*project.PYTHON, "-m", "toohot_release.tests",
                                       f"runner_cases.{name}"], env=environment,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                self.assertEqual(done.returncode, status, done.stdout)
                self.assertTrue(done.stdout.endswith(last), done.stdout)

    def test_the_list_leaves_out_the_runners_own_cases(self):
        done = subprocess.run([*project.PYTHON, "-m", "toohot_release.tests", "--list"],
                              env={**os.environ, "PYTHONPATH": str(project.TOP / "release")},
                              check=True, stdout=subprocess.PIPE, text=True)
        self.assertIn("test_runner.Runner.test_each_outcome_gets_its_status",
                      done.stdout.splitlines())
        self.assertNotIn("runner_cases", done.stdout)


class BuildEnvironment(unittest.TestCase):
    def test_a_packagers_flags_stay_out_of_the_builds_that_tests_run(self):
        """Every variable dpkg-buildflags sets, and its own settings, are
        left out; the rest of the caller's environment is kept."""
        tests.needs("dpkg-buildflags")
        names = subprocess.run(["dpkg-buildflags", "--list"], check=True,
                               stdout=subprocess.PIPE, text=True).stdout.split()
        self.assertIn("CXXFLAGS", names)
        packager = {name: "-fstack-protector-strong" for name in names}
        packager.update(DEB_BUILD_MAINT_OPTIONS="hardening=+all", DEB_CXXFLAGS_MAINT_APPEND="-O3",
                        TOOHOT_KEPT="kept")
        with mock.patch.dict(os.environ, packager):
            environment = tests.build_environment()
        self.assertEqual(sorted(set(packager) & set(environment)), ["TOOHOT_KEPT"])
        self.assertEqual(environment["PATH"], os.environ["PATH"])
