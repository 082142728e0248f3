"""Where the python3 that CMake finds is a launcher that looks for the
interpreter at every start, as pyenv's shims are, configure asks it once
for the interpreter, and the tests and the tooling that the build runs
start that: the launcher is not started again for each of them."""

import os
import shlex
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from toohot_release import project, tests

# A program's test and a test of the tooling, as ctest runs them.
TESTS = r"^(reply\.zero|tooling\.test_errors\.Dispatcher\.test_an_unknown_command_is_the_list_and_status_2)$"


def launcher(path, log):
    """Writes a python3 at path that notes each start in log, then runs the
    interpreter that runs this test."""
    path.write_text(f"#!/bin/sh\necho started >>{shlex.quote(str(log))}\n"
                    f"exec {shlex.quote(sys.executable)} \"$@\"\n", encoding="utf-8")
    path.chmod(0o755)


class Launcher(unittest.TestCase):
    def test_configure_starts_the_launcher_and_the_tests_do_not(self):
        tests.needs("cmake", "ctest", "git")
        if not (project.TOP / ".git").exists():
            self.skipTest("the sources' files are listed by git, and this is no checkout")
        with tempfile.TemporaryDirectory() as work:
            top, log = Path(work) / "toohot", Path(work) / "starts"
            tests.copy_sources(top)
            (Path(work) / "bin").mkdir()
            launcher(Path(work) / "bin" / "python3", log)
            env = {**tests.build_environment(),
                   "PATH": f"{Path(work) / 'bin'}{os.pathsep}{os.environ['PATH']}"}

            def run(*command):
                done = subprocess.run(command, cwd=top, env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True)
                self.assertEqual(done.returncode, 0, done.stdout[-3000:])
                return done.stdout

            run("cmake", "-B", "build", "-DTOOHOT_TOOLING_TESTS=ON",
                f"-DPython3_EXECUTABLE={Path(work) / 'bin' / 'python3'}")
            configured = log.read_text(encoding="utf-8").count("started\n")
            self.assertGreater(configured, 0)
            run("cmake", "--build", "build")
            out = run("ctest", "--test-dir", "build", "-R", TESTS)
            self.assertIn("100% tests passed, 0 tests failed out of 2", out)
            self.assertEqual(log.read_text(encoding="utf-8").count("started\n"), configured)
