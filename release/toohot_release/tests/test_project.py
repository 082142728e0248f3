"""The table of targets and the artefacts' names."""

import unittest

from toohot_release import project


class TargetsTable(unittest.TestCase):
    def test_rows_and_empty_cells(self):
        targets = project.linux_targets()
        self.assertEqual(targets["x86_64"].machine, "Advanced Micro Devices X86-64")
        self.assertIsNone(targets["armel"].rpm)
        self.assertEqual(targets["armhf"].flag, "hard-float")

    def test_names_as_each_ecosystem_names_them(self):
        version = project.version()
        self.assertEqual(project.artefacts("armhf").names(),
                         [f"toohot-{version}-Linux-armv7l.tar.gz", f"toohot_{version}_armhf.deb",
                          f"toohot-{version}-1.armv7hl.rpm"])
        self.assertEqual(project.artefacts("windows").names(), [f"toohot-{version}-win64.zip"])
        self.assertIsNone(project.artefacts("mipsel").rpm)
