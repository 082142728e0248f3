"""The presets command, run as a process in a copy of what it reads: the
committed CMakePresets.json is what the tables of targets give, and a row
added, a row removed or a generated preset edited by hand is found."""

import json
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from .. import project

# A row for a target that the table lacks.
NEW_ROW = ("loong64   loongarch64 loongarch64-linux-gnu loongarch64 loong64 -  cross   ELF64 -"
           "          LoongArch\n")
KINDS = ("configurePresets", "buildPresets", "testPresets")
# Rows of the table that the tests edit, and a preset of one of them: any
# would do.
TARGETS = list(project.linux_targets())
EDITED, REMOVED, DELETED = TARGETS[-1], TARGETS[len(TARGETS) // 2], TARGETS[1]


class Tree:
    """A copy of CMakePresets.json, the tables of targets and the tooling,
    and of what else names it reads, in a folder of the test's own."""

    def __init__(self, case, *others):
        folder = tempfile.TemporaryDirectory()
        case.addCleanup(folder.cleanup)
        self.top = Path(folder.name)
        (self.top / "cmake").mkdir()
        for path in (project.TABLE, project.WINDOWS_TABLE, *others):
            shutil.copyfile(path, self.top / path.relative_to(project.TOP))
        shutil.copyfile(project.TOP / "CMakePresets.json", self.top / "CMakePresets.json")
        shutil.copytree(project.TOP / "release" / "toohot_release",
                        self.top / "release" / "toohot_release",
                        ignore=shutil.ignore_patterns("__pycache__"))
        self.presets = self.top / "CMakePresets.json"
        self.table = self.top / "cmake" / project.TABLE.name
        self.windows = self.top / "cmake" / project.WINDOWS_TABLE.name

    def tool(self, *argv, command="presets"):
        """The command with argv, run in the copy: (status, out, err)."""
        done = subprocess.run([*project.PYTHON, "-m", "toohot_release", command, *argv],
                              cwd=self.top, env={"PYTHONPATH": str(self.top / "release"),
                                                 "PATH": "/usr/bin:/bin"},
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return done.returncode, done.stdout, done.stderr

    def edit(self, path, old, new):
        text = path.read_text(encoding="utf-8")
        if old not in text:
            raise AssertionError(f"{path.name} lacks {old!r}")
        path.write_text(text.replace(old, new, 1), encoding="utf-8")


def named(presets, name):
    """The presets of that name, by kind."""
    return {kind: [preset for preset in presets[kind] if preset["name"] == name]
            for kind in KINDS}


class Presets(unittest.TestCase):

    def setUp(self):
        self.tree = Tree(self)
        self.committed = self.tree.presets.read_text(encoding="utf-8")

    def check_fails(self, *words):
        status, out, err = self.tree.tool("--check")
        self.assertEqual((status, out), (1, ""), err)
        self.assertIn("CMakePresets.json is not what cmake/linux-targets.table and "
                      "cmake/windows-targets.table give", err)
        for word in words:
            self.assertIn(word, err)
        return err

    def test_the_committed_file_is_what_the_table_gives(self):
        self.assertEqual(self.tree.tool("--check"), (0, "", ""))
        self.assertEqual(self.tree.tool(), (0, "", ""))
        self.assertEqual(self.tree.presets.read_text(encoding="utf-8"), self.committed)

    def test_every_row_has_its_three_presets_in_the_table_s_order(self):
        presets = json.loads(self.committed)
        for kind in KINDS:
            self.assertEqual([preset["name"] for preset in presets[kind]
                              if preset["name"].startswith("linux-")],
                             [f"linux-{name}" for name in project.linux_targets()])
        self.assertEqual(named(presets, f"linux-{EDITED}")["configurePresets"][0]
                         ["cacheVariables"], {"TOOHOT_TARGET": EDITED})

    def test_a_new_row_fails_the_check_until_presets_writes_its_presets(self):
        with open(self.tree.table, "a", encoding="utf-8") as table:
            table.write(NEW_ROW)
        err = self.check_fails('+    {"name": "linux-loong64", "inherits": "linux", '
                               '"cacheVariables": {"TOOHOT_TARGET": "loong64"}}')
        self.assertEqual(err.count("linux-loong64"), 5, err)
        self.assertEqual(self.tree.presets.read_text(encoding="utf-8"), self.committed)
        self.assertEqual(self.tree.tool(), (0, "", ""))
        self.assertEqual(self.tree.tool("--check"), (0, "", ""))
        written = json.loads(self.tree.presets.read_text(encoding="utf-8"))
        self.assertEqual(named(written, "linux-loong64"), {
            "configurePresets": [{"name": "linux-loong64", "inherits": "linux",
                                  "cacheVariables": {"TOOHOT_TARGET": "loong64"}}],
            "buildPresets": [{"name": "linux-loong64", "inherits": "release",
                              "configurePreset": "linux-loong64"}],
            "testPresets": [{"name": "linux-loong64", "inherits": "release",
                             "configurePreset": "linux-loong64"}]})
        # After the other Linux rows' presets, before the Windows table's.
        for kind in KINDS:
            self.assertEqual([preset["name"] for preset in written[kind][-2:]],
                             ["linux-loong64", project.windows().preset])
            del written[kind][-2]
        self.assertEqual(written, json.loads(self.committed))

    def test_a_removed_row_takes_its_presets_with_it(self):
        self.tree.edit(self.tree.table, f"\n{REMOVED} ", f"\n# {REMOVED} ")
        self.check_fails(f'-    {{"name": "linux-{REMOVED}", "inherits": "linux", ')
        self.assertEqual(self.tree.tool(), (0, "", ""))
        written = json.loads(self.tree.presets.read_text(encoding="utf-8"))
        self.assertEqual(named(written, f"linux-{REMOVED}"), {kind: [] for kind in KINDS})
        self.assertEqual(len(written["testPresets"]),
                         len(json.loads(self.committed)["testPresets"]) - 1)

    def test_a_generated_preset_edited_by_hand_fails_the_check(self):
        self.tree.edit(self.tree.presets, f'"TOOHOT_TARGET": "{EDITED}"',
                       f'"TOOHOT_TARGET": "{EDITED}-other"')
        self.check_fails(f'-    {{"name": "linux-{EDITED}", "inherits": "linux", '
                         f'"cacheVariables": {{"TOOHOT_TARGET": "{EDITED}-other"}}}}',
                         f'+    {{"name": "linux-{EDITED}", "inherits": "linux", '
                         f'"cacheVariables": {{"TOOHOT_TARGET": "{EDITED}"}}}}')

    def test_a_generated_preset_removed_by_hand_fails_the_check(self):
        self.tree.edit(self.tree.presets, f'    {{"name": "linux-{DELETED}", "inherits": '
                       f'"release", "configurePreset": "linux-{DELETED}"}},\n', "")
        self.check_fails(f'+    {{"name": "linux-{DELETED}", "inherits": "release", '
                         f'"configurePreset": "linux-{DELETED}"}},')

    def test_a_preset_kept_by_hand_is_kept_as_edited(self):
        self.tree.edit(self.tree.presets, '"Native release build with Clang"',
                       '"Native release build with Clang, edited"')
        edited = self.tree.presets.read_text(encoding="utf-8")
        self.assertEqual(self.tree.tool("--check"), (0, "", ""))
        self.assertEqual(self.tree.tool(), (0, "", ""))
        self.assertEqual(self.tree.presets.read_text(encoding="utf-8"), edited)

    def test_a_preset_kept_by_hand_is_laid_out_as_presets_lays_it_out(self):
        self.tree.edit(self.tree.presets, '{"name": "default", "inherits": "release", '
                       '"configurePreset": "default"},', '{"name": "default",\n'
                       '     "inherits": "release", "configurePreset": "default"},')
        self.check_fails('-    {"name": "default",\n', '+    {"name": "default", "inherits": '
                         '"release", "configurePreset": "default"},\n')
        self.assertEqual(self.tree.tool(), (0, "", ""))
        self.assertEqual(self.tree.presets.read_text(encoding="utf-8"), self.committed)

    def test_a_file_that_is_no_presets_file_is_refused(self):
        self.tree.presets.write_text('{"version": 3}\n', encoding="utf-8")
        for argv in ((), ("--check",)):
            status, out, err = self.tree.tool(*argv)
            self.assertEqual((status, out), (1, ""), err)
            self.assertIn("CMakePresets.json is not a presets file", err)
        self.assertEqual(self.tree.presets.read_text(encoding="utf-8"), '{"version": 3}\n')

    def test_bad_arguments_give_2_and_the_usage(self):
        self.tree.edit(self.tree.presets, f'"TOOHOT_TARGET": "{EDITED}"',
                       f'"TOOHOT_TARGET": "{EDITED}-other"')
        edited = self.tree.presets.read_text(encoding="utf-8")
        for argv in (("--chek",), ("--check", "--check"), ("CMakePresets.json",), ("-c",)):
            status, out, err = self.tree.tool(*argv)
            self.assertEqual((status, out), (2, ""), argv)
            self.assertTrue(err.startswith("usage: presets "), err)
            self.assertIn("presets --check", err)
        self.assertEqual(self.tree.presets.read_text(encoding="utf-8"), edited)
        status, out, err = self.tree.tool("--help")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("usage: presets ", out)
