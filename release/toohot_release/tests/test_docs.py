"""The docs against the facts they repeat: the platforms table of BUILDING.md
against the table of targets, the table of the release's files against
package-contents.table, and the list of the checks against their
descriptions."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from toohot_release import docs, project
from toohot_release.check import base

TARGETS = {target.name: target for target in (
    project.Target("x86_64", "x86_64", "x86_64-linux-gnu", "x86_64", "amd64", "x86_64", "archive",
                   "ELF64", None, "Advanced Micro Devices X86-64"),
    project.Target("armel", "armv5tel", "arm-linux-gnueabi", "arm", "armel", None, "archive",
                   "ELF32", "soft-float", "ARM"),
    project.Target("m68k", "m68k", "m68k-linux-gnu", "m68k", "m68k", None, "cross", "ELF32", None,
                   "MC68000"),
)}
ARCHIVE, CROSS = docs.GLIBC_WORDS["archive"], docs.GLIBC_WORDS["cross"]
X86_64 = (f"| x86-64 Linux | g++ | natively {ARCHIVE} `Linux-x86_64.tar.gz`, `amd64.deb`, "
          "`x86_64.rpm` |")
ARMEL = (f"| armel Linux | g++-arm-linux-gnueabi | qemu-arm {ARCHIVE} `Linux-armv5tel.tar.gz`, "
         "`armel.deb` |")
M68K = f"| m68k Linux | g++-m68k-linux-gnu | qemu-m68k {CROSS} `Linux-m68k.tar.gz`, `m68k.deb` |"


class PlatformsTable(unittest.TestCase):
    def findings(self, *rows):
        return docs.platform_findings("\n".join(("| target | x |", *rows)), TARGETS, "x86_64")

    def test_each_disagreement_is_named(self):
        cases = [
            ("agrees", (X86_64, ARMEL, M68K), []),
            ("a row missing", (X86_64, M68K), ["3 targets", "no platforms row for armel"]),
            ("an RPM lost", (X86_64.replace(", `x86_64.rpm`", ""), ARMEL, M68K), ["x86_64.rpm"]),
            ("an RPM that is not made", (X86_64, ARMEL.replace("`armel.deb`",
                                                               "`armel.deb`, `armel.rpm`"), M68K),
             ["names an RPM"]),
            ("another emulator", (X86_64, ARMEL.replace("qemu-arm", "qemu-armeb"), M68K),
             ["lacks | qemu-arm |"]),
            ("another compiler", (X86_64, ARMEL.replace("gnueabi |", "gnueabihf |"), M68K),
             ["lacks | g++-arm-linux-gnueabi |"]),
            ("a ports glibc said to be updated", (X86_64, ARMEL, M68K.replace(CROSS, ARCHIVE)),
             [f"lacks {CROSS}"]),
            ("an updated glibc said to be a ports one", (X86_64.replace(ARCHIVE, CROSS), ARMEL,
                                                         M68K),
             [f"lacks {ARCHIVE}"]),
        ]
        for name, rows, wanted in cases:
            with self.subTest(name):
                found = self.findings(*rows)
                self.assertEqual(len(found), len(wanted), found)
                for text, finding in zip(wanted, found):
                    self.assertIn(text, finding)

    def test_the_real_docs_agree(self):
        text = (project.TOP / "BUILDING.md").read_text(encoding="utf-8")
        self.assertEqual(docs.platform_findings(text, project.linux_targets(), os.uname().machine),
                         [])


class ContentsTable(unittest.TestCase):
    """CONTRIBUTING.md's table of the release's files says what each package
    holds; package-contents.table, which release/check checks packages by,
    holds the same lists."""

    def test_each_package_row_lists_the_files_release_check_wants(self):
        text = (project.TOP / "CONTRIBUTING.md").read_text(encoding="utf-8")
        self.assertEqual(docs.contents_findings(text, project.package_contents()), [])

    def test_each_disagreement_is_named(self):
        text = (project.TOP / "CONTRIBUTING.md").read_text(encoding="utf-8")
        contents = project.package_contents()
        cases = [
            ("a file the row lacks", {**contents, "deb": [*contents["deb"], "./usr/bin/other"]},
             text, "toohot_VERSION_ARCH.deb lists"),
            ("a file the table lacks", {**contents, "zip": contents["zip"][1:]}, text,
             "toohot-VERSION-win64.zip lists"),
            ("a row lost", contents, text.replace("| `toohot-VERSION-1.ARCH.rpm` |", "| RPM |"),
             "no row for toohot-VERSION-1.ARCH.rpm"),
        ]
        for name, table, doc, wanted in cases:
            with self.subTest(name):
                found = docs.contents_findings(doc, table)
                self.assertEqual(len(found), 1, found)
                self.assertIn(wanted, found[0])


class ChecksList(unittest.TestCase):
    """CONTRIBUTING.md's list of the checks of release/check: an item a
    check, in the order they run, each beginning with the description that
    stands beside the check's code."""

    def setUp(self):
        self.text = (project.TOP / "CONTRIBUTING.md").read_text(encoding="utf-8")

    def test_the_real_list_agrees(self):
        self.assertEqual(docs.check_findings(self.text, base.CHECKS), [])
        self.assertEqual([id for id, _ in docs.check_items(self.text)], list(base.CHECKS))

    def test_each_disagreement_is_named(self):
        files = base.CHECKS["files"]
        without_files = {id: item for id, item in base.CHECKS.items() if id != "files"}
        swapped = {"sha256sums": base.CHECKS["sha256sums"], "present": base.CHECKS["present"]}
        swapped.update(base.CHECKS)
        reworded = dict(base.CHECKS, files=base.Check(
            "files", files.run, files.start, "Each package holds what it likes."))
        cases = [
            ("a check without its item", base.CHECKS,
             self.text.replace("- `files`: each package", "- files: each package"),
             ["lacks files"]),
            ("an item of no check", without_files, self.text, ["names files"]),
            ("another order", swapped, self.text, ["not in the order they run"]),
            ("a description changed in the code", reworded, self.text,
             ["item of files does not begin with its description: Each package holds what"]),
            ("a description changed in the docs", base.CHECKS,
             self.text.replace("holds exactly the files that", "holds the files that"),
             ["item of files does not begin"]),
        ]
        for name, checks, text, wanted in cases:
            with self.subTest(name):
                found = docs.check_findings(text, checks)
                self.assertEqual(len(found), len(wanted), found)
                for text, finding in zip(wanted, found):
                    self.assertIn(text, finding)

    def test_a_check_without_a_description_of_one_line(self):
        def wrapped(context, started):
            """Each package holds exactly the files that
            package-contents.table gives its kind."""
        for run in (wrapped, lambda context, started: []):
            with self.subTest(run.__name__):
                checks = dict(base.CHECKS, files=base.Check(
                    "files", run, None, (run.__doc__ or "").strip().partition("\n")[0]))
                self.assertEqual(docs.check_findings(self.text, checks), [
                    "the check files has no description of one line (its docstring's first)"])

    def test_the_docs_command_fails_on_drift(self):
        """docs, run as CI runs it, passes the tree, and fails a copy of it
        whose list of the checks says another thing of one, naming it."""
        with tempfile.TemporaryDirectory() as top:
            top = Path(top)
            shutil.copytree(project.TOP / "release" / "toohot_release",
                            top / "release" / "toohot_release",
                            ignore=shutil.ignore_patterns("__pycache__", "fixtures"))
            (top / "cmake").mkdir()
            shutil.copy(project.TABLE, top / "cmake")
            for name in ("BUILDING.md", "CONTRIBUTING.md"):
                shutil.copy(project.TOP / name, top)
            self.assertEqual(self.docs(top), (0, ""))
            (top / "CONTRIBUTING.md").write_text(self.text.replace(
                "toohot.exe` is an x86-64", "toohot.exe` is an ARM64"), encoding="utf-8")
            self.assertEqual(self.docs(top), (1, "CONTRIBUTING.md's item of pe does not begin "
                                                 "with its description: toohot.exe is an x86-64 "
                                                 "Windows executable.\n"))

    @staticmethod
    def docs(top):
        done = subprocess.run(["python3", "-B", "-m", "toohot_release", "docs"], cwd=top,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              env={**os.environ, "PYTHONPATH": str(top / "release")})
        return done.returncode, done.stdout
