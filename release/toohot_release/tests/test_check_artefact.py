"""release/check on what each artefact is beyond the files it names: their
modes, its folders, its documents, its binary's headers; each check proved
by one small artefact broken the way it catches."""

import struct
import subprocess
import tempfile
import unittest
from pathlib import Path

from toohot_release import project, tests
from toohot_release.tests.artefacts import Recipe, ReleaseCase


class Modes(ReleaseCase):
    def kinds(self):
        """Each kind of archive of the small release, with its name."""
        kinds = [("tarball", self.names.tarball), ("deb", self.names.deb),
                 ("zip", self.windows.zip)]
        if self.names.rpm and (self.clean / self.names.rpm).exists():
            kinds.append(("rpm", self.names.rpm))
        return kinds

    def test_toohot_runs_and_nothing_else(self):
        """toohot 644 and the README 755, modes the owners check lets by."""
        for kind, name in self.kinds():
            with self.subTest(kind):
                dist = self.release(Recipe(swapped_modes=kind), f"modes-{kind}")
                self.assertCatches("modes", name, dist)
                self.assertNotIn((name, "owners"), self.found(dist, {"owners"}))

    def test_no_empty_folder(self):
        for kind, name in self.kinds():
            with self.subTest(kind):
                dist = self.release(Recipe(empty_folder=kind), f"empty-{kind}")
                self.assertCatches("empty-folders", name, dist)


def compiled(work, *flags):
    """The bytes of a C program that does nothing, linked statically with
    flags."""
    (work / "toohot.c").write_text("int main(void) { return 0; }\n", encoding="utf-8")
    subprocess.run(["cc", "-static", *flags, "-o", work / "toohot", work / "toohot.c"], check=True)
    return (work / "toohot").read_bytes()


def with_interp(binary):
    """An ELF64 binary whose first PT_NOTE header is made PT_INTERP."""
    phoff, = struct.unpack_from("<Q", binary, 0x20)
    entry_size, count = struct.unpack_from("<HH", binary, 0x36)
    for at in range(phoff, phoff + entry_size * count, entry_size):
        if struct.unpack_from("<I", binary, at)[0] == 4:
            return binary[:at] + struct.pack("<I", 3) + binary[at + 4:]
    raise AssertionError("the binary has no PT_NOTE")


class Elf(ReleaseCase):
    TARGETS = [project.native_target().name]

    def test_interp_and_symbols(self):
        """A static, stripped toohot passes; one with symbols, or with a
        program interpreter, does not."""
        tests.needs("cc")
        with tempfile.TemporaryDirectory() as work:
            stripped = compiled(Path(work), "-s")
            unstripped = compiled(Path(work), "-g")
        checks = {"elf-interp", "elf-stripped"}
        self.assertEqual(self.found(self.release(Recipe(binary=stripped), "stripped"), checks),
                         set())
        for name, binary, id in (("unstripped", unstripped, "elf-stripped"),
                                 ("interp", with_interp(stripped), "elf-interp")):
            with self.subTest(name):
                dist = self.release(Recipe(binary=binary), name)
                self.assertEqual(self.found(dist, checks), {(self.names.tarball, id)})


if __name__ == "__main__":
    unittest.main()
