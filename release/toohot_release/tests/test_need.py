"""What the tooling installs of Debian's: a command counts where Debian's
packages put it, whatever the user's path; a user who cannot install is
told what to install, and an apt-get that fails is an expected failure."""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from toohot_release import buildinfo, debian
from toohot_release.errors import ReleaseError


class Need(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        # Debian's folders of commands, here one that the user's path lacks,
        # as a user's path lacks /usr/sbin.
        sbin = Path(work.name) / "sbin"
        sbin.mkdir()
        (sbin / "toohot-gen").write_text("#!/bin/sh\n", encoding="utf-8")
        (sbin / "toohot-gen").chmod(0o755)
        self.ran, self.status = [], 0
        for patch in (mock.patch.object(buildinfo, "DEBIAN_PATH", str(sbin)),
                      mock.patch.dict(os.environ, {"PATH": str(Path(work.name) / "bin")}),
                      mock.patch.object(subprocess, "run", self.run_),
                      mock.patch.object(debian, "_updated", False)):
            patch.start()
            self.addCleanup(patch.stop)

    def run_(self, command, **_options):
        self.ran.append(command)
        return subprocess.CompletedProcess(command, self.status)

    def as_user(self, uid):
        patch = mock.patch.object(os, "geteuid", return_value=uid)
        patch.start()
        self.addCleanup(patch.stop)

    def test_a_command_where_debian_puts_it_is_there(self):
        self.as_user(65534)
        debian.need({"toohot-gen": "locales"})
        self.assertEqual(self.ran, [])

    def test_another_user_is_told_what_to_install(self):
        self.as_user(65534)
        with self.assertRaises(ReleaseError) as raised:
            debian.need({"toohot-gen": "locales", "toohot-missing": "toohot-a toohot-b"})
        self.assertEqual(str(raised.exception),
                         "release: this machine lacks toohot-missing (from toohot-a toohot-b); "
                         "as root, install them with: apt-get install --no-install-recommends "
                         "toohot-a toohot-b")
        self.assertEqual(self.ran, [])

    def test_a_failed_apt_get_is_a_failure_that_says_so(self):
        self.as_user(0)
        self.status = 100
        with self.assertRaises(ReleaseError) as raised:
            debian.need({"toohot-missing": "toohot-a"})
        self.assertEqual(str(raised.exception),
                         "release: apt-get update -q failed (exit status 100)")
        self.assertEqual(self.ran, [["apt-get", "update", "-q"]])

    def test_root_installs_what_is_missing_and_names_what_still_is(self):
        self.as_user(0)
        with self.assertRaises(ReleaseError) as raised:
            debian.need({"toohot-missing": "toohot-a", "toohot-gen": "locales"})
        self.assertEqual(self.ran, [["apt-get", "update", "-q"],
                                    ["apt-get", "install", "-y", "-q", "--no-install-recommends",
                                     "toohot-a"]])
        self.assertEqual(str(raised.exception),
                         "still missing after apt-get install: toohot-missing (from toohot-a)")
