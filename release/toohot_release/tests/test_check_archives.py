"""release/check on what each archive holds: each check proved by one small
archive broken the way it catches."""

import struct
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path

from toohot_release import check, project, tests
from toohot_release.tests.artefacts import GCC, GLIBC, Recipe, ReleaseCase


class Archives(ReleaseCase):
    def test_files(self):
        self.assertCatches("files", self.names.deb, self.release(Recipe(deb_extra_file=True)))
        # An archive that cannot be read is a finding too, and no failure of
        # the other checks.
        dist = self.release(name="unreadable")
        (dist / self.names.tarball).write_bytes(b"not gzip\n")
        found = self.found(dist, {"files", "owners", "same-binary", "notices", "boundary"},
                           [project.native_target().name])
        self.assertEqual(found, {(self.names.tarball, "files")})

    def test_owners_by_name_and_by_number(self):
        for owner in (("someone", 1000), ("root", 1000), ("someone", 0)):
            with self.subTest(owner=owner):
                dist = self.release(Recipe(tarball_owner=owner), name=f"owner-{owner[0]}-{owner[1]}")
                self.assertCatches("owners", self.names.tarball, dist)

    def test_elf(self):
        """A static toohot of this machine passes; one that needs shared
        libraries, or of another machine, does not."""
        tests.needs("cc")
        with tempfile.TemporaryDirectory() as work:
            work = Path(work)
            (work / "toohot.c").write_text("int main(void) { return 0; }\n", encoding="utf-8")
            for linkage in ("-static", "-no-pie"):
                subprocess.run(["cc", linkage, "-o", work / linkage, work / "toohot.c"],
                               check=True)
            static = (work / "-static").read_bytes()
            dynamic = (work / "-no-pie").read_bytes()
        # e_machine, at 18: AArch64's, or x86-64's where this machine is
        # AArch64.
        other = struct.pack("<H", 62 if struct.unpack_from("<H", static, 18)[0] == 183 else 183)
        foreign = static[:18] + other + static[20:]
        self.assertEqual(self.found(self.release(Recipe(binary=static), "static"), {"elf"}), set())
        for name, binary in (("dynamic", dynamic), ("foreign", foreign)):
            with self.subTest(name):
                self.assertIn((self.names.tarball, "elf"),
                              self.found(self.release(Recipe(binary=binary), name), {"elf"}))

    def test_pe(self):
        self.assertCatches("pe", self.windows.zip, self.release(Recipe(pe_machine=0x14c)))

    def test_same_binary(self):
        self.assertCatches("same-binary", self.names.deb,
                           self.release(Recipe(deb_binary_extra=b"# another\n")))

    def test_deb_fields(self):
        self.assertCatches("deb-fields", self.names.deb,
                           self.release(Recipe(deb_architecture="all")))

    def test_rpm_fields(self):
        self.need_rpm()
        for name, recipe in (("licence", Recipe(rpm_license="MIT AND LGPL-2.1-or-later")),
                             ("bundled", Recipe(rpm_glibc=None))):
            with self.subTest(name):
                self.assertCatches("rpm-fields", self.names.rpm, self.release(recipe, name))

    def test_rpm_header_names_toohot_the_version_release_and_arch(self):
        """An RPM whose NAME, VERSION, RELEASE or ARCH is not the release's is
        the one finding of rpm-fields, which names that field; the clean RPM
        none."""
        self.need_rpm()
        self.assertEqual(self.found(self.clean, {"rpm-fields"}), set())
        rpm = project.native_target().rpm
        for field, wrong, wanted in (("NAME", "toohut", "toohot"),
                                     ("VERSION", "0.0.1", project.upstream()),
                                     ("RELEASE", "7", project.rpm_release()),
                                     ("ARCH", "noarch", rpm)):
            with self.subTest(field):
                recipe = Recipe(**{f"rpm_{field.lower()}": wrong})
                dist = self.release(recipe, field.lower())
                found = check.run(dist, self.TARGETS, {"rpm-fields"})
                self.assertEqual([(finding.artefact, finding.check, finding.text)
                                  for finding in found],
                                 [(self.names.rpm, "rpm-fields",
                                   f"its {field} is {wrong!r}, not {wanted!r}")])

    def test_built_using_names_the_glibc_of_the_notices(self):
        dist = self.release(Recipe(deb_glibc="2.36-8"))
        self.assertCatches("built-using", self.names.deb, dist)
        self.assertCatches("components-agree", self.names.deb, dist)

    def test_static_built_using_names_glibc_too(self):
        """Static-Built-Using names every source linked in, sorted; Built-Using
        glibc alone."""
        glibc, gcc = f"glibc (= {GLIBC})", f"gcc-12 (= {GCC})"
        for name, recipe in (("gcc-only", Recipe(deb_static_built_using=gcc)),
                             ("unsorted", Recipe(deb_static_built_using=f"{glibc}, {gcc}")),
                             ("gcc-in-built-using", Recipe(deb_built_using=f"{gcc}, {glibc}")),
                             ("other-glibc", Recipe(deb_built_using="glibc (= 2.36-8)"))):
            with self.subTest(name):
                self.assertCatches("built-using", self.names.deb, self.release(recipe, name))

    def test_notices_hold_the_lgpl_text(self):
        dist = self.release(Recipe(lgpl_text=False))
        self.assertCatches("notices", self.names.tarball, dist)

    def test_bill_gives_the_glibc_of_the_notices(self):
        dist = self.release(Recipe(bill_glibc="2.36-8"))
        self.assertCatches("components-agree", project.bill(), dist)

    def test_bundled_gives_the_glibc_of_the_notices(self):
        self.need_rpm()
        self.assertCatches("components-agree", self.names.rpm,
                           self.release(Recipe(rpm_glibc="2.35")))


class Boundary(ReleaseCase):
    TARGETS = [project.native_target().name]

    def test_hot_at_100(self):
        self.assertCatches("boundary", self.names.tarball, self.release(Recipe(hot_at_100=True)))

    def test_windows_under_wine(self):
        """A toohot.exe that answers as toohot does, CR LF and all, passes;
        one that ends its lines with LF alone does not."""
        tests.needs("x86_64-w64-mingw32-gcc", "wine")
        source = ('#include <stdio.h>\n#include <stdlib.h>\nint main(void) {\n'
                  '  char reply[64] = "";\n  puts("What is the temperature out?");\n'
                  '  fgets(reply, sizeof reply, stdin);\n'
                  '  puts(atof(reply) > 100 ? "It\'s too hot!" : '
                  '"It\'s not too hot, let\'s go outside");\n  return 0;\n}\n')
        for mode, wanted in (("text", set()), ("binary", {(self.windows.zip, "boundary")})):
            with self.subTest(mode), tempfile.TemporaryDirectory() as work:
                work = Path(work)
                # Windows writes CR LF for a newline to a stream in text mode.
                text = source if mode == "text" else source.replace(
                    "int main(void) {\n", "int main(void) {\n  _setmode(1, 0x8000);\n").replace(
                    "#include <stdlib.h>", "#include <stdlib.h>\n#include <io.h>")
                (work / "toohot.c").write_text(text, encoding="utf-8")
                subprocess.run(["x86_64-w64-mingw32-gcc", "-O1", "-static", "-o",
                                work / "toohot.exe", work / "toohot.c"], check=True)
                dist = self.release(name=f"windows-{mode}")
                top = project.top_folder(self.windows.zip)
                with zipfile.ZipFile(dist / self.windows.zip, "w") as archive:
                    archive.write(work / "toohot.exe", f"{top}/toohot.exe")
                self.assertEqual(self.found(dist, {"boundary"}, [project.windows().name]), wanted)


if __name__ == "__main__":
    unittest.main()
