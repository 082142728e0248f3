"""The signed repositories of a small release, made with throwaway keys, and
release/check's checks of them, each proved by a repository broken on
purpose."""

import contextlib
import gzip
import io
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from toohot_release import make, project, repository, signing, tests, trial
from toohot_release.check import repository as checks
from toohot_release.tests.artefacts import ODD, Recipe, make_release
from toohot_release.tests.test_rebuild import Tree

EPOCH = 1767225600
TOOLS = ("apt-ftparchive", "apt-get", "createrepo_c", "rpmsign", "rpm", "rpmbuild", "dnf",
         "gpg", "gpgconf", "dpkg-deb")


def signed_files(top):
    """The files whose bytes a signature decides: the signatures, the
    signed RPMs and the repodata that names their checksums."""
    return {path for path in top.rglob("*") if path.is_file()
            and (path.name in ("InRelease", "Release.gpg") or path.suffix == ".asc"
                 and path.parent.name == "repodata" or "rpm" in path.relative_to(top).parts)}


class Repositories(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tests.needs(*TOOLS)
        cls.folder = tempfile.TemporaryDirectory()
        folder = Path(cls.folder.name)
        cls.secret, cls.public = signing.throwaway(folder, "maintainer")
        cls.other_secret, cls.other = signing.throwaway(folder, "another")
        cls.dist = folder / f"{ODD} dist"
        make_release(cls.dist)
        cls.clean = folder / f"{ODD} repository"
        cls.made(cls.clean, [cls.dist])

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    @classmethod
    def made(cls, out, dists, key=None):
        with contextlib.redirect_stdout(io.StringIO()):
            repository.make(out, dists, key or cls.secret, "http://127.0.0.1:1", EPOCH)
        return out

    def copy(self):
        out = Path(tempfile.mkdtemp(dir=self.folder.name)) / "broken"
        shutil.copytree(self.clean, out)
        return out

    def found(self, repo, key=None, dist=None):
        return {(finding.artefact, finding.check)
                for finding in checks.findings_of(repo, key or self.public, dist or self.dist)}

    def test_the_clean_repositories_pass(self):
        self.assertEqual(checks.findings_of(self.clean, self.public, self.dist), [])
        native = project.native_target()
        self.assertTrue((self.clean / "apt" / repository.POOL
                         / project.artefacts(native.name).deb).is_file())
        release = (self.clean / "apt/dists/stable/Release").read_text(encoding="utf-8")
        self.assertIn(f"Architectures: {' '.join(repository.debian_architectures())}\n", release)
        self.assertIn("Date: Thu, 01 Jan 2026 00:00:00 UTC\n", release)
        self.assertIn("Signed-By: /etc/apt/keyrings/toohot-archive-keyring.gpg\n",
                      (self.clean / repository.SOURCES).read_text(encoding="utf-8"))
        repo = (self.clean / repository.REPO).read_text(encoding="utf-8")
        for line in ("gpgcheck=1", "repo_gpgcheck=1", "pkg_gpgcheck=1",
                     "baseurl=http://127.0.0.1:1/rpm",
                     "gpgkey=http://127.0.0.1:1/toohot-archive-keyring.asc"):
            self.assertIn(line + "\n", repo)

    def test_apt_resolves_toohot_from_repositories_under_any_path(self):
        # The key that apt is given lies in the repositories, whose folder
        # holds blanks and a shell's characters.
        with tempfile.TemporaryDirectory() as work:
            work = Path(work)
            shutil.copytree(self.clean, work / "served" / "good")
            with contextlib.redirect_stdout(io.StringIO()) as said:
                with trial.served(work / "served") as base:
                    trial.try_architectures(base, self.clean, work)
        self.assertIn("try-repository: apt-get install -s resolves toohot for ", said.getvalue())

    def test_every_file_but_the_signed_ones_is_reproducible(self):
        again = self.made(Path(self.folder.name) / "again (2)", [self.dist])
        names = {path.relative_to(self.clean) for path in self.clean.rglob("*") if path.is_file()}
        self.assertEqual(names - {path.relative_to(self.clean)
                                  for path in signed_files(self.clean)},
                         {path.relative_to(again) for path in again.rglob("*") if path.is_file()}
                         - {path.relative_to(again) for path in signed_files(again)})
        for name in names:
            if self.clean / name not in signed_files(self.clean):
                self.assertEqual((self.clean / name).read_bytes(), (again / name).read_bytes(),
                                 name)

    def test_apt_takes_no_changed_or_foreign_signature(self):
        release = Path("apt/dists/stable")
        cases = [
            ("a byte of InRelease", release / "InRelease", lambda text: text.replace(
                b"Suite: stable", b"Suite: stabld")),
            ("a Packages checksum", release / "InRelease", None),
            ("a Packages index", release / "main" / f"binary-{project.native_target().debian}"
             / "Packages.gz", lambda text: gzip.compress(gzip.decompress(text) + b"\n")),
        ]
        for why, path, change in cases:
            with self.subTest(why):
                repo = self.copy()
                if change is None:
                    self.wrong_checksum(repo)
                else:
                    (repo / path).write_bytes(change((repo / path).read_bytes()))
                self.assertIn(("apt", "apt-update"), self.found(repo))
        with self.subTest("signed by another key"):
            repo = self.made(Path(tempfile.mkdtemp(dir=self.folder.name)) / "other",
                             [self.dist], self.other_secret)
            self.assertIn(("apt", "apt-update"), self.found(repo))

    def wrong_checksum(self, repo):
        """InRelease re-signed with the right key over a wrong checksum of
        Packages."""
        release = repo / "apt/dists/stable/Release"
        text = release.read_text(encoding="utf-8").splitlines(keepends=True)
        at = next(number for number, line in enumerate(text) if "/Packages\n" in line
                  and f"binary-{project.native_target().debian}" in line)
        text[at] = " " + "0" * 64 + text[at][65:]
        release.write_text("".join(text), encoding="utf-8")
        with repository.keys(self.secret) as (home, fingerprint):
            repository.sign_release(release, home, fingerprint)

    def test_the_key_files_users_add_are_the_maintainer_s(self):
        other = self.made(Path(tempfile.mkdtemp(dir=self.folder.name)) / "other",
                          [self.dist], self.other_secret)
        for name in (repository.KEYRING, repository.ARMORED):
            with self.subTest(name):
                repo = self.copy()
                shutil.copyfile(other / name, repo / name)
                self.assertEqual(self.found(repo), {(name, "keys")})

    def test_apt_checks_the_hash_of_the_deb(self):
        repo = self.copy()
        deb = repo / "apt" / repository.POOL / project.artefacts(
            project.native_target().name).deb
        deb.write_bytes(deb.read_bytes()[:-1] + bytes([deb.read_bytes()[-1] ^ 1]))
        self.assertEqual(self.found(repo), {(f"apt {project.native_target().debian}",
                                             "apt-resolve")})

    def native_rpm(self, repo):
        return repo / "rpm" / "packages" / project.artefacts(project.native_target().name).rpm

    def test_rpm_k_refuses_an_unsigned_or_changed_rpm(self):
        for why in ("unsigned", "changed"):
            with self.subTest(why):
                repo = self.copy()
                rpm = self.native_rpm(repo)
                if why == "unsigned":
                    shutil.copyfile(self.dist / rpm.name, rpm)
                else:
                    rpm.write_bytes(rpm.read_bytes()[:-1] + bytes([rpm.read_bytes()[-1] ^ 1]))
                self.assertIn((rpm.name, "rpm-signature"), self.found(repo))

    def test_a_signed_rpm_is_the_release_s_unsigned_one(self):
        other = Path(self.folder.name) / "hot (dist)"
        make_release(other, Recipe(hot_at_100=True))
        repo = self.made(Path(self.folder.name) / "hot (repo)", [other])
        name = self.native_rpm(repo).name
        self.assertEqual(self.found(repo) & {(name, "rpm-same")}, {(name, "rpm-same")})
        self.assertNotIn((name, "rpm-same"), self.found(repo, dist=other))

    def test_dnf_reads_only_signed_and_matching_repodata(self):
        native = project.native_target().rpm
        for why in ("repomd.xml", "primary", "another key"):
            with self.subTest(why):
                repo = self.copy()
                repodata = repo / "rpm" / "repodata"
                key = self.public
                if why == "repomd.xml":
                    path = repodata / "repomd.xml"
                    path.write_bytes(path.read_bytes().replace(b"<revision>", b"<revision>1"))
                elif why == "primary":
                    primary = next(repodata.glob("*-primary.xml.gz"))
                    primary.write_bytes(primary.read_bytes()[:-8] + b"\0" * 8)
                else:
                    key = self.other
                self.assertIn((f"rpm {native}", "repodata"), self.found(repo, key=key))

    def test_an_rpm_signed_before_keeps_its_bytes(self):
        name = self.native_rpm(self.clean).name
        again = Path(self.folder.name) / "again (3)"
        # Signed anew within the second, with the same key, an RPM would
        # have the same bytes: the other key shows which it is.
        with contextlib.redirect_stdout(io.StringIO()):
            repository.make(again, [self.dist], self.other_secret, "http://127.0.0.1:1", EPOCH,
                            previous=self.clean)
        self.assertTrue(self.native_rpm(again).read_bytes()
                        == self.native_rpm(self.clean).read_bytes())
        # A signed RPM of another build under the name is not taken.
        other = Path(self.folder.name) / "hot (dist 2)"
        make_release(other, Recipe(hot_at_100=True))
        hot = self.made(Path(self.folder.name) / "hot (repo 2)", [other])
        with contextlib.redirect_stdout(io.StringIO()):
            repository.make(again, [self.dist], self.secret, "http://127.0.0.1:1", EPOCH,
                            previous=hot)
        self.assertFalse(self.native_rpm(again).read_bytes()
                         == self.native_rpm(hot).read_bytes())
        self.assertEqual(checks.findings_of(again, self.public, self.dist), [])
        self.assertTrue((again / "rpm" / "packages" / name).is_file())

    def test_no_name_is_reused_with_other_bytes(self):
        other = Path(self.folder.name) / "other (dist)"
        make_release(other, Recipe(hot_at_100=True))
        with self.assertRaises(repository.RepositoryError) as refused:
            self.made(Path(self.folder.name) / "both", [self.dist, other])
        self.assertIn("no name may be reused", str(refused.exception))

    def test_a_rebuild_goes_beside_its_release_and_is_the_newer(self):
        folder = Path(self.folder.name)
        tree = Tree(folder / "tree", f"## {project.version()}+b1 (2027-01-10)\n\n- Rebuilt "
                    "with glibc 2.36-9+deb12u11, which fixes CVE-2025-4802.\n\n")
        shutil.copytree(project.TOP / "packaging", tree.top / "packaging")
        rebuilt, native = folder / "rebuild (dist)", project.native_target()
        with mock.patch.object(project, "TOP", tree.top):
            release = project.identity()
            make_release(rebuilt)
            names = project.artefacts(native.name)
        self.assertEqual(release, f"{project.version()}+b1")
        old = project.artefacts(native.name)
        both = self.made(folder / "both (repository)", [self.dist, rebuilt])
        self.assertEqual(checks.findings_of(both, self.public), [])
        self.assertEqual(sorted(path.name for path in (both / "apt" / repository.POOL).iterdir()),
                         sorted([old.deb, names.deb]))
        self.assertEqual(sorted(path.name for path in (both / "rpm" / "packages").iterdir()),
                         sorted([old.rpm, names.rpm]))
        packages = (both / "apt/dists/stable/main" / f"binary-{native.debian}" / "Packages")
        self.assertEqual(re.findall(r"^Version: (.*)$", packages.read_text(encoding="utf-8"),
                                    re.M), [project.version(), release])
        # dnf takes a blank in a path of its options for a separator.
        scratch = folder / "both-scratch"
        options = checks.apt_options(scratch / "apt", checks.dearmored(self.public, folder),
                                     checks.file_url(both / "apt"))
        for command in ("update", "install -s toohot"):
            worked, said = checks.run(["apt-get", "-q", *options, *command.split()])
            self.assertTrue(worked, said)
        self.assertIn(f"Inst toohot ({release} ", said)
        # What dnf upgrades to: the newest it lists (the fixture's RPMs,
        # shell scripts, need a /bin/sh that the empty root lacks).
        dnf = [*checks.dnf_command(both, self.public, scratch, native.rpm), "repoquery", "--qf",
               "%{name}-%{version}-%{release}.%{arch}"]
        listed = []
        for latest in ([], ["--latest-limit=1"]):
            worked, said = checks.run([*dnf, *latest, "toohot"])
            # Less its words on the key it imports, at the first run.
            listed.append((worked, [line for line in said.splitlines()
                                    if line.startswith("toohot-")]))
        self.assertEqual(listed, [(True, [f"toohot-{project.rpm_version()}.{native.rpm}",
                                          f"toohot-{project.rpm_version(release)}.{native.rpm}"]),
                                  (True, [f"toohot-{project.rpm_version(release)}.{native.rpm}"])])

    def test_release_run_says_in_one_line_that_there_is_no_repository(self):
        out = io.StringIO()
        with mock.patch.dict(os.environ, {make.KEY_VARIABLE: ""}), \
                contextlib.redirect_stdout(out):
            self.assertIsNone(make.publish(self.dist, EPOCH))
        self.assertEqual(out.getvalue(), "release/run: no repository: TOOHOT_OPENPGP_KEY names "
                                         "no key to sign one with\n")


class Docs(unittest.TestCase):
    def test_the_docs_add_the_files_the_repository_writes_at_its_url(self):
        base = project.packages(project.default_homepage())
        lines = [f"curl -fsSLo {repository.KEYRING_PATH} {base}/{repository.KEYRING}",
                 f"curl -fsSLo /etc/apt/sources.list.d/{repository.SOURCES} "
                 f"{base}/{repository.SOURCES}",
                 f"curl -fsSLo /etc/yum.repos.d/{repository.REPO} {base}/{repository.REPO}"]
        for doc in ("README.md", "doc/repositories.md"):
            text = (project.TOP / doc).read_text(encoding="utf-8").splitlines()
            for line in lines:
                self.assertIn(line, text, doc)


class Usage(unittest.TestCase):
    def test_bad_arguments_are_status_2_before_anything_is_made(self):
        from toohot_release import stale, trial
        from toohot_release.check import main as check_main
        with tempfile.TemporaryDirectory() as folder:
            out = Path(folder) / "out"
            cases = [(repository.main, [str(out)]), (repository.main, ["--epoch", "x", str(out),
                                                                      folder]),
                     (repository.main, ["--bogus", str(out), folder]),
                     (trial.main, []), (trial.main, ["--bogus"]),
                     (stale.main, []), (stale.main, [str(out)]),
                     (check_main, ["--repository", folder])]
            for function, argv in cases:
                with self.subTest(argv), contextlib.redirect_stderr(io.StringIO()), \
                        mock.patch.dict(os.environ, {make.KEY_VARIABLE: "/nonexistent"}):
                    self.assertEqual(function(argv), 2)
            self.assertFalse(out.exists())


class ExpectedFailures(unittest.TestCase):
    """stale and try-repository, run as a maintainer runs them, where what
    they are given cannot be read: status 1 and a message that says why,
    no traceback; their --help says what each status means."""

    def tool(self, *argv, key="/nonexistent"):
        done = subprocess.run([*project.PYTHON, "-m", "toohot_release", *argv],
                              env={**os.environ, "PYTHONPATH": str(project.TOP / "release"),
                                   make.KEY_VARIABLE: key},
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return done.returncode, done.stdout, done.stderr

    def test_stale_of_a_deb_it_cannot_read(self):
        tests.needs("dpkg-deb")
        with tempfile.TemporaryDirectory() as folder:
            dist = Path(folder) / "dist"
            make_release(dist, Recipe(deb_architecture="../amd64"))
            status, out, err = self.tool("stale", str(dist))
            self.assertEqual((status, out), (1, ""), err)
            self.assertRegex(err, r"\Astale: toohot_\S+\.deb is of an architecture no target "
                                  r"has: '\.\./amd64'\n\Z")
            for deb in dist.glob("toohot_*.deb"):
                deb.write_bytes(b"not a Debian package\n")
            status, out, err = self.tool("stale", str(dist))
            self.assertEqual((status, out), (1, ""), err)
            self.assertRegex(err, r"\nstale: toohot_\S+\.deb is no Debian package that dpkg-deb "
                                  r"can read\n\Z")
            self.assertNotIn("Traceback", err)

    def test_try_repository_of_a_folder_without_repositories(self):
        with tempfile.TemporaryDirectory() as folder:
            repo, newer = Path(folder) / "repository", Path(folder) / "newer"
            newer.mkdir()
            (repo / "apt" / "dists" / repository.SUITE).mkdir(parents=True)
            self.assertEqual(self.tool("try-repository", str(repo)), (
                1, "", f"try-repository: {repo} holds no apt/dists/{repository.SUITE}/InRelease, "
                "so it is not the repositories that release/run makes\n"))
            (repo / "apt" / "dists" / repository.SUITE / "InRelease").write_text("")
            (repo / "rpm" / "repodata").mkdir(parents=True)
            self.assertEqual(self.tool("try-repository", str(repo))[:2], (1, ""))
            (repo / "rpm" / "repodata" / "repomd.xml").write_text("")
            self.assertEqual(self.tool("try-repository", str(repo), "--upgrade", str(newer)), (
                1, "", f"try-repository: {newer} holds no apt/dists/{repository.SUITE}/InRelease, "
                "so it is not the repositories that release/run makes\n"))

    def test_the_help_says_what_each_status_means(self):
        for command, one in (("stale", "a rebuild is due; or, with a message on standard error "
                                       "that says why,\n     it could not tell"),
                             ("try-repository", "a try that did not, which it names; or, with "
                                                "a message on standard\n     error that says "
                                                "why, one it could not make")):
            with self.subTest(command):
                status, out, err = self.tool(command, "--help")
                self.assertEqual((status, err), (0, ""))
                self.assertIn(f"\n  1  {one}", out)
                self.assertRegex(out, r"\n  0  \S.*\n(.*\n)*  2  bad usage")
