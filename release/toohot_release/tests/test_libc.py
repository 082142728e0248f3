"""The line of configure that says which glibc a build takes, as the
command libc prints it: for a fetched root, from its packages.json; for the
compiler's own, from dpkg's answers (saved ones, of a native and of a cross
C library, and this machine's)."""

import json
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

from toohot_release import project, tests

FIXTURES = Path(__file__).parent / "fixtures"


class Libc(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.top = Path(work.name)
        self.bin = self.top / "bin"
        self.bin.mkdir()

    def libc(self, *argv, path=None):
        """The command libc's (status, standard output, standard error),
        with path for PATH: by default the folder of the fake dpkg's."""
        done = subprocess.run([*project.PYTHON, "-m", "toohot_release", "libc", *argv],
                              env={"PYTHONPATH": str(project.TOP / "release"),
                                   "PATH": path or f"{self.bin}:/usr/bin:/bin"},
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return done.returncode, done.stdout, done.stderr

    def saved_dpkg(self, target):
        """dpkg and dpkg-query that answer as they did for the saved map of
        target."""
        for tool, answer in (("dpkg", "dpkg-S"), ("dpkg-query", "dpkg-query")):
            script = self.bin / tool
            script.write_text(f"#!/bin/sh\ncat '{FIXTURES}/{target}.{answer}'\n",
                              encoding="utf-8")
            script.chmod(0o755)

    def test_a_fetched_root_s_glibc_is_its_libc6_dev_s(self):
        root = self.top / "root"
        root.mkdir()
        (root / "packages.json").write_text(json.dumps({"packages": [
            # Another version than libc6-dev's: only the latter's counts.
            {"package": "libc6", "version": "2.36-9+deb12u14", "architecture": "armhf"},
            {"package": "libc6-dev", "version": "2.36-9+deb12u15", "architecture": "arm64"},
            {"package": "linux-libc-dev", "version": "6.1.158-1", "architecture": "arm64"},
        ]}), encoding="utf-8")
        libc = f"{root}/usr/lib/aarch64-linux-gnu/libc.a"
        self.assertEqual(self.libc(libc, "--sysroot", str(root)), (
            0, f"{libc}, glibc 2.36-9+deb12u15 of libc6-dev:arm64 from Debian's archive\n", ""))

    def test_a_root_without_packages_json_is_told_by_its_path(self):
        libc = f"{self.top}/usr/lib/libc.a"
        self.assertEqual(self.libc(libc, "--sysroot", str(self.top)), (0, f"{libc}\n", ""))

    def test_the_machine_s_glibc_is_its_package_s(self):
        self.saved_dpkg("x86_64")
        libc = "/usr/lib/x86_64-linux-gnu/libc.a"
        self.assertEqual(self.libc(libc),
                         (0, f"{libc}, glibc 2.36-9+deb12u14 of libc6-dev:amd64\n", ""))

    def test_a_cross_package_s_glibc_is_the_one_its_built_using_names(self):
        self.saved_dpkg("aarch64")
        libc = "/usr/aarch64-linux-gnu/lib/libc.a"
        self.assertEqual(self.libc(libc),
                         (0, f"{libc}, glibc 2.36-8 of libc6-dev-arm64-cross\n", ""))

    def test_a_libc_that_no_package_owns_or_no_dpkg_is_told_by_its_path(self):
        self.saved_dpkg("x86_64")
        libc = "/opt/libc.a"
        self.assertEqual(self.libc(libc), (0, f"{libc}\n", ""))
        libc = "/usr/lib/x86_64-linux-gnu/libc.a"
        self.assertEqual(self.libc(libc, path=str(self.top / "nothing")), (0, f"{libc}\n", ""))

    def test_this_machine_s_own(self):
        tests.needs("c++", "dpkg", "dpkg-query")
        named = subprocess.run(["c++", "-print-file-name=libc.a"], check=True,
                               stdout=subprocess.PIPE, text=True).stdout.strip()
        libc = os.path.realpath(named)
        owner = subprocess.run(["dpkg-query", "-S", libc], stdout=subprocess.PIPE, text=True)
        if owner.returncode != 0:
            self.skipTest(f"no package owns {libc} here")
        package = owner.stdout.split(": ")[0]
        version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout
        self.assertEqual(self.libc(libc, path=os.environ["PATH"]),
                         (0, f"{libc}, glibc {version} of {package}\n", ""))
