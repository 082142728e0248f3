"""SHA256SUMS signed by release/run with the key the maintainer names, and
checked by release/verify --key before anything else: with throwaway keys
made for the test."""

import contextlib
import io
import os
import subprocess
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from toohot_release import make, project, signing, tests, verify
from toohot_release.errors import ReleaseError
from toohot_release.tests.artefacts import seal


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tests.needs("gpg", "gpgconf", "gpgv")
        cls.folder = tempfile.TemporaryDirectory()
        folder = Path(cls.folder.name)
        cls.secret, cls.public = signing.throwaway(folder, "maintainer")
        _, cls.other = signing.throwaway(folder, "another")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def setUp(self):
        self.dist = tests.scratch_dist(self) / "dist"
        (self.dist / project.source_tarball()).write_bytes(b"source\n")
        seal(self.dist)

    def signed(self):
        out = io.StringIO()
        with mock.patch.dict(os.environ, {make.KEY_VARIABLE: str(self.secret)}), \
                contextlib.redirect_stdout(out):
            make.sign_sums(self.dist)
        return out.getvalue()

    def verified(self, *options):
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            status = verify.main([str(self.dist), *options])
        return status, out.getvalue()

    def test_a_good_signature_lets_it_go_on(self):
        self.assertEqual(self.signed(), "release/run: SHA256SUMS.asc signs SHA256SUMS\n")
        self.assertIn("-----BEGIN PGP SIGNATURE-----",
                      (self.dist / "SHA256SUMS.asc").read_text(encoding="utf-8"))
        status, said = self.verified("--key", str(self.public))
        self.assertIn("SHA256SUMS.asc is a good signature of SHA256SUMS by the key in", said)
        # It went on, to what the release lacks.
        self.assertEqual(status, 4)
        self.assertIn("build records", said)
        # And the signature is no file that SHA256SUMS should have listed.
        make.write_sums(self.dist)
        self.assertNotIn("SHA256SUMS.asc", (self.dist / "SHA256SUMS").read_text(encoding="utf-8"))

    def test_a_bad_signature_is_1_before_anything_is_read(self):
        self.signed()
        cases = [("another key", self.other, None),
                 ("a changed SHA256SUMS", self.public, "SHA256SUMS"),
                 ("no signature", self.public, "SHA256SUMS.asc")]
        for why, key, changed in cases:
            with self.subTest(why):
                self.setUp()
                self.signed()
                if changed == "SHA256SUMS":
                    with open(self.dist / "SHA256SUMS", "a", encoding="utf-8") as sums:
                        sums.write(f"{'0' * 64}  more\n")
                elif changed:
                    (self.dist / changed).unlink()
                status, said = self.verified("--key", str(key))
                self.assertEqual(status, 1, said)
                self.assertIn("is not a good signature of SHA256SUMS", said)
                self.assertNotIn("SHA256SUMS matches", said)

    def test_without_a_key(self):
        status, said = self.verified()
        self.assertIn("no signature was checked", said)
        out = io.StringIO()
        with mock.patch.dict(os.environ, {make.KEY_VARIABLE: ""}), \
                contextlib.redirect_stdout(out):
            make.sign_sums(self.dist)
        self.assertEqual(out.getvalue(), "release/run: unsigned: TOOHOT_OPENPGP_KEY names no "
                                         "key, so SHA256SUMS has no signature\n")
        self.assertFalse((self.dist / "SHA256SUMS.asc").exists())

    def test_no_key_from_the_repository(self):
        with self.assertRaises(ReleaseError) as refused:
            signing.secret_key(project.TOP / "README.md")
        self.assertIn("inside the repository", str(refused.exception))
