"""A rebuild: the same version packed again, declared by an entry of
CHANGELOG.md. Run as the maintainer runs the tooling and cmake, in a copy of
the files they read, with the entry at the top: the names and versions they
give, the order in which apt and dnf take them, and the entries they
refuse."""

import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from toohot_release import project, tests

VERSION = project.version()
WHY = ("- Rebuilt with glibc 2.36-9+deb12u11, Debian's update of the GNU C Library\n"
       "  that the static executables hold, which fixes CVE-2025-4802.\n")


def rebuild(heading, text=WHY):
    return f"## {heading}\n\n{text}\n"


class Tree:
    """A copy of what the tooling reads, its CHANGELOG.md the tree's with
    entries added above."""

    def __init__(self, folder, above=""):
        self.top = Path(folder)
        self.top.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(project.TOP / "CMakeLists.txt", self.top / "CMakeLists.txt")
        (self.top / "cmake").mkdir()
        for name in ("linux-targets.table", "windows-targets.table"):
            shutil.copyfile(project.TOP / "cmake" / name, self.top / "cmake" / name)
        shutil.copytree(project.TOP / "release" / "toohot_release",
                        self.top / "release" / "toohot_release",
                        ignore=shutil.ignore_patterns("__pycache__"))
        text = (project.TOP / project.CHANGELOG).read_text(encoding="utf-8")
        title, rest = text.split("\n\n", 1)
        (self.top / "CHANGELOG.md").write_text(f"{title}\n\n{above}{rest}", encoding="utf-8")

    def tool(self, *argv):
        """The tooling's command argv, run in the copy: (status, out, err)."""
        done = subprocess.run([*project.PYTHON, "-m", "toohot_release", *argv],
                              cwd=self.top, env={"PYTHONPATH": str(self.top / "release"),
                                                 "PATH": "/usr/bin:/bin"},
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return done.returncode, done.stdout, done.stderr

    def changelogs(self):
        """The command changelogs, as configure runs it, in the copy:
        (status, what it said on standard error, the folder it wrote in)."""
        build = self.top / "build"
        build.mkdir()
        status, out, err = self.tool("changelogs", "--maintainer", "A Maintainer <a@example.org>",
                                     "--out", str(build))
        return status, out + err, build


def vercmp(kind, older, newer):
    """Whether apt's (dpkg's) or dnf's (rpm's) comparison takes newer for
    newer than older."""
    if kind == "deb":
        return subprocess.run(["dpkg", "--compare-versions", newer, "gt", older]).returncode == 0
    said = subprocess.run(["rpm", "--eval", f'%{{lua: print(rpm.vercmp("{newer}", "{older}"))}}'],
                          check=True, stdout=subprocess.PIPE, text=True).stdout
    return said.strip() == "1"


class Names(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)

    def tree(self, above=""):
        shutil.rmtree(self.folder)
        self.folder.mkdir()
        return Tree(self.folder, above)

    def names(self, above):
        tree = self.tree(above)
        status, version, err = tree.tool("command", "version")
        self.assertEqual((status, err), (0, ""))
        listed = [tree.tool("command", "artefacts", target)[1].split()
                  for target in ("x86_64", "windows")]
        return version, listed

    def test_without_a_rebuild_the_names_are_the_version_s(self):
        self.assertEqual(self.names(""), (f"{VERSION}\n", [
            [f"toohot-{VERSION}-Linux-x86_64.tar.gz", f"toohot_{VERSION}_amd64.deb",
             f"toohot-{VERSION}-1.x86_64.rpm"], [f"toohot-{VERSION}-win64.zip"]]))

    def test_a_rebuild_names_every_file_by_its_identity(self):
        self.assertEqual(self.names(rebuild(f"{VERSION}+b1 (2027-01-10)")), (f"{VERSION}+b1\n", [
            [f"toohot-{VERSION}+b1-Linux-x86_64.tar.gz", f"toohot_{VERSION}+b1_amd64.deb",
             f"toohot-{VERSION}-2.x86_64.rpm"], [f"toohot-{VERSION}+b1-win64.zip"]]))
        second = rebuild(f"{VERSION}+b2 (2027-02-01)") + rebuild(f"{VERSION}+b1 (2027-01-10)")
        self.assertEqual(self.names(second)[1][0][1:],
                         [f"toohot_{VERSION}+b2_amd64.deb", f"toohot-{VERSION}-3.x86_64.rpm"])

    def test_apt_and_dnf_take_each_rebuild_for_newer(self):
        tests.needs("dpkg", "rpm")
        entries, packages = "", []
        for number, date in enumerate(("2027-01-10", "2027-02-01"), 1):
            entries = rebuild(f"{VERSION}+b{number} ({date})") + entries
            packages.append(self.names(entries)[1][0])
        plain = self.names("")[1][0]
        for older, newer in zip([plain, *packages], packages):
            deb = [name.split("_")[1] for name in (older[1], newer[1])]
            rpm = [name[len("toohot-"):].rsplit(".", 2)[0] for name in (older[2], newer[2])]
            self.assertTrue(vercmp("deb", *deb), deb)
            self.assertTrue(vercmp("rpm", *rpm), rpm)
            self.assertFalse(vercmp("deb", deb[1], deb[0]), deb)
            self.assertFalse(vercmp("rpm", rpm[1], rpm[0]), rpm)


class Refused(unittest.TestCase):
    """Entries that the tooling refuses, each with what is wrong, before it
    names anything."""

    CASES = {
        "no glibc": (rebuild(f"{VERSION}+b1 (2027-01-10)", "- Rebuilt, fixing CVE-2025-4802.\n"),
                     "must say why"),
        "no CVE": (rebuild(f"{VERSION}+b1 (2027-01-10)",
                           "- Rebuilt with glibc 2.36-9+deb12u11.\n"), "must say why"),
        "a glibc that is no version": (rebuild(f"{VERSION}+b1 (2027-01-10)",
                                               "- Rebuilt with glibc -x, for CVE-2025-4802.\n"),
                                       "must say why"),
        "a CVE that is none": (rebuild(f"{VERSION}+b1 (2027-01-10)",
                                       "- Rebuilt with glibc 2.36-9+deb12u11, for CVE-25-4802.\n"),
                               "must say why"),
        "a rebuild numbered from 0": (rebuild(f"{VERSION}+b0 (2027-01-10)"), "a heading is"),
        "a leading zero": (rebuild(f"{VERSION}+b01 (2027-01-10)"), "a heading is"),
        "a Debian revision": (rebuild(f"{VERSION}-2 (2027-01-10)"), "a heading is"),
        "a date that is not one": (rebuild(f"{VERSION}+b1 (2027-1-10)"), "a heading is"),
        "a word after it": (rebuild(f"{VERSION}+b1 (2027-01-10) $(reboot)"), "a heading is"),
        "a second rebuild without the first": (rebuild(f"{VERSION}+b2 (2027-01-10)"),
                                                f"must follow that of {VERSION}+b1"),
        "a rebuild of another version": (rebuild(f"{VERSION}+b1 (2027-01-10)")
                                         + rebuild("0.9.0 (2026-01-01)"),
                                         f"must follow that of {VERSION}"),
        "a rebuild older than its version": (rebuild(f"{VERSION}+b1 (2026-01-10)"),
                                             "is dated before"),
        "a rebuild of a version project() is not": (rebuild("9.9.9+b1 (2027-01-10)"),
                                                    "the newest entry is of 9.9.9"),
    }

    def test_each_bad_entry_is_refused_with_what_is_wrong(self):
        for case, (above, wrong) in self.CASES.items():
            with self.subTest(case), tempfile.TemporaryDirectory() as folder:
                tree = Tree(folder, above)
                for argv in (("command", "version"), ("command", "artefacts", "x86_64")):
                    status, out, err = tree.tool(*argv)
                    self.assertEqual((status, out), (1, ""), err)
                    self.assertTrue(err.startswith("CHANGELOG.md: "), err)
                    self.assertIn(wrong, err)


def names(build):
    """The set() commands of release.cmake, the values CMake takes."""
    return (build / "release.cmake").read_text(encoding="utf-8")


def names_of(release, rpm_release):
    """release.cmake for release and its RPM release, the manual page dated
    by the version's own entry."""
    return (f'set(TOOHOT_RELEASE "{release}")\nset(TOOHOT_RPM_RELEASE "{rpm_release}")\n'
            f'set(TOOHOT_RELEASE_DATE "{project.rebuilds()[-1].date}")\n')


class Changelogs(unittest.TestCase):
    """The command changelogs, as configure runs it: the Debian changelog
    and the RPM %changelog with the rebuild's entry on top, and the names
    CMake takes."""

    def setUp(self):
        tests.needs("dpkg-parsechangelog")
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)

    def test_the_rebuild_s_entry_says_why_in_both(self):
        status, said, build = Tree(self.folder,
                                   rebuild(f"{VERSION}+b1 (2027-01-10)")).changelogs()
        self.assertEqual((status, said), (0, ""))
        # The man page stays dated by the version's own entry.
        self.assertEqual(names(build), names_of(f"{VERSION}+b1", 2))
        debian = subprocess.run(["dpkg-parsechangelog", "-l", str(build / "changelog"),
                                 "-S", "Version"], check=True, stdout=subprocess.PIPE,
                                text=True).stdout
        self.assertEqual(debian, f"{VERSION}+b1\n")
        text = (build / "changelog").read_text(encoding="utf-8")
        self.assertTrue(text.startswith(
            f"toohot ({VERSION}+b1) unstable; urgency=medium\n\n"
            "  * Rebuilt with glibc 2.36-9+deb12u11, Debian's update of the GNU C Library\n"
            "    that the static executables hold, which fixes CVE-2025-4802.\n\n"
            " -- A Maintainer <a@example.org>  Sun, 10 Jan 2027 00:00:00 +0000\n\n"
            f"toohot ({VERSION}) unstable; urgency=medium\n"), text)
        rpm = (build / "rpm-changelog").read_text(encoding="utf-8")
        self.assertTrue(rpm.startswith(
            f"* Sun Jan 10 2027 A Maintainer <a@example.org> - {VERSION}-2\n{WHY}\n* "), rpm)
        self.assertIn(f"A Maintainer <a@example.org> - {VERSION}-1\n- ", rpm)

    def test_without_a_rebuild_the_names_are_the_version_s(self):
        status, said, build = Tree(self.folder).changelogs()
        self.assertEqual((status, said), (0, ""))
        self.assertEqual(names(build), names_of(VERSION, 1))

    def test_a_heading_of_no_entry_is_refused(self):
        for case in ("+b01 (2027-01-10)", "+b0 (2027-01-10)", "-2 (2027-01-10)",
                     "+b1 (2027-1-10)"):
            with self.subTest(case):
                shutil.rmtree(self.folder)
                self.folder.mkdir()
                status, said, build = Tree(self.folder, rebuild(VERSION + case)).changelogs()
                self.assertEqual(status, 1, said)
                self.assertTrue(said.startswith("CHANGELOG.md: a heading is"), said)
                self.assertEqual(list(build.iterdir()), [])


class Entry(unittest.TestCase):
    """rebuild-entry, which writes the entry that stale prints."""

    def test_each_entry_it_adds_is_the_next_rebuild_and_is_taken(self):
        with tempfile.TemporaryDirectory() as folder:
            tree = Tree(folder)
            before = (tree.top / "CHANGELOG.md").read_text(encoding="utf-8")
            for number in (1, 2):
                said = tree.tool("rebuild-entry", "2.36-9+deb12u11", "CVE-2025-4802",
                                 "CVE-2025-0395")
                self.assertEqual(said, (0, "rebuild-entry: CHANGELOG.md begins with the entry "
                                           f"of {VERSION}+b{number}\n", ""))
            text = (tree.top / "CHANGELOG.md").read_text(encoding="utf-8")
            title, rest = before.split("\n\n", 1)
            top = text.split("\n\n", 3)
            self.assertEqual(top[0], title)
            self.assertRegex(top[1], rf"\A## {re.escape(VERSION)}\+b2 \(\d{{4}}-\d\d-\d\d\)\Z")
            self.assertEqual(top[2], "- Rebuilt with glibc 2.36-9+deb12u11, Debian's update of "
                                     "the GNU C Library\n  that the static executables hold, "
                                     "which fixes CVE-2025-0395 and\n  CVE-2025-4802.")
            self.assertTrue(text.endswith(rest))
            self.assertEqual(tree.tool("command", "version"), (0, f"{VERSION}+b2\n", ""))

    def test_a_glibc_or_cve_of_another_syntax_is_refused_and_nothing_written(self):
        with tempfile.TemporaryDirectory() as folder:
            tree = Tree(folder)
            before = (tree.top / "CHANGELOG.md").read_bytes()
            for argv in (["2.36-9+deb12u11"], ["$(reboot)", "CVE-2025-4802"],
                         ["2.36-9+deb12u11", "CVE-25-4802"], ["--", "CVE-2025-4802"],
                         ["2.36-9+deb12u11", "CVE-2025-4802\n## 9.9.9 (2027-01-01)"]):
                with self.subTest(argv):
                    status, out, err = tree.tool("rebuild-entry", *argv)
                    self.assertEqual((status, out), (2, ""))
                    self.assertTrue(err.startswith("usage: rebuild-entry GLIBC CVE..."), err)
                    self.assertEqual((tree.top / "CHANGELOG.md").read_bytes(), before)
