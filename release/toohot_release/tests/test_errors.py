"""How a command ends, as a process: an expected failure (ReleaseError)
is its message on standard error and status 1, and anything else a fault
of the tooling, whose traceback shows where."""

import os
import subprocess
import sys
import unittest

from toohot_release import project

# python3 -m toohot_release docs, with the command's work replaced by one
# that raises what the argument names.
PLANTED = """import sys
from toohot_release import __main__, docs, errors
def main(argv):
    raise {"expected": errors.ReleaseError, "fault": KeyError}[sys.argv[1]]("planted")
docs.main = main
sys.exit(__main__.main(["docs"]))
"""


def run(kind):
    return subprocess.run([*project.PYTHON, "-c", PLANTED, kind],
                          env={**os.environ, "PYTHONPATH": str(project.TOP / "release")},
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class Dispatcher(unittest.TestCase):
    def test_an_expected_failure_is_its_message_and_status_1(self):
        done = run("expected")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (1, "", "planted\n"))

    def test_a_fault_of_the_tooling_is_a_traceback(self):
        done = run("fault")
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertTrue(done.stderr.startswith("Traceback (most recent call last):\n"),
                        done.stderr)
        self.assertTrue(done.stderr.endswith("KeyError: 'planted'\n"), done.stderr)

    def test_an_unknown_command_is_the_list_and_status_2(self):
        done = subprocess.run([*project.PYTHON, "-m", "toohot_release", "bogus"],
                              env={**os.environ, "PYTHONPATH": str(project.TOP / "release")},
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual((done.returncode, done.stdout), (2, ""))
        self.assertTrue(done.stderr.startswith("python3 -m toohot_release COMMAND"), done.stderr)
