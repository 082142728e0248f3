"""The third-party notices, made from a saved record, with stand-ins for the
copyright files laid out as Debian lays them out."""

import json
import os
import shutil
import tempfile
import unittest
from pathlib import Path

from toohot_release import notices, tests
from toohot_release.errors import ReleaseError
from toohot_release.tests.test_bom import with_release
from toohot_release.tests.test_record import FIXTURES, fixture_record

STAND_INS = FIXTURES / "notices"
LGPL = Path("/usr/share/common-licenses/LGPL-2.1")


class Notices(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.top = Path(work.name)
        # As in Debian: GCC's runtime packages' folders are links to one.
        self.doc = self.top
        (self.doc / "gcc-12-base").mkdir()
        shutil.copy(STAND_INS / "gcc-copyright", self.doc / "gcc-12-base" / "copyright")
        for package in ("libgcc-12-dev", "libstdc++-12-dev"):
            (self.doc / package).symlink_to("gcc-12-base")
        (self.doc / "libc6-dev").mkdir()
        shutil.copy(STAND_INS / "glibc-copyright", self.doc / "libc6-dev" / "copyright")
        self.licenses = self.top / "common-licenses"
        self.licenses.mkdir()
        shutil.copy(STAND_INS / "LGPL-2.1", self.licenses)

    def record(self, target="x86_64"):
        made = fixture_record(target)
        for part in made["components"]:
            part["copyrights"] = [path.replace("/usr/share/doc", str(self.doc))
                                  for path in part["copyrights"]]
        return made

    def made(self, made):
        return notices.notices(made, "1.0.0", str(self.licenses))

    def test_the_bytes_of_the_notices(self):
        # The folder of the test's copyright files is @DIR@ there.
        made = self.made(self.record()).replace(str(self.top), "@DIR@")
        tests.golden(self, STAND_INS / "expected", made.encode())

    def test_what_each_glibc_says_of_its_security_updates(self):
        made = self.record()
        next(part for part in made["components"] if part["kind"] == "glibc")["origins"] = ["cross"]
        cross = self.made(made)
        self.assertIn("  updates:  none: this glibc is the cross compiler's own, as Debian 12 has "
                      "no\n", cross)
        # A fetched C library's copyright file is read from its root, and
        # named as Debian names it.
        made = self.record()
        root = self.top / "root"
        (root / "usr/share/doc/libc6-dev").mkdir(parents=True)
        (root / "usr/share/doc/libc6-dev/copyright").write_text("The fetched glibc's\n")
        glibc = next(part for part in made["components"] if part["kind"] == "glibc")
        glibc["origins"] = ["fetched"]
        glibc["copyrights"] = ["/usr/share/doc/libc6-dev/copyright"]
        fetched = notices.notices(made, "1.0.0", str(self.licenses), root=str(root))
        self.assertIn("  updates:  Debian gives this glibc security updates, and it is the newest\n",
                      fetched)
        self.assertIn("\n/usr/share/doc/libc6-dev/copyright\n" + "=" * 80 +
                      "\n\nThe fetched glibc's\n", fetched)

    def test_the_debian_release_is_the_records(self):
        made = with_release(self.record(), "13.2")
        next(part for part in made["components"] if part["kind"] == "glibc")["origins"] = ["cross"]
        self.assertIn("  updates:  none: this glibc is the cross compiler's own, as Debian 13 has "
                      "no\n", self.made(made))
        with self.assertRaisesRegex(ReleaseError, "name 0 Debian releases"):
            self.made(with_release(self.record(), ""))

    def test_each_copyright_file_once(self):
        text = self.made(self.record())
        gcc = (STAND_INS / "gcc-copyright").read_text(encoding="utf-8")
        self.assertEqual(text.count(gcc), 1)
        # Named as the first package that has it names it.
        self.assertIn(f"\n{self.doc}/libgcc-12-dev/copyright\n", text)
        self.assertNotIn(f"{self.doc}/libstdc++-12-dev/copyright", text)
        # Two files with the same text are two files.
        (self.doc / "libstdc++-12-dev").unlink()
        shutil.copytree(self.doc / "gcc-12-base", self.doc / "libstdc++-12-dev")
        self.assertEqual(self.made(self.record()).count(gcc), 2)

    def test_the_lgpl_for_glibc_alone(self):
        lgpl = (STAND_INS / "LGPL-2.1").read_text(encoding="utf-8")
        rule = "=" * 80
        text = self.made(self.record())
        self.assertTrue(text.endswith(f"{rule}\n{self.licenses}/LGPL-2.1\n{rule}\n\n{lgpl}\n"))
        self.assertIn("\nCorresponding source and relinking\n", text)
        self.assertIn("            fetches it; the release of toohot 1.0.0 holds\n"
                      "            what Debian's archive still serves of it.\n", text)
        # The written offer of the source, naming whom the build says.
        offered = notices.notices(self.record(), "1.0.0", str(self.licenses),
                                  "Someone <someone@example.org>")
        self.assertIn("\nFor at least three years from this release, the toohot authors give\n"
                      "anyone who asks the complete Debian source of each GNU C Library named\n"
                      "above, for no more than the cost of sending it: ask\n"
                      "Someone <someone@example.org>.\n", offered)
        # Windows: GCC's runtime and MinGW-w64's, no LGPL code.
        (self.doc / "mingw-w64-x86-64-dev").mkdir()
        (self.doc / "mingw-w64-x86-64-dev" / "copyright").write_text("MinGW-w64's\n")
        for package in ("g++-mingw-w64-x86-64-win32", "gcc-mingw-w64-x86-64-win32"):
            (self.doc / package).symlink_to("gcc-12-base")
        windows = self.made(self.record("windows"))
        self.assertNotIn(lgpl, windows)
        self.assertNotIn("Corresponding source", windows)
        self.assertNotIn("still serves", windows)
        self.assertNotIn("For at least three years", windows)
        self.assertTrue(windows.endswith(f"{rule}\n\nMinGW-w64's\n\n"))

    def test_the_machines_lgpl(self):
        if not LGPL.exists():
            self.skipTest(f"{LGPL} is not there")
        text = notices.notices(self.record(), "1.0.0")
        rule = "=" * 80
        self.assertTrue(text.endswith(f"{rule}\n{LGPL}\n{rule}\n\n"
                                      f"{LGPL.read_text(encoding='utf-8')}\n"))

    def test_a_missing_copyright_file_fails_naming_it(self):
        (self.doc / "libc6-dev" / "copyright").unlink()
        with self.assertRaises(ReleaseError) as raised:
            self.made(self.record())
        self.assertEqual(str(raised.exception),
                         f"{self.doc}/libc6-dev/copyright is missing: the notices need it")

    def test_main_writes_the_file(self):
        out = self.top / "THIRD-PARTY-NOTICES"
        record_path = self.top / "components.json"
        with open(record_path, "w", encoding="utf-8") as file:
            json.dump(self.record(), file)
        self.assertEqual(notices.main(["--record", str(record_path), "--out", str(out),
                                       "--version", "1.0.0",
                                       "--common-licenses", str(self.licenses)]), 0)
        self.assertEqual(out.read_bytes(), self.made(self.record()).encode())
        self.assertFalse(os.path.exists(f"{out}.new"))
