"""The build lines that BUILDING.md gives for other systems without the
presets, which release/run and CI use instead, run as written: in a build
folder of the test's own, and without the tests, which the presets run."""

import re
import subprocess
import tempfile
import unittest
from pathlib import Path

from toohot_release import project, tests

# How each line starts in BUILDING.md, the compiler that it needs, and the
# start of the program it builds.
LINES = [
    ('cmake -B build-linux-', None, "toohot", b"\x7fELF"),
    ("cmake -B build-windows --toolchain ", "x86_64-w64-mingw32-g++", "toohot.exe", b"MZ"),
]


def building_line(start):
    text = (project.TOP / "BUILDING.md").read_text(encoding="utf-8")
    return next(line for line in text.splitlines() if line.startswith(start))


class OtherSystems(unittest.TestCase):
    def test_the_lines_build_what_they_say(self):
        for start, compiler, program, magic in LINES:
            line = building_line(start)
            folder = line.split()[2]
            with self.subTest(folder):
                target = re.search(r"-DTOOHOT_TARGET=(\S+)", line)
                if target:
                    compiler = project.linux_targets()[target.group(1)].triplet + "-g++"
                tests.needs(compiler)
                command = line.split(" && ctest ")[0]
                with tempfile.TemporaryDirectory() as work:
                    build = Path(work) / "build"
                    command = command.replace(f"-B {folder}",
                                              f"-B '{build}' -DBUILD_TESTING=OFF")
                    command = command.replace(f" {folder}", f" '{build}'")
                    if " --build " not in command:
                        command += f" && cmake --build '{build}'"
                    done = subprocess.run(command, shell=True, cwd=project.TOP,
                                          env=tests.build_environment(),
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    self.assertEqual(done.returncode, 0, done.stdout.decode(errors="replace"))
                    self.assertEqual((build / program).read_bytes()[:len(magic)], magic)
