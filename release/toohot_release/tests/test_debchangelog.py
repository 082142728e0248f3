"""The packages' changelogs and the release's names, as configure has the
command changelogs write them: the days of the week of known dates, and
what CMake takes of them."""

import re
import subprocess
import tempfile
import unittest
from pathlib import Path

from toohot_release import project, tests
from toohot_release.tests.test_rebuild import WHY, Tree, rebuild

VERSION = project.version()
MAINTAINER = "A Maintainer <a@example.org>"
# Entries across a year's end, on leap days (2024; 2000, a century that
# 400 divides) and the day after 28 February of a century that is no leap
# year (1900).
DATED = f"""# Changelog

## {VERSION} (2027-01-01)

- A new year's entry, whose item
  goes on for a line.

## 0.9.1 (2026-12-31)

- The old year's last.

## 0.9.0 (2024-02-29)

- A leap day.

## 0.8.0 (2000-02-29)

- A leap day of a century.

## 0.7.0 (1900-03-01)

- No leap day before it.
"""


# The entries' dates in seconds since 1970, as date -d says them.
TIMES = (1798761600, 1798675200, 1709164800, 951782400, -2203891200)


def changelogs(tree):
    """The changelogs that the command writes in tree: (status, error, the
    Debian changelog, the RPM %changelog)."""
    status, said, build = tree.changelogs()
    read = [(build / name).read_text(encoding="utf-8") if (build / name).exists() else None
            for name in ("changelog", "rpm-changelog")]
    return status, said, *read


class Weekdays(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.tree = Tree(folder.name)
        (self.tree.top / "CHANGELOG.md").write_text(DATED, encoding="utf-8")

    def test_each_entry_is_dated_by_its_day_of_the_week(self):
        status, said, debian, rpm = changelogs(self.tree)
        self.assertEqual((status, said), (0, ""))
        self.assertEqual(debian, (
            f"toohot ({VERSION}) unstable; urgency=medium\n\n"
            "  * A new year's entry, whose item\n    goes on for a line.\n\n"
            f" -- {MAINTAINER}  Fri, 01 Jan 2027 00:00:00 +0000\n\n"
            "toohot (0.9.1) unstable; urgency=medium\n\n  * The old year's last.\n\n"
            f" -- {MAINTAINER}  Thu, 31 Dec 2026 00:00:00 +0000\n\n"
            "toohot (0.9.0) unstable; urgency=medium\n\n  * A leap day.\n\n"
            f" -- {MAINTAINER}  Thu, 29 Feb 2024 00:00:00 +0000\n\n"
            "toohot (0.8.0) unstable; urgency=medium\n\n  * A leap day of a century.\n\n"
            f" -- {MAINTAINER}  Tue, 29 Feb 2000 00:00:00 +0000\n\n"
            "toohot (0.7.0) unstable; urgency=medium\n\n  * No leap day before it.\n\n"
            f" -- {MAINTAINER}  Thu, 01 Mar 1900 00:00:00 +0000\n"))
        self.assertEqual(rpm, (
            f"* Fri Jan 01 2027 {MAINTAINER} - {VERSION}-1\n"
            "- A new year's entry, whose item\n  goes on for a line.\n\n"
            f"* Thu Dec 31 2026 {MAINTAINER} - 0.9.1-1\n- The old year's last.\n\n"
            f"* Thu Feb 29 2024 {MAINTAINER} - 0.9.0-1\n- A leap day.\n\n"
            f"* Tue Feb 29 2000 {MAINTAINER} - 0.8.0-1\n- A leap day of a century.\n\n"
            f"* Thu Mar 01 1900 {MAINTAINER} - 0.7.0-1\n- No leap day before it.\n"))

    def test_dpkg_and_rpm_read_them(self):
        tests.needs("dpkg-parsechangelog", "rpmspec")
        _, _, debian, rpm = changelogs(self.tree)
        path = self.tree.top / "changelog"
        path.write_text(debian, encoding="utf-8")
        parsed = subprocess.run(["dpkg-parsechangelog", "-l", str(path), "--format", "rfc822",
                                 "--all"], check=True, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.assertEqual(parsed.stderr, "")
        self.assertEqual(re.findall(r"^Timestamp: (.*)", parsed.stdout, re.M),
                         [str(seconds) for seconds in TIMES])
        # rpm warns of a day of the week that is not the date's, and takes
        # no date before 1970: the entries but the last.
        after_1970 = rpm.rsplit("\n\n* ", 1)[0] + "\n"
        recipe = self.tree.top / "toohot.rpm-recipe"
        recipe.write_text("Name: toohot\nVersion: 1\nRelease: 1\nSummary: s\nLicense: MIT\n\n"
                        f"%description\nd\n\n%changelog\n{after_1970}", encoding="utf-8")
        parsed = subprocess.run(["rpmspec", "-q", "--srpm", "--qf", "[%{CHANGELOGTIME:day}\n]",
                                 str(recipe)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        self.assertEqual((parsed.returncode, parsed.stderr), (0, ""))
        self.assertEqual(parsed.stdout, "Fri Jan 01 2027\nThu Dec 31 2026\nThu Feb 29 2024\n"
                                        "Tue Feb 29 2000\n")


class Configure(unittest.TestCase):
    """CMake's configure of a copy of the sources whose CHANGELOG.md starts
    with a rebuild's entry: the names of the packages, the changelogs and
    the manual page's date are the command's."""

    def setUp(self):
        tests.needs("cmake", "git")
        if not (project.TOP / ".git").exists():
            self.skipTest("the sources' files are listed by git, and this is no checkout")
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.top = Path(folder.name) / "toohot"
        tests.copy_sources(self.top)
        self.build = Path(folder.name) / "build"

    def configure(self, above, *options):
        changelog = self.top / "CHANGELOG.md"
        title, rest = changelog.read_text(encoding="utf-8").split("\n\n", 1)
        changelog.write_text(f"{title}\n\n{above}{rest}", encoding="utf-8")
        done = subprocess.run(["cmake", "-S", str(self.top), "-B", str(self.build),
                               "-DBUILD_TESTING=OFF", f"-DTOOHOT_MAINTAINER={MAINTAINER}",
                               *options], cwd=self.top, env=tests.build_environment(),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return done.returncode, done.stdout

    def cpack_config(self):
        return (self.build / "CPackConfig.cmake").read_text(encoding="utf-8")

    def man_page_date(self):
        first = (self.build / "toohot.1").read_text(encoding="utf-8").splitlines()[0]
        return first.split('"')[1]

    def test_a_rebuild_names_the_packages(self):
        status, said = self.configure(rebuild(f"{VERSION}+b1 (2027-01-10)"))
        self.assertEqual(status, 0, said)
        config = self.cpack_config()
        self.assertIn(f'set(CPACK_PACKAGE_VERSION "{VERSION}+b1")\n', config)
        self.assertIn('set(CPACK_RPM_PACKAGE_RELEASE "2")\n', config)
        self.assertEqual(self.man_page_date(), project.rebuilds()[-1].date)
        debian = (self.build / "changelog").read_text(encoding="utf-8")
        self.assertTrue(debian.startswith(
            f"toohot ({VERSION}+b1) unstable; urgency=medium\n\n  * Rebuilt with glibc "), debian)
        rpm = (self.build / "rpm-changelog").read_text(encoding="utf-8")
        self.assertTrue(rpm.startswith(
            f"* Sun Jan 10 2027 {MAINTAINER} - {VERSION}-2\n{WHY}\n"), rpm)

    def test_a_heading_of_no_entry_fails_the_configure(self):
        status, said = self.configure(rebuild(f"{VERSION}+b01 (2027-01-10)"))
        self.assertNotEqual(status, 0, said)
        self.assertIn("CHANGELOG.md: a heading is", said)

    def test_without_python3_the_release_is_the_version_and_the_page_undated(self):
        status, said = self.configure(rebuild(f"{VERSION}+b1 (2027-01-10)"),
                                      "-DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON")
        self.assertEqual(status, 0, said)
        self.assertIn(f'set(CPACK_PACKAGE_VERSION "{VERSION}")\n', self.cpack_config())
        self.assertEqual(self.man_page_date(), "")
        self.assertFalse((self.build / "changelog").exists())
