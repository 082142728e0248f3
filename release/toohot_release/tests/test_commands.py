"""The build lines that BUILDING.md gives for other systems without the
presets, which release/run and CI use instead, run as written: in a build
folder of the test's own, and without the tests, which the presets run."""

import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from toohot_release import project

CASES = [
    # The line, the build folder it names, the compiler it needs, and what
    # the built program must be.
    ('cmake -B build-linux-s390x --toolchain "$PWD/cmake/linux.cmake" -DTOOHOT_TARGET=s390x',
     "build-linux-s390x", "s390x-linux-gnu-g++", "toohot", b"\x7fELF"),
    ("cmake -B build-windows --toolchain cmake/mingw-w64-x86_64.cmake && "
     "cmake --build build-windows && ctest --test-dir build-windows",
     "build-windows", "x86_64-w64-mingw32-g++", "toohot.exe", b"MZ"),
]


class OtherSystems(unittest.TestCase):
    def test_the_lines_build_what_they_say(self):
        for line, folder, compiler, program, magic in CASES:
            with self.subTest(folder):
                if not shutil.which(compiler):
                    self.skipTest(f"{compiler} was not found")
                command = project.doc_command("BUILDING.md", line).split(" && ctest ")[0]
                with tempfile.TemporaryDirectory() as work:
                    build = Path(work) / "build"
                    command = command.replace(f"-B {folder}",
                                              f"-B '{build}' -DBUILD_TESTING=OFF")
                    command = command.replace(f" {folder}", f" '{build}'")
                    if " --build " not in command:
                        command += f" && cmake --build '{build}'"
                    done = subprocess.run(command, shell=True, cwd=project.TOP,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    self.assertEqual(done.returncode, 0, done.stdout.decode(errors="replace"))
                    self.assertEqual((build / program).read_bytes()[:len(magic)], magic)
