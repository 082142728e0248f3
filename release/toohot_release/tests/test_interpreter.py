"""Where the python3 that CMake finds is a launcher that looks for the
interpreter at every start, as pyenv's shims are, configure asks it once
for the interpreter, and the tests and the tooling that the build runs
start that: the launcher is not started again for each of them. And none
of the interpreters that the project starts reads the site-packages."""

import functools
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


class InACopy(unittest.TestCase):
    """Tests in a copy of the sources, in work/toohot, with a folder
    work/bin of their own to put first on PATH."""

    def copy(self, work):
        tests.needs("cmake", "ctest", "git")
        if not (project.TOP / ".git").exists():
            self.skipTest("the sources' files are listed by git, and this is no checkout")
        top = Path(work) / "toohot"
        tests.copy_sources(top)
        (Path(work) / "bin").mkdir()
        return top

    def run_in(self, top, env, *command, statuses=(0,)):
        """command's output, run in top; it fails the test unless its
        status is one of statuses."""
        done = subprocess.run(command, cwd=top, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        self.assertIn(done.returncode, statuses, done.stdout[-3000:])
        return done.stdout


class Launcher(InACopy):
    def test_configure_starts_the_launcher_and_the_tests_do_not(self):
        with tempfile.TemporaryDirectory() as work:
            top, log = self.copy(work), Path(work) / "starts"
            launcher(Path(work) / "bin" / "python3", log)
            env = {**tests.build_environment(),
                   "PATH": f"{Path(work) / 'bin'}{os.pathsep}{os.environ['PATH']}"}
            run = functools.partial(self.run_in, top, env)
            run("cmake", "-B", "build", "-DTOOHOT_TOOLING_TESTS=ON",
                f"-DPython3_EXECUTABLE={Path(work) / 'bin' / 'python3'}")
            configured = log.read_text(encoding="utf-8").count("started\n")
            self.assertGreater(configured, 0)
            run("cmake", "--build", "build")
            out = run("ctest", "--test-dir", "build", "-R", TESTS)
            self.assertIn("100% tests passed, 0 tests failed out of 2", out)
            self.assertEqual(log.read_text(encoding="utf-8").count("started\n"), configured)


class SitePackages(InACopy):
    """A .pth file in the site-packages runs code at every start of Python
    that reads them: here one that notes it ran, in the user's own."""

    def test_no_start_of_python_by_the_project_reads_them(self):
        with tempfile.TemporaryDirectory() as work:
            top, log = self.copy(work), Path(work) / "site-ran"
            (Path(work) / "bin" / "python3").symlink_to(sys.executable)
            env = {**tests.build_environment(), "HOME": str(Path(work) / "home"),
                   "PATH": f"{Path(work) / 'bin'}{os.pathsep}{os.environ['PATH']}",
                   "PYTHONPATH": str(top / "release")}
            env.pop("PYTHONNOUSERSITE", None)
            run = functools.partial(self.run_in, top, env)

            site = Path(run(sys.executable, "-c", "import site; print(site.getusersitepackages())")
                        .strip())
            site.mkdir(parents=True)
            (site / "noted.pth").write_text(
                f"import os; open({str(log)!r}, 'a', encoding='utf-8').write('ran\\n')\n",
                encoding="utf-8")
            run(sys.executable, "-c", "pass")
            self.assertTrue(log.exists(), "the .pth file did not run where site is read")
            run("cmake", "-B", "build", "-DTOOHOT_TOOLING_TESTS=ON",
                f"-DPython3_EXECUTABLE={sys.executable}")
            # CMake's find_package(Python3) asks the interpreter of itself as
            # it will; what the project starts comes after.
            log.unlink()
            run("cmake", "--build", "build")
            out = run("ctest", "--test-dir", "build", "-R", TESTS)
            self.assertIn("100% tests passed, 0 tests failed out of 2", out)
            run("cpack", "-G", "TGZ", "--config", "build/CPackConfig.cmake", "-B",
                str(Path(work) / "packed"))
            for launcher in ("run", "check", "verify"):
                self.assertIn("usage:", run(f"release/{launcher}", "--help", statuses=(0, 2)))
            run(*project.PYTHON, "-c", "import subprocess, sys; from toohot_release import project; "
                "sys.exit(subprocess.run([*project.PYTHON, '-c', 'pass']).returncode)")
            self.assertFalse(log.exists(), "a start of Python read the site-packages")
