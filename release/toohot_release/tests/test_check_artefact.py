"""release/check on what each artefact is beyond the files it names: their
modes, its folders, its documents, its binary's headers; each check proved
by one small artefact broken the way it catches."""

import struct
import subprocess
import tempfile
import unittest
import zipfile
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


# A version resource as windows/toohot.rc.in gives it, of @VERSION@.
RESOURCE = """#include <winver.h>
VS_VERSION_INFO VERSIONINFO
FILEVERSION @FIXED@
PRODUCTVERSION @FIXED@
BEGIN
    BLOCK "StringFileInfo"
    BEGIN
        BLOCK "040904B0"
        BEGIN
            VALUE "FileVersion", "@VERSION@"
            VALUE "ProductVersion", "@VERSION@"
        END
    END
END
"""


def windows_exe(work, fixed, text, calls_user32=False):
    """A toohot.exe whose version resource gives the version fixed in its
    numbers and text in its strings, importing from user32.dll too where
    calls_user32."""
    body = "MessageBeep(0);" if calls_user32 else ""
    (work / "toohot.c").write_text("#include <windows.h>\nint main(void) { " + body +
                                   " return 0; }\n", encoding="utf-8")
    (work / "toohot.rc").write_text(RESOURCE.replace("@FIXED@", fixed.replace(".", ",") + ",0")
                                    .replace("@VERSION@", text), encoding="utf-8")
    subprocess.run(["x86_64-w64-mingw32-windres", work / "toohot.rc", "-O", "coff", "-o",
                    work / "toohot.res"], check=True)
    subprocess.run(["x86_64-w64-mingw32-gcc", "-O1", "-o", work / "toohot.exe",
                    work / "toohot.c", work / "toohot.res",
                    *(["-luser32"] if calls_user32 else [])], check=True)
    return (work / "toohot.exe").read_bytes()


class Exe(ReleaseCase):
    TARGETS = [project.WINDOWS]

    def zipped(self, exe, name):
        dist = self.release(name=name)
        top = project.top_folder(self.windows.zip)
        with zipfile.ZipFile(dist / self.windows.zip, "w") as archive:
            archive.writestr(f"{top}/toohot.exe", exe)
        return dist

    def test_imports_and_version(self):
        """A toohot.exe of this version that imports from KERNEL32.dll and
        msvcrt.dll alone passes; one that imports from user32.dll, or whose
        version resource is of another version, does not."""
        tests.needs("x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-windres")
        version = project.upstream()
        with tempfile.TemporaryDirectory() as work:
            made = {name: windows_exe(Path(work), *recipe) for name, recipe in (
                ("good", (version, version)), ("user32", (version, version, True)),
                ("numbers", ("0.9.1", version)), ("strings", (version, "0.9.1")))}
        checks = {"pe-imports", "pe-version"}
        self.assertEqual(self.found(self.zipped(made["good"], "good"), checks), set())
        for name, id in (("user32", "pe-imports"), ("numbers", "pe-version"),
                         ("strings", "pe-version")):
            with self.subTest(name):
                self.assertEqual(self.found(self.zipped(made[name], name), checks),
                                 {(self.windows.zip, id)})


if __name__ == "__main__":
    unittest.main()
