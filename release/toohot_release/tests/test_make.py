"""release/run's arguments, and the source tarball it is given in an
unpacked one."""

import contextlib
import io
import tarfile
import tempfile
import unittest
from pathlib import Path

from toohot_release import authenticode, make, project, tests
from toohot_release.errors import ReleaseError


def tarball(path, commit):
    with tarfile.open(path, "w:gz") as tar:
        data = f"{commit}\n".encode()
        info = tarfile.TarInfo(f"{project.top_folder(path.name)}/cmake/source-commit")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))


class Arguments(unittest.TestCase):
    def test_bad_arguments_are_refused(self):
        for argv in (["--bad"], ["--only"], ["--only", "nowhere"], ["--no-tests", "extra"],
                     ["--source"], ["--only", "x86_64", "--source", "a.tar.gz"],
                     ["--source", "a.tar.gz", "--source", "b.tar.gz"], ["--buildinfo"],
                     ["--buildinfo", "a", "--buildinfo", "b"], ["--glibc-source"],
                     ["--glibc-source", "a", "--glibc-source", "b"]):
            with self.subTest(argv):
                self.assertIsNone(make.parse(argv))
        self.assertEqual(make.parse(["--no-tests", "--only", "windows", "x86_64"]),
                         (False, ["windows", "x86_64"], None, None, None))
        self.assertEqual(make.parse(["--no-tests", "--buildinfo", "/a.buildinfo",
                                     "--glibc-source", "/g"]),
                         (False, [], None, Path("/a.buildinfo"), Path("/g")))


class SigningArguments(unittest.TestCase):
    def test_signing_options_take_one_value_each(self):
        for argv in (["--authenticode"], ["--authenticode", "a", "--authenticode", "b"],
                     ["--authenticode", "--no-tests"], ["--no-tests", "--authenticode-ca"]):
            with self.subTest(argv):
                self.assertFalse(authenticode.options(argv)[2])
        self.assertEqual(authenticode.options(["--no-tests", "--authenticode", "key.pem",
                                               "--only", "windows", "--authenticode-ca", "ca"]),
                         (["--no-tests", "--only", "windows"],
                          {"--authenticode": "key.pem", "--authenticode-ca": "ca"}, True))
        with contextlib.redirect_stderr(io.StringIO()):
            self.assertEqual(make.main(["--authenticode"]), 2)


class GivenSource(unittest.TestCase):
    def setUp(self):
        # In a checkout the commit is git's to say.
        if (project.TOP / ".git").exists():
            tests.needs("git")
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        self.dist = self.folder / "dist"
        self.dist.mkdir()
        self.name = project.source_tarball()

    def test_the_tarball_of_this_commit_is_taken(self):
        tarball(self.folder / self.name, project.source_commit())
        make.given_source(self.dist, project.version(), self.folder / self.name)
        self.assertEqual((self.dist / self.name).read_bytes(),
                         (self.folder / self.name).read_bytes())

    def test_another_commit_or_name_is_refused(self):
        tarball(self.folder / self.name, "0" * 40)
        other = self.folder / "other.tar.gz"
        tarball(other, project.source_commit())
        for given in (self.folder / self.name, other):
            with self.subTest(given.name), self.assertRaises(ReleaseError):
                make.given_source(self.dist, project.version(), given)
        self.assertEqual(list(self.dist.iterdir()), [])
