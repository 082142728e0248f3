"""The one reader of deb822 text that the tooling trusts: paragraphs,
continuation lines, comments, and a signed .dsc's pieces."""

import tempfile
import unittest
from pathlib import Path

from toohot_release import deb822, glibc_source

DIGEST = "ab" * 32
# A .dsc as Debian's archive serves it: signed, so that its first paragraph
# is the signature's header.
SIGNED_DSC = f"""-----BEGIN PGP SIGNED MESSAGE-----
Hash: SHA512

Format: 3.0 (quilt)
Source: glibc
Checksums-Sha256:
 {DIGEST} 12 glibc_2.36.orig.tar.xz
 {"cd" * 32} 34 glibc_2.36-9.debian.tar.xz
Files:
 0123 12 glibc_2.36.orig.tar.xz

-----BEGIN PGP SIGNATURE-----

iQIzBAEBCgAdFiEE
=abcd
-----END PGP SIGNATURE-----
"""


class Paragraphs(unittest.TestCase):
    def test_fields_continuations_and_comments(self):
        text = ("# a comment\nTypes: deb\nURIs: http://a.example.org/debian\n"
                "  http://b.example.org/debian\nSuites:  bookworm \n \t\n"
                "Package: glibc\nDescription: the C library\n of GNU\n .\n")
        self.assertEqual(deb822.paragraphs(text), [
            {"Types": "deb", "URIs": "http://a.example.org/debian\nhttp://b.example.org/debian",
             "Suites": "bookworm"},
            {"Package": "glibc", "Description": "the C library\nof GNU\n."}])
        self.assertEqual(deb822.fields(text)["Suites"], "bookworm")
        self.assertEqual(deb822.fields("\n\n"), {})

    def test_a_checksums_field_whose_first_line_is_empty(self):
        fields = deb822.fields(f"Checksums-Sha256:\n {DIGEST} 12 a.tar.xz\n not one\n")
        self.assertEqual(deb822.checksums(fields), [(DIGEST, "12", "a.tar.xz")])

    def test_the_pieces_of_a_signed_dsc(self):
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "glibc_2.36-9.dsc"
            path.write_text(SIGNED_DSC, encoding="utf-8")
            self.assertEqual(glibc_source.dsc_pieces(path),
                             [(DIGEST, "glibc_2.36.orig.tar.xz"),
                              ("cd" * 32, "glibc_2.36-9.debian.tar.xz")])

    def test_the_version_a_built_using_field_names(self):
        for field, source, version in (
                ("glibc (= 2.36-9+deb12u14)", "glibc", "2.36-9+deb12u14"),
                ("gcc-12 (= 12.2.0-14), glibc (= 2.36-9)", "glibc", "2.36-9"),
                ("gcc-12 (= 12.2.0-14),glibc (= 2.36-9)", "gcc-12", "12.2.0-14"),
                ("eglibc (= 2.36-9)", "glibc", None),
                ("glibc (>= 2.36)", "glibc", None),
                ("", "glibc", None)):
            with self.subTest(field):
                self.assertEqual(deb822.built_with(field, source), version)

