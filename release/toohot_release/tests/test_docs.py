"""The docs against the facts they repeat: the platforms table of BUILDING.md
against the table of targets, and the table of the release's files against
release/check."""

import os
import re
import unittest

from toohot_release import docs, project
from toohot_release.check import contents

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
    holds; release/check holds the same lists, which it checks packages by."""

    def test_each_package_row_lists_the_files_release_check_wants(self):
        rows = {}
        text = (project.TOP / "CONTRIBUTING.md").read_text(encoding="utf-8")
        for line in text.splitlines():
            cells = line.split(" | ")
            if line.startswith("| `toohot") and len(cells) == 2:
                rows[cells[0].strip("| `")] = re.findall(r"`([^`]+)`", cells[1])
        wanted = {
            "toohot-VERSION-Linux-PROCESSOR.tar.gz": contents.TARBALL_FILES,
            "toohot_VERSION_ARCH.deb": contents.DEB_FILES,
            "toohot-VERSION-1.ARCH.rpm": contents.RPM_FILES,
            "toohot-VERSION-win64.zip": contents.ZIP_FILES,
        }
        for name, files in wanted.items():
            with self.subTest(name):
                listed = rows[name]
                if name.endswith(".rpm"):
                    listed = [item for item in listed if item.startswith("/")]
                self.assertEqual(sorted(listed), sorted(files))
