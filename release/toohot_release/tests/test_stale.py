"""stale on small releases whose .debs name a glibc older than, or as new
as, the one Debian's archive serves now: it asks the archive."""

import contextlib
import datetime
import io
import re
import tempfile
import unittest
from pathlib import Path

from toohot_release import project, stale, tests
from toohot_release.errors import ReleaseError
from toohot_release.tests.artefacts import Recipe, make_release
from toohot_release.tests.test_bom import CHANGELOG
from toohot_release.tests.test_rebuild import Tree
from toohot_release import vex


class Stale(unittest.TestCase):
    def setUp(self):
        tests.needs("dpkg-deb", "apt-get", "dpkg")
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)

    def stale(self, recipe):
        dist = self.folder / "dist (1) [x] é"
        make_release(dist, recipe)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = stale.main([str(dist)])
        return status, out.getvalue()

    def test_an_old_glibc_is_a_rebuild_due_with_the_cves_in_between(self):
        status, said = self.stale(Recipe(deb_glibc="2.36-9+deb12u1"))
        self.assertEqual(status, 1, said)
        self.assertRegex(said, r"glibc 2\.36-9\+deb12u1, and Debian serves 2\.36-9\+deb12u\d+: "
                               r"a rebuild is due; fixed in between: CVE-")
        # The first fix after deb12u1 that Debian's changelog names.
        self.assertIn("CVE-2023-4911", said)
        # Last, the entry of the rebuild, as the tooling takes it in a tree.
        report, entry = said.split("stale: a rebuild is due\n"
                                   "stale: the entry to add at the top of CHANGELOG.md, above "
                                   "the release's:\n")
        newest = re.search(r"Debian serves (\S+):", report).group(1)
        today = datetime.datetime.now(datetime.timezone.utc).date().isoformat()
        self.assertRegex(entry, rf"\A## {re.escape(project.version())}\+b1 \({today}\)\n\n"
                                rf"- Rebuilt with glibc {re.escape(newest)}, Debian's update")
        self.assertIn("CVE-2023-4911, ", entry)
        with tempfile.TemporaryDirectory() as folder:
            tree = Tree(folder, entry + "\n")
            self.assertEqual(tree.tool("command", "version"),
                             (0, f"{project.version()}+b1\n", ""))

    def test_the_newest_glibc_is_current(self):
        status, said = self.stale(Recipe(deb_glibc="2.36-9+deb12u999"))
        self.assertEqual(status, 0, said)
        self.assertIn("): current\n", said)
        self.assertTrue(said.endswith("stale: the release is current\n"))

    def test_the_entry_after_a_rebuild_is_the_next_rebuild(self):
        status, said = self.stale(Recipe(deb_glibc="2.36-9+deb12u1",
                                         deb_version=f"{project.version()}+b1"))
        self.assertEqual(status, 1, said)
        self.assertIn(f"CHANGELOG.md, above the release's:\n## {project.version()}+b2 (", said)

    def test_a_built_using_that_is_no_version_is_refused(self):
        for recipe in (Recipe(deb_built_using="glibc (= $(touch x)), gcc-12 (= 12.2.0-14)"),
                       Recipe(deb_architecture="../amd64"),
                       Recipe(deb_version=f"1:{project.version()}+b1~x"),
                       Recipe(deb_version=f"{project.version()}+b0")):
            with self.subTest(recipe), self.assertRaises(ReleaseError) as refused:
                self.stale(recipe)
            self.assertRegex(str(refused.exception),
                             "no Debian version|no target has|no release of toohot has")

    def test_the_cves_between_stop_at_the_newest_served(self):
        listed = vex.entries(CHANGELOG)
        lines, due = stale.verdicts({"amd64": "2.36-9+deb12u14", "arm64": "2.36-9+deb12u16"},
                                    {"amd64": "2.36-9+deb12u15", "arm64": "2.36-9+deb12u16"},
                                    listed)
        self.assertTrue(due)
        self.assertEqual(lines, [
            "amd64: glibc 2.36-9+deb12u14, and Debian serves 2.36-9+deb12u15: a rebuild is due; "
            "fixed in between: CVE-2026-0861 (2.36-9+deb12u15)",
            "arm64: glibc 2.36-9+deb12u16, the newest Debian serves (2.36-9+deb12u16): current"])
