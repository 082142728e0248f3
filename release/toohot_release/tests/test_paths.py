"""The README's build, run where a file manager would put a second copy of
the sources, and where a shell would take the path for its own syntax."""

import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from toohot_release import project, tests

# CMake itself cannot build under a path with a ;.
ODD = "a (1) [x] & 'it' $HOME été"
BUILD_AND_RUN = ("README.md", "cmake -B build && cmake --build build && build/toohot")


class OddPath(unittest.TestCase):
    def test_the_readme_build_runs_under_any_path(self):
        tests.needs("cmake", "git")
        if not (project.TOP / ".git").exists():
            self.skipTest("the sources' files are listed by git, and this is no checkout")
        command = project.doc_command(*BUILD_AND_RUN)
        with tempfile.TemporaryDirectory() as work:
            top = Path(work) / ODD / "toohot"
            tests.copy_sources(top)
            # No tests: this is about the build, and its own tests would
            # take far longer.
            command = command.replace("cmake -B build", "cmake -B build -DBUILD_TESTING=OFF")
            environment = {key: value for key, value in tests.build_environment().items()
                           if key != "CMAKE_BUILD_PARALLEL_LEVEL"}
            done = subprocess.run(command, shell=True, cwd=top, input=b"120\n",
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  env=environment)
            output = done.stdout.decode(errors="replace")
            self.assertEqual(done.returncode, 0, output)
            self.assertTrue(output.endswith("What is the temperature out?\nIt's too hot!\n"),
                            output[-2000:])
            if shutil.which("dpkg-query"):
                # The record and the notices are made where Debian's package
                # database says what the static toohot holds.
                self.assertTrue((top / "build" / "THIRD-PARTY-NOTICES").is_file(), output[-2000:])
