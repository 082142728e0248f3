"""The tooling run by a user who has only a number, no name in the user
database, as a container may run it: its apt works, and release/verify
tells how it would make its root, or why it cannot, naming the user by
that number."""

import os
import pwd
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from toohot_release import buildinfo, project

# As the user, in a folder of its own: apt-get check with the tooling's own
# apt, then verify's choice of how to make its root.
AS_THE_USER = """import sys
from toohot_release import apt, download, verify
output, worked = apt.Apt(sys.argv[1]).run("check")
print("apt worked" if worked else output)
try:
    print("root mode", verify.root_mode())
except download.Refused as refused:
    print("refused:", refused)
"""


def nameless_uid():
    """A user id that the user database does not name."""
    for uid in range(4242, 4342):
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
    return None


class Nameless(unittest.TestCase):
    def test_apt_and_verify_take_a_user_with_only_a_number(self):
        uid = nameless_uid()
        if os.geteuid() != 0 or not shutil.which("setpriv") or uid is None or \
                not shutil.which("python3", path=buildinfo.DEBIAN_PATH):
            self.skipTest("needs root and setpriv, to run as a user with no name")
        # The user may read neither the checkout nor this interpreter: it
        # runs a copy of the tooling with Debian's python3.
        python = shutil.which("python3", path=buildinfo.DEBIAN_PATH)
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree(project.TOP / "release" / "toohot_release",
                            Path(work) / "tooling" / "toohot_release")
            for path in [Path(work), *Path(work).rglob("*")]:
                os.chown(path, uid, uid)
            done = subprocess.run(
                ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                 python, "-B", "-S", "-c", AS_THE_USER, str(Path(work) / "apt")],
                env={**os.environ, "PYTHONPATH": str(Path(work) / "tooling"), "HOME": work},
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(done.returncode, 0, done.stdout)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0], "apt worked", done.stdout)
        self.assertRegex(lines[1], rf"^(root mode unshare|refused: {uid} is not root, )",
                         done.stdout)
