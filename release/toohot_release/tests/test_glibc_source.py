"""The release's account of glibc's source: every piece of each .dsc, in
the release or named as the archive no longer serving it."""

import hashlib
import tempfile
import unittest
from pathlib import Path

from toohot_release import glibc_source
from toohot_release.errors import ReleaseError

ORIG = b"the upstream source\n"
DEBIAN = b"Debian's changes\n"


def dsc(pieces):
    lines = ["Format: 3.0 (quilt)", "Source: glibc", "Checksums-Sha256:"]
    lines += [f" {hashlib.sha256(data).hexdigest()} {len(data)} {name}"
              for name, data in pieces.items()]
    lines += ["Files:", " 0123 4 glibc_2.36.orig.tar.xz"]
    return "\n".join(lines) + "\n"


class Account(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.dist = Path(folder.name)
        self.pieces = {"glibc_2.36.orig.tar.xz": ORIG, "glibc_2.36-8.debian.tar.xz": DEBIAN}
        (self.dist / "glibc_2.36-8.dsc").write_text(dsc(self.pieces), encoding="utf-8")

    def account(self, index=""):
        glibc_source.account(self.dist, "1.0.0", ["2.36-8"], {"2.36-8": "apt-get said this"},
                             index)
        return (self.dist / "toohot-1.0.0-sources.txt").read_text(encoding="utf-8")

    def test_each_piece_in_the_release_or_named_as_not_served(self):
        (self.dist / "glibc_2.36.orig.tar.xz").write_bytes(ORIG)
        text = self.account()
        orig, debian = (hashlib.sha256(data).hexdigest() for data in (ORIG, DEBIAN))
        self.assertIn(f"\nglibc 2.36-8:\n  glibc_2.36-8.dsc  ", text)
        self.assertIn(f"\n  glibc_2.36.orig.tar.xz  {orig}  in this release\n", text)
        self.assertIn(f"\n  glibc_2.36-8.debian.tar.xz  {debian}  as glibc_2.36-8.dsc records "
                      "it; Debian's archive does not serve it\n", text)

    def test_a_piece_that_is_not_the_one_recorded_fails(self):
        (self.dist / "glibc_2.36.orig.tar.xz").write_bytes(b"something else\n")
        with self.assertRaises(ReleaseError) as raised:
            self.account()
        self.assertIn("glibc_2.36.orig.tar.xz is not the one glibc_2.36-8.dsc records",
                      str(raised.exception))

    def test_a_version_whose_dsc_is_not_served_is_named_from_the_index(self):
        """The archive's Sources index lists a version whose .dsc it does
        not serve: the release names each piece, and goes on."""
        (self.dist / "glibc_2.36-8.dsc").unlink()
        (self.dist / "glibc_2.36.orig.tar.xz").write_bytes(ORIG)
        stanzas = [dsc(self.pieces).replace("2.36-8", version).replace(
            "Source: glibc", f"Package: glibc\nVersion: {version}") for version in
            ("2.36-7", "2.36-8")]
        text = self.account("\n".join(stanzas))
        orig, debian = (hashlib.sha256(data).hexdigest() for data in (ORIG, DEBIAN))
        self.assertIn(f"\nglibc 2.36-8:\n  glibc_2.36.orig.tar.xz  {orig}  in this release\n",
                      text)
        self.assertIn(f"\n  glibc_2.36-8.debian.tar.xz  {debian}  as the archive's Sources index "
                      "records it; Debian's archive does not serve it\n", text)
        self.assertNotIn("2.36-7", text)

    def test_a_version_that_the_index_does_not_list_fails_with_what_apt_said(self):
        (self.dist / "glibc_2.36-8.dsc").unlink()
        with self.assertRaises(ReleaseError) as raised:
            self.account("Package: glibc\nVersion: 2.36-9\n")
        self.assertIn("apt-get said this", str(raised.exception))
        self.assertIn("does not list that version", str(raised.exception))


class Given(unittest.TestCase):
    """A rebuild with no network takes the pieces from a folder fetched and
    checked before, with the archive's index beside them, and writes the
    account that fetching them would."""

    def test_the_pieces_given_are_taken_and_accounted_for(self):
        with tempfile.TemporaryDirectory() as folder:
            given, dist, fetched = (Path(folder) / name for name in ("given", "dist", "fetched"))
            pieces = {"glibc_2.36.orig.tar.xz": ORIG, "glibc_2.36-8.debian.tar.xz": DEBIAN}
            for place in (given, fetched):
                place.mkdir()
                (place / "glibc_2.36-8.dsc").write_text(dsc(pieces), encoding="utf-8")
                (place / "glibc_2.36.orig.tar.xz").write_bytes(ORIG)
            (given / glibc_source.INDEX).write_text("Package: glibc\n", encoding="utf-8")
            (given / "glibc_2.36-8.debian.tar.xz").symlink_to(Path(folder) / "fetched" /
                                                               "glibc_2.36.orig.tar.xz")
            dist.mkdir()
            record = Path(folder) / "components.json"
            record.write_text('{"components": [{"source": "glibc", "version": "2.36-8"}]}',
                              encoding="utf-8")
            glibc_source.fetched(dist, "1.0.0", [record], given)
            glibc_source.account(fetched, "1.0.0", ["2.36-8"], {}, "")
            self.assertEqual(sorted(path.name for path in dist.iterdir()),
                             sorted(path.name for path in fetched.iterdir()))
            for path in fetched.iterdir():
                self.assertEqual((dist / path.name).read_bytes(), path.read_bytes(), path.name)
