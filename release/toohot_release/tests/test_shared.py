"""A fixture that a class of tests makes once for every process of a build:
made once while the sources stay the same, anew when they change, and
anew for each class where no build names a folder for them."""

import os
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from toohot_release import tests


class Shared(unittest.TestCase):
    def setUp(self):
        self.made = []

    def make(self, folder):
        folder.mkdir(parents=True)
        (folder / "made").write_text(str(len(self.made)), encoding="utf-8")
        self.made.append(folder)

    def test_made_once_while_the_sources_stay_the_same(self):
        with tempfile.TemporaryDirectory() as kept:
            with mock.patch.dict(os.environ, {tests.SHARED: kept}):
                first = tests.shared(Shared, "a folder (1) é", self.make)
                again = tests.shared(Shared, "a folder (1) é", self.make)
                self.assertEqual((first, len(self.made)), (again, 1))
                self.assertEqual((first / "made").read_text(encoding="utf-8"), "0")
                self.assertTrue(str(first).startswith(kept))
                with mock.patch.object(tests, "sources_digest", return_value="0" * 64):
                    changed = tests.shared(Shared, "a folder (1) é", self.make)
                self.assertNotEqual(changed, first)
                self.assertEqual(len(self.made), 2)

    def test_a_half_made_fixture_is_made_again(self):
        with tempfile.TemporaryDirectory() as kept:
            with mock.patch.dict(os.environ, {tests.SHARED: kept}):
                first = tests.shared(Shared, "fixture", self.make)
                (first.parent / ".made").unlink()
                (first / "stale").write_text("left by a process that died", encoding="utf-8")
                again = tests.shared(Shared, "fixture", self.make)
                self.assertEqual(len(self.made), 2)
                self.assertFalse((again / "stale").exists())

    def test_without_a_folder_each_class_makes_its_own(self):
        with mock.patch.dict(os.environ, {tests.SHARED: ""}):
            first = tests.shared(Shared, "fixture", self.make)
            second = tests.shared(Shared, "fixture", self.make)
        self.assertEqual(len(self.made), 2)
        self.assertNotEqual(first, second)
        self.assertTrue(first.is_dir())
        Shared.doClassCleanups()
        self.assertFalse(Path(first).exists())


if __name__ == "__main__":
    unittest.main()
