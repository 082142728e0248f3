"""cpack as BUILDING.md has users run it: every package made, whatever the
generator and build type, and none left behind that fails its check."""

import json
import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

from toohot_release import project, tests

VERSION = project.version()
TARBALL = f"toohot-{VERSION}-Linux-x86_64.tar.gz"
DEB = f"toohot_{VERSION}_amd64.deb"
RPM = f"toohot-{VERSION}-1.x86_64.rpm"
MULTI_CONFIG_LINES = (
    'cmake -B build -G "Ninja Multi-Config"',
    "cmake --build build --config Release",
    "ctest --test-dir build -C Release --output-on-failure",
    "cmake --install build --config Release --prefix /usr/local",
    "cd build && cpack -C Release",
)


class Cpack(unittest.TestCase):
    def setUp(self):
        if os.uname().machine != "x86_64":
            self.skipTest("the package names here are x86_64's")
        tests.needs("cmake", "cpack", "rpmbuild", "dpkg-query", "python3")
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.build = Path(work.name) / "build"

    def run_in(self, folder, *command, reply=""):
        done = subprocess.run(command, cwd=folder, input=reply, env=tests.build_environment(),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return done.returncode, done.stdout

    def configure_and_build(self, *options, config=None):
        status, out = self.run_in(project.TOP, "cmake", "-S", str(project.TOP), "-B",
                                  str(self.build), "-DBUILD_TESTING=OFF", *options)
        self.assertEqual(status, 0, out)
        build = ["cmake", "--build", str(self.build)] + (["--config", config] if config else [])
        status, out = self.run_in(project.TOP, *build)
        self.assertEqual(status, 0, out)

    def packages(self):
        return sorted(path.name for path in self.build.iterdir()
                      if path.name.endswith((".tar.gz", ".deb", ".rpm")))

    def optflags(self):
        return subprocess.run(["rpm", "-qp", "--queryformat", "%{OPTFLAGS}", str(self.build / RPM)],
                              check=True, stdout=subprocess.PIPE, text=True).stdout

    def test_a_build_type_without_flags_gets_its_rpm(self):
        self.configure_and_build("-DCMAKE_BUILD_TYPE=None")
        status, out = self.run_in(self.build, "cpack")
        self.assertEqual(status, 0, out)
        self.assertEqual(self.packages(), sorted([TARBALL, DEB, RPM]))
        self.assertEqual(self.optflags(), "")
        # Built-Using names glibc, for its licence; Static-Built-Using all
        # that is linked in, glibc too, for security updates.
        record = json.loads((self.build / "components.json").read_text(encoding="utf-8"))
        versions = {part["source"]: part["version"] for part in record["components"]}
        self.assertEqual(sorted(versions), ["gcc-12", "glibc"])
        fields = subprocess.run(["dpkg-deb", "--field", str(self.build / DEB), "Built-Using",
                                 "Static-Built-Using"], check=True, stdout=subprocess.PIPE,
                                text=True).stdout
        self.assertEqual(fields, f"Built-Using: glibc (= {versions['glibc']})\n"
                                 f"Static-Built-Using: gcc-12 (= {versions['gcc-12']}), "
                                 f"glibc (= {versions['glibc']})\n")
        # The RPM's licence is that of all it holds, and it says what it
        # bundles, by upstream's versions.
        licence, provides = (subprocess.run(["rpm", "-qp", *query, str(self.build / RPM)],
                                            check=True, stdout=subprocess.PIPE, text=True).stdout
                             for query in (["--queryformat", "%{LICENSE}"], ["--provides"]))
        self.assertEqual(licence, record["licence"])
        self.assertEqual([line for line in provides.splitlines() if line.startswith("bundled(")],
                         [f"bundled(glibc) = {versions['glibc'].split('-')[0]}",
                          f"bundled(libgcc) = {versions['gcc-12'].split('-')[0]}",
                          f"bundled(libstdc++) = {versions['gcc-12'].split('-')[0]}"])

    def test_the_multi_config_lines_of_building_md_make_every_package(self):
        tests.needs("ninja")
        prefix = self.build.parent / "prefix"
        # The lines as BUILDING.md gives them, in a build folder of the
        # test's own and without the tests, which the README's command runs.
        for line in MULTI_CONFIG_LINES:
            command = (project.doc_command("BUILDING.md", line)
                       .replace("-B build", f"-B '{self.build}' -DBUILD_TESTING=OFF")
                       .replace(" build", f" '{self.build}'")
                       .replace("/usr/local", f"'{prefix}'"))
            status, out = self.run_in(project.TOP, "sh", "-c", command)
            self.assertEqual(status, 0, f"{command}\n{out}")
        self.assertEqual(self.packages(), sorted([TARBALL, DEB, RPM]))
        self.assertEqual(self.optflags(), "-O3 -DNDEBUG")
        self.assertTrue((prefix / "bin" / "toohot").is_file())

    def test_a_package_without_its_notices_is_not_left_behind(self):
        self.configure_and_build("-DTOOHOT_NOTICES=OFF")
        for generator in ("TGZ", "DEB"):
            with self.subTest(generator):
                status, out = self.run_in(self.build, "cpack", "-G", generator)
                self.assertNotEqual(status, 0, out)
                self.assertIn("THIRD-PARTY-NOTICES", out)
                self.assertEqual(self.packages(), [], out)

    def test_without_python3_toohot_builds_and_only_cpack_says_what_it_lacks(self):
        self.configure_and_build("-DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON")
        status, out = self.run_in(self.build, "./toohot", reply="120\n")
        self.assertEqual((status, out), (0, "What is the temperature out?\nIt's too hot!\n"))
        status, out = self.run_in(self.build, "cpack", "-G", "TGZ")
        self.assertNotEqual(status, 0, out)
        self.assertIn("python3", out)
        self.assertEqual(self.packages(), [], out)


def cpack_contents(build):
    """The files that cpack's check wants in each package, by generator, as
    the configuration in build gives them to it."""
    text = (build / "CPackConfig.cmake").read_text(encoding="utf-8")
    return {generator: value.split(";") for generator, value in
            re.findall(r'^set\(CPACK_TOOHOT_CONTENTS_(\w+) "([^"]*)"\)$', text, re.M)}


def owned_folders(paths):
    """The paths that are folders of others."""
    return {path for path in paths if any(other.startswith(path + "/") for other in paths)}


class ContentsLists(unittest.TestCase):
    """cpack fails a package that lacks a file of its generator's list
    (NormalizePackages.cmake): those lists are package-contents.table's, for
    a Linux build and a Windows one configured as the release's are."""

    def configure(self, *options):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        build = Path(work.name) / "build"
        done = subprocess.run(["cmake", "-S", str(project.TOP), "-B", str(build),
                               "-DBUILD_TESTING=OFF", *options], env=tests.build_environment(),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(done.returncode, 0, done.stdout)
        return cpack_contents(build)

    def test_linux(self):
        tests.needs("cmake", "dpkg-query", "gzip")
        contents = project.package_contents()
        lists = self.configure()
        self.assertEqual(sorted(lists), ["DEB", "RPM", "TGZ"])
        self.assertEqual(sorted(lists["TGZ"]), sorted(contents["tarball"]))
        self.assertEqual(sorted(f"./usr/{path}" for path in lists["DEB"]), sorted(contents["deb"]))
        # The RPM's own folder is no file that cpack looks for.
        rpm = set(contents["rpm"]) - owned_folders(contents["rpm"])
        self.assertEqual(sorted(f"/usr/{path}" for path in lists["RPM"]), sorted(rpm))

    def test_windows(self):
        tests.needs("cmake", "x86_64-w64-mingw32-g++")
        lists = self.configure("--toolchain", str(project.TOP / "cmake" / "mingw-w64-x86_64.cmake"))
        self.assertEqual(sorted(lists), ["ZIP"])
        self.assertEqual(sorted(lists["ZIP"]), sorted(project.package_contents()["zip"]))
