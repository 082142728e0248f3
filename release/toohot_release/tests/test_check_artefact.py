"""release/check on what each artefact is beyond the files it names: their
modes, its folders, its documents, its binary's headers; each check proved
by one small artefact broken the way it catches."""

import io
import re
import struct
import subprocess
import tarfile
import tempfile
import unittest
import zipfile
from pathlib import Path

from toohot_release import buildinfo, project, tests
from toohot_release.tests.artefacts import LICENCE, Recipe, ReleaseCase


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
    TARGETS = [project.windows().name]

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


class Documents(ReleaseCase):
    def test_each_document_the_same_in_every_package(self):
        changed = [("deb", "README.md"), ("deb", "THIRD-PARTY-NOTICES"), ("deb", "toohot.1"),
                   ("deb", "copyright"), ("zip", "LICENSE"), ("zip", "README.md")]
        if self.names.rpm and (self.clean / self.names.rpm).exists():
            changed += [("rpm", "LICENSE"), ("rpm", "toohot.1"), ("rpm", "THIRD-PARTY-NOTICES")]
        names = {"deb": self.names.deb, "rpm": self.names.rpm, "zip": self.windows.zip}
        for kind, document in changed:
            with self.subTest(kind=kind, document=document):
                dist = self.release(Recipe(changed_document=(kind, document)),
                                    f"{kind}-{document}")
                self.assertCatches("documents", names[kind], dist)

    def with_source(self, readme):
        """A copy of the clean release with a source tarball whose licence
        is the packages' and whose README is readme."""
        dist = self.release(name="source")
        source_tarball(dist, {"LICENSE": LICENCE, "README.md": readme})
        return dist

    def test_licence_and_readme_those_of_the_source(self):
        self.assertEqual(self.found(self.with_source(b"# toohot\n"), {"documents"}), set())
        found = self.found(self.with_source(b"# toohot, another\n"), {"documents"})
        self.assertIn((self.names.tarball, "documents"), found)
        self.assertIn((self.windows.zip, "documents"), found)


def source_tarball(dist, files):
    """Writes a source tarball into dist of files, by path."""
    name = project.source_tarball()
    with tarfile.open(dist / name, "w:gz") as tar:
        for path, data in files.items():
            info = tarfile.TarInfo(f"{project.top_folder(name)}/{path}")
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))


class BuildRecord(ReleaseCase):
    CHECKS = {"buildinfo-commit", "buildinfo-sums", "buildinfo-closure"}

    def with_record(self, name, old, new):
        """A copy of the clean release whose build record has the first
        match of the pattern old replaced with new."""
        dist = self.release(name=name)
        path = dist / buildinfo.name()
        text = path.read_text(encoding="utf-8")
        self.assertRegex(text, old)
        path.write_text(re.sub(old, new, text, count=1), encoding="utf-8")
        return dist

    def test_commit_of_the_source_tarball(self):
        dist = self.release(name="same-commit")
        source_tarball(dist, {"cmake/source-commit": b"0" * 40 + b"\n"})
        self.assertEqual(self.found(dist, self.CHECKS), set())
        dist = self.release(name="other-commit")
        source_tarball(dist, {"cmake/source-commit": b"1" * 40 + b"\n"})
        self.assertEqual(self.found(dist, self.CHECKS), {(buildinfo.name(), "buildinfo-commit")})

    def test_each_checksum_line_is_its_file(self):
        deb = re.escape(self.names.deb)
        for name, old, new, wanted in (
                ("md5", rf"(?m)^ [0-9a-f]{{32}}( \d+ {deb})$", " " + "0" * 32 + r"\1",
                 self.names.deb),
                ("size", rf"(?m)^ ([0-9a-f]{{64}}) \d+( {deb})$", r" \1 1\2", self.names.deb),
                ("no-md5", rf"(?m)^ [0-9a-f]{{32}} \d+ {deb}\n", "", buildinfo.name())):
            with self.subTest(name):
                self.assertEqual(self.found(self.with_record(name, old, new), self.CHECKS),
                                 {(wanted, "buildinfo-sums")})

    def test_every_package_needed_is_named(self):
        """The record without cmake-data, which cmake needs."""
        self.assertEqual(self.found(self.release(name="closed"), self.CHECKS), set())
        dist = self.with_record("unclosed", r"(?m)^ cmake-data:all \(= [^)]+\),\n", "")
        self.assertEqual(self.found(dist, self.CHECKS), {(buildinfo.name(), "buildinfo-closure")})


class SourceTree(ReleaseCase):
    def with_commit(self, name, change=lambda files: files):
        """A copy of the clean release with the source tarball of this
        checkout's HEAD, as git archive makes it, its files (by path: their
        bytes, a link its tar entry) changed by the function change."""
        made = subprocess.run(["git", "-C", project.TOP, "archive", "--format=tar", "HEAD"],
                              stdout=subprocess.PIPE, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(made)) as tar:
            files = {member.name: tar.extractfile(member).read() if member.isfile() else member
                     for member in tar if not member.isdir()}
        dist = self.release(name=name)
        top = project.top_folder(project.source_tarball())
        with tarfile.open(dist / project.source_tarball(), "w:gz") as tar:
            for path, data in change(files).items():
                info = data if isinstance(data, tarfile.TarInfo) else tarfile.TarInfo(path)
                info.name = f"{top}/{path}"
                if not isinstance(data, tarfile.TarInfo):
                    info.size = len(data)
                tar.addfile(info, None if info.issym() else io.BytesIO(data))
        return dist

    def test_the_files_of_its_commit(self):
        tests.needs("git")
        if not (project.TOP / ".git").exists():
            self.skipTest("the tooling is not in a git checkout")
        self.assertEqual(self.found(self.with_commit("same"), {"source-tree"}), set())
        for name, change in (
                ("lacks", lambda files: {path: data for path, data in files.items()
                                         if path != "README.md"}),
                ("ignored", lambda files: {**files, "build/CMakeCache.txt": b"\n"}),
                ("changed", lambda files: {**files, "README.md": files["README.md"] + b"\n"})):
            with self.subTest(name):
                self.assertEqual(self.found(self.with_commit(name, change), {"source-tree"}),
                                 {(project.source_tarball(), "source-tree")})

    def test_not_checked_without_the_commit(self):
        """A commit that the checkout does not hold is not a finding."""
        dist = self.with_commit("unknown", lambda files: {
            **files, "cmake/source-commit": b"f" * 40 + b"\n", "README.md": b"changed\n"})
        self.assertEqual(self.found(dist, {"source-tree"}), set())


if __name__ == "__main__":
    unittest.main()
