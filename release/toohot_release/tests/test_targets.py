"""The tables of targets as the commands read them, run as processes in a
copy of what they read: the Windows table's row gives the Windows presets
and the names and kinds of its artefacts, and a bad row of it is refused,
named."""

import json
import unittest

from .. import debian, project
from .test_presets import KINDS, Tree, named

WINDOWS = project.windows()
# The row as the table has it, and one for a second Windows target.
ROW = next(line for line in project.WINDOWS_TABLE.read_text(encoding="utf-8").splitlines()
           if line.startswith(f"{WINDOWS.name} "))
ARM_ROW = ("winarm aarch64 aarch64-w64-mingw32 g++-mingw-w64-aarch64 mingw-w64-aarch64.cmake "
           "wine winarm64 zip toohot.exe crlf Windows on Arm, cross-built with MinGW-w64\n")


class WindowsRow(unittest.TestCase):

    def setUp(self):
        self.tree = Tree(self, project.TOP / "CMakeLists.txt", project.TOP / project.CHANGELOG)
        self.committed = self.tree.presets.read_text(encoding="utf-8")
        self.release = self.tree.tool("version", command="command")[1].strip()

    def edit_row(self, old, new):
        """Replaces old with new in the row, as the table holds it now."""
        lines = self.tree.windows.read_text(encoding="utf-8").splitlines(keepends=True)
        at = next(at for at, line in enumerate(lines) if not line.startswith("#")
                  and line.strip())
        if old not in lines[at]:
            raise AssertionError(f"the row lacks {old!r}: {lines[at]!r}")
        lines[at] = lines[at].replace(old, new, 1)
        self.tree.windows.write_text("".join(lines), encoding="utf-8")

    def artefacts(self, name):
        return self.tree.tool("artefacts", name, command="command")

    def refused(self, line):
        """presets and command artefacts fail on the table, naming the row."""
        for status, out, err in (self.tree.tool("--check"), self.tree.tool(),
                                 self.artefacts(WINDOWS.name)):
            self.assertEqual((status, out), (1, ""), err)
            self.assertIn(f"{project.WINDOWS_TABLE.name}: this row ", err)
            self.assertIn(f"\n  {line}\n", err)
            self.assertNotIn("Traceback", err)
        self.assertEqual(self.tree.presets.read_text(encoding="utf-8"), self.committed)
        return err

    def test_the_committed_windows_presets_are_the_row_s(self):
        presets = json.loads(self.committed)
        self.assertEqual(named(presets, WINDOWS.name), {
            "configurePresets": [{"name": WINDOWS.name, "inherits": "base",
                                  "displayName": WINDOWS.display,
                                  "toolchainFile": f"${{sourceDir}}/cmake/{WINDOWS.toolchain}"}],
            "buildPresets": [{"name": WINDOWS.name, "inherits": "release",
                              "configurePreset": WINDOWS.name}],
            "testPresets": [{"name": WINDOWS.name, "inherits": "release",
                             "configurePreset": WINDOWS.name}]})
        self.assertTrue((project.TOP / "cmake" / WINDOWS.toolchain).is_file())

    def test_an_edited_row_fails_the_check_until_presets_writes_its_presets(self):
        self.edit_row(f" {WINDOWS.toolchain} ", " mingw-w64-edited.cmake ")
        self.edit_row(WINDOWS.display, "Windows, edited")
        status, out, err = self.tree.tool("--check")
        self.assertEqual((status, out), (1, ""), err)
        self.assertIn(f'-      "displayName": "{WINDOWS.display}",\n', err)
        self.assertIn('+      "displayName": "Windows, edited",\n', err)
        self.assertIn('+      "toolchainFile": "${sourceDir}/cmake/mingw-w64-edited.cmake"\n', err)
        self.assertEqual(self.tree.tool(), (0, "", ""))
        written = json.loads(self.tree.presets.read_text(encoding="utf-8"))
        self.assertEqual(named(written, WINDOWS.name)["configurePresets"], [
            {"name": WINDOWS.name, "inherits": "base", "displayName": "Windows, edited",
             "toolchainFile": "${sourceDir}/cmake/mingw-w64-edited.cmake"}])

    def test_a_windows_preset_edited_by_hand_fails_the_check(self):
        self.tree.edit(self.tree.presets, f'"displayName": "{WINDOWS.display}"',
                       '"displayName": "edited by hand"')
        status, out, err = self.tree.tool("--check")
        self.assertEqual((status, out), (1, ""), err)
        self.assertIn('-      "displayName": "edited by hand",\n', err)
        self.assertEqual(self.tree.tool(), (0, "", ""))
        self.assertEqual(self.tree.presets.read_text(encoding="utf-8"), self.committed)

    def test_a_second_row_gets_its_presets_and_its_zip(self):
        with open(self.tree.windows, "a", encoding="utf-8") as table:
            table.write(ARM_ROW)
        self.assertEqual(self.tree.tool(), (0, "", ""))
        written = json.loads(self.tree.presets.read_text(encoding="utf-8"))
        for kind in KINDS:
            self.assertEqual([preset["name"] for preset in written[kind][-2:]],
                             [WINDOWS.name, "winarm"])
        self.assertEqual(written["configurePresets"][-1]["toolchainFile"],
                         "${sourceDir}/cmake/mingw-w64-aarch64.cmake")
        self.assertEqual(self.artefacts("winarm"), (0, f"toohot-{self.release}-winarm64.zip\n", ""))

    def test_the_names_and_kinds_of_the_artefacts_are_the_row_s(self):
        self.assertEqual(self.artefacts(WINDOWS.name),
                         (0, f"toohot-{self.release}-{WINDOWS.archive}.zip\n", ""))
        self.edit_row(f" {WINDOWS.archive} ", " win64edited ")
        self.edit_row(" zip ", " tarball,zip ")
        self.assertEqual(self.artefacts(WINDOWS.name),
                         (0, f"toohot-{self.release}-win64edited.tar.gz\n"
                             f"toohot-{self.release}-win64edited.zip\n", ""))

    def test_a_row_of_too_few_columns_is_refused(self):
        short = ROW.rsplit(" crlf ", 1)[0]
        self.edit_row(ROW, short)
        self.assertIn("this row does not have 11 columns", self.refused(short))

    def test_a_row_with_an_unknown_newline_kind_or_a_dash_is_refused(self):
        table = self.tree.windows.read_text(encoding="utf-8")
        for old, new in ((" crlf ", " cr "), (" zip ", " zip,deb "), (" wine ", " - ")):
            with self.subTest(new=new):
                self.edit_row(old, new)
                self.refused(ROW.replace(old, new, 1))
                self.tree.windows.write_text(table, encoding="utf-8")

    def test_a_windows_row_of_a_linux_target_s_name_is_refused(self):
        linux = next(iter(project.linux_targets()))
        self.edit_row(f"{WINDOWS.name} ", f"{linux} ")
        status, out, err = self.tree.tool("--check")
        self.assertEqual((status, out), (1, ""), err)
        self.assertEqual(err, f"{project.WINDOWS_TABLE.name} names {linux}, a target of "
                              f"{project.TABLE.name} too\n")


class Needs(unittest.TestCase):
    """What release/run installs for targets, from their rows: the compiler
    of each, and where its programs do not run here its emulator, which only
    the tests use."""

    def test_the_compilers_and_emulators_are_the_rows(self):
        native, cross = project.native_target(), project.cross_target()
        mingw = f"{WINDOWS.triplet}-g++"
        self.assertEqual(debian.target_needs([native.name, WINDOWS.name]),
                         {f"{native.triplet}-g++": "g++", mingw: WINDOWS.compiler,
                          WINDOWS.emulator: debian.NEEDS["tests"]["wine"]})
        self.assertEqual(debian.emulator_needs([native.name, cross.name, WINDOWS.name]),
                         {f"qemu-{cross.qemu}": "qemu-user",
                          WINDOWS.emulator: debian.NEEDS["tests"]["wine"]})
        self.assertEqual(debian.emulator_needs([native.name]), {})

    def test_without_tests_no_emulator(self):
        cross = project.cross_target()
        needs = debian.release_needs([cross.name, WINDOWS.name], tests=False)
        self.assertEqual(needs[f"{WINDOWS.triplet}-g++"], WINDOWS.compiler)
        self.assertEqual(needs[f"{cross.triplet}-g++"], cross.compiler)
        self.assertFalse({WINDOWS.emulator, f"qemu-{cross.qemu}"} & set(needs))
        needs = debian.release_needs([cross.name, WINDOWS.name], tests=True)
        self.assertLessEqual({WINDOWS.emulator, f"qemu-{cross.qemu}"}, set(needs))
