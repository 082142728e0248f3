"""release/check on what each artefact is beyond the files it names: their
modes, its folders, its documents, its binary's headers; each check proved
by one small artefact broken the way it catches."""

import unittest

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


if __name__ == "__main__":
    unittest.main()
