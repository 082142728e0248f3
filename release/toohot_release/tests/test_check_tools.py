"""release/check with the distributions' tools: lintian, rpmlint, installs
into scratch roots, toohot.spec, and the CycloneDX validator."""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import types
import unittest
from pathlib import Path
from unittest import mock

from toohot_release import check, project, tests
from toohot_release.check import validator
from toohot_release.tests.artefacts import GLIBC, Recipe, ReleaseCase, make_release, seal


class Tools(ReleaseCase):
    def two_of_each(self):
        """The clean release, with its .deb and RPM copied as those of
        another target: every package is toohot, the names tell them apart;
        and the targets to check, both."""
        other = next(name for name in project.linux_targets()
                     if name != project.native_target().name and project.artefacts(name).rpm)
        dist = self.release()
        for kind in ("deb", "rpm"):
            if (dist / getattr(self.names, kind)).exists():
                shutil.copy(dist / getattr(self.names, kind),
                            dist / getattr(project.artefacts(other), kind))
        return dist, other, [project.native_target().name, other]

    def test_lintian_names_the_deb(self):
        """The small .debs are no Debian packages that lintian passes (no
        Section, a copyright without notice): each finding names its file."""
        tests.needs("lintian")
        dist, other, targets = self.two_of_each()
        self.assertEqual(self.found(dist, {"lintian"}, targets),
                         {(self.names.deb, "lintian"), (project.artefacts(other).deb, "lintian")})

    def test_rpmlint_names_the_rpm(self):
        self.need_rpm()
        tests.needs("rpmlint")
        # Their toohot is a script, where rpmlint asks for a binary (no-binary).
        dist, other, targets = self.two_of_each()
        self.assertEqual(self.found(dist, {"rpmlint"}, targets),
                         {(self.names.rpm, "rpmlint"), (project.artefacts(other).rpm, "rpmlint")})

    def test_deb_install(self):
        tests.needs("dpkg", "man")
        self.assertCatches("deb-install", self.names.deb,
                           self.release(Recipe(man_name=r"toohot \- something else")))

    def test_deb_install_with_a_users_path(self):
        """A user's path often lacks /usr/sbin and /sbin, where dpkg finds
        ldconfig and start-stop-daemon: the clean .deb installs all the
        same."""
        tests.needs("dpkg", "man")
        with mock.patch.dict(os.environ, {"PATH": "/usr/bin:/bin"}):
            self.assertEqual(self.found(self.clean, {"deb-install"}), set())

    def test_rpm_install(self):
        self.need_rpm()
        tests.needs("man")
        # rpm --root changes its root directory: as a user who is not root,
        # in a user namespace, which a container may forbid.
        if os.geteuid() and subprocess.run(["unshare", "--map-root-user", "true"],
                                           stderr=subprocess.DEVNULL).returncode:
            self.skipTest("needs root, or user namespaces, for rpm --root")
        self.assertCatches("rpm-install", self.names.rpm,
                           self.release(Recipe(man_name=r"toohot \- something else")))

    def test_spec(self):
        self.need_rpm()
        self.assertCatches("spec", self.names.rpm,
                           self.release(Recipe(rpm_summary="Tells the weather")))

    def test_spec_changelog_date(self):
        self.need_rpm()
        self.assertCatches("spec-changelog", "packaging/rpm/toohot.spec",
                           self.release(Recipe(changelog_date="2001-01-01")))

    def test_spec_changelog_items(self):
        """toohot.spec's newest entry must say what CHANGELOG.md's does: a
        copy of the tree whose CHANGELOG.md has another item fails."""
        self.need_rpm()
        self.assertNotIn("spec-changelog", {id for _, id in self.found(self.clean,
                                                                        {"spec-changelog"})})
        with tempfile.TemporaryDirectory() as top:
            top = Path(top)
            shutil.copytree(project.TOP / "packaging", top / "packaging")
            shutil.copy(project.TOP / "CMakeLists.txt", top)
            text = (project.TOP / "CHANGELOG.md").read_text(encoding="utf-8")
            heading = next(line for line in text.splitlines() if line.startswith("## "))
            (top / "CHANGELOG.md").write_text(
                text.replace(heading, f"{heading}\n\n- One item more.", 1), encoding="utf-8")
            with mock.patch.object(project, "TOP", top):
                found = self.found(self.clean, {"spec-changelog"})
        self.assertIn(("packaging/rpm/toohot.spec", "spec-changelog"), found)


    def test_package_changelog(self):
        """The newest entry of each package's changelog must be of its own
        version; a rebuild's must say why, naming the glibc that its .deb
        is built with and a CVE: each broken in a release of its own."""
        self.need_rpm()
        tests.needs("dpkg-parsechangelog")
        both = {(self.names.deb, "package-changelog"), (self.names.rpm, "package-changelog")}
        self.assertEqual(self.found(self.clean, {"package-changelog"}), set())
        self.assertEqual(self.found(self.release(Recipe(changelog_version="0.9.0",
                                                        rpm_changelog_version="0.9.0-1")),
                                    {"package-changelog"}), both)
        why = f"Rebuilt with glibc {GLIBC}, which fixes CVE-2025-4802."
        with mock.patch.object(project, "identity", return_value=f"{project.version()}+b1"):
            for text, wrong in ((why, False), (why.replace("CVE-2025-4802", "a flaw"), True),
                                (why.replace(GLIBC, "2.36-9+deb12u1"), True)):
                with self.subTest(text):
                    dist = Path(tempfile.mkdtemp(dir=self.folder.name)) / "rebuild"
                    names, _ = make_release(dist, Recipe(changelog_text=text))
                    self.assertEqual(self.found(dist, {"package-changelog"}), {
                        (names.deb, "package-changelog"),
                        (names.rpm, "package-changelog")} if wrong else set())


def made_packages(dist):
    """Builds this tree and packs it with cpack, as BUILDING.md has users
    do, and copies the native target's packages into dist; beside it, what
    a build or cpack that failed said, or nothing."""
    dist.mkdir(parents=True)
    with tempfile.TemporaryDirectory() as work:
        build, said = Path(work) / "build", ""
        for command in (["cmake", "-S", str(project.TOP), "-B", str(build), "-DBUILD_TESTING=OFF"],
                        ["cmake", "--build", str(build)], ["cpack"]):
            done = subprocess.run(command, cwd=build if command == ["cpack"] else project.TOP,
                                  env=tests.build_environment(), stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
            if done.returncode:
                said = done.stdout or f"{command[0]} failed"
                break
        for name in project.artefacts(project.native_target().name).names():
            if not said:
                shutil.copy(build / name, dist)
    (dist.parent / "made").write_text(said, encoding="utf-8")


class MadePackages(unittest.TestCase):
    """The packages that cpack makes of this tree, as BUILDING.md has users
    make them: lintian and rpmlint find nothing in them, so that a check
    that found something in any package would fail here, and they hold
    exactly what package-contents.table says."""

    @classmethod
    def setUpClass(cls):
        tests.needs("cmake", "cpack", "rpmbuild", "dpkg-query", "python3")
        cls.names = project.artefacts(project.native_target().name)
        cls.dist = tests.shared(cls, "dist", made_packages)

    def setUp(self):
        made = (self.dist.parent / "made").read_text(encoding="utf-8")
        self.assertEqual(made, "", made)

    def found(self, only):
        return [(finding.artefact, finding.check, finding.text) for finding in
                check.run(self.dist, [project.native_target().name], set(only))]

    def test_lintian_and_rpmlint_find_nothing(self):
        tests.needs("lintian", "rpmlint")
        self.assertEqual(self.found({"lintian", "rpmlint"}), [])
        self.assertEqual(sorted(path.name for path in self.dist.iterdir()),
                         sorted(self.names.names()))

    def test_each_holds_the_files_of_the_table(self):
        self.assertEqual(self.found({"files", "owners"}), [])

    def test_the_tools_leave_nothing_in_the_temporary_folder(self):
        """lintian leaves a file in the temporary folder at every run: the
        checks give their tools one of their own, which goes with them."""
        tests.needs("lintian")
        with tempfile.TemporaryDirectory() as folder, \
                mock.patch.dict(os.environ, {"TMPDIR": folder}):
            self.assertEqual(self.found({"lintian"}), [])
            self.assertEqual(os.listdir(folder), [])


class Validator(ReleaseCase):
    def test_bom_valid(self):
        """The CycloneDX library passes the small bill and fails one whose
        component has a type that CycloneDX 1.5 does not have; the package
        URL library fails a package URL it cannot parse, one whose
        version is not its component's, one of a file that is not of
        toohot, and a Debian one without the release of the bill's
        operating system; and a vulnerability that names what it affects
        other than by a BOM-Link to an element of the bill fails."""
        tests.needs("node", "npm")
        if subprocess.run(["npm", "ping"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode:
            self.skipTest("npm cannot reach its registry")
        def gadget(bill):
            bill["components"][0]["type"] = "gadget"

        def unparsable(bill):
            bill["metadata"]["component"]["purl"] = "pkg:generic"

        def other_version(bill):
            library = next(part for part in bill["components"] if part["type"] == "library")
            library["version"] += "+b1"

        def no_distro(bill):
            library = next(part for part in bill["components"] if part["type"] == "library")
            library["purl"] = library["purl"].replace("&distro=debian-12", "")

        def links_and_package(bill):
            """Three faults that the validator names at once, each on a line:
            a reference that is not a BOM-Link, one to no element of the
            bill, and a file's package URL of another package."""
            library = next(part for part in bill["components"] if part["type"] == "library")
            serial = bill["serialNumber"].removeprefix("urn:uuid:")
            bill["vulnerabilities"] = [
                {"id": "CVE-2026-0861", "analysis": {"state": "in_triage"},
                 "affects": [{"ref": library["bom-ref"]}]},
                {"id": "CVE-2025-0395", "analysis": {"state": "in_triage"},
                 "affects": [{"ref": f"urn:cdx:{serial}/1#nothing"}]}]
            deb = next(part for part in bill["components"] if part.get("name", "").endswith(".deb"))
            deb["purl"] = deb["purl"].replace("/toohot@", "/cool@")

        for fault, *texts in ((gadget, "is not valid CycloneDX 1.5"),
                              (unparsable, "pkg:generic cannot be parsed"),
                              (other_version, "gives the version"),
                              (no_distro, "gives the distro"),
                              (links_and_package, "CVE-2026-0861 affects gcc-12@",
                               "CVE-2025-0395 affects urn:cdx:", "gives the name \"cool\"")):
            with self.subTest(fault.__name__):
                dist = self.with_bill(fault)
                found = check.run(dist, self.TARGETS, {"bom-valid"})
                self.assertEqual([finding.artefact for finding in found], [project.bill()])
                for text in texts:
                    self.assertIn(text, found[0].text)
        self.assertEqual(self.found(self.clean, {"bom-valid"}), set())

    def test_the_validator_is_installed_once(self):
        """With TOOHOT_VALIDATOR_CACHE, a run installs the validator into it
        and the next takes it from there, with no npm; without an install
        there and without npm, it cannot be installed, and says so."""
        tests.needs("node", "npm")
        with tempfile.TemporaryDirectory() as folder:
            cache = Path(folder) / "cache"
            bin = Path(folder) / "bin"
            bin.mkdir()
            (bin / "node").symlink_to(shutil.which("node"))
            for path, cached, found in ((os.environ["PATH"], cache, set()),
                                        (str(bin), cache, set()),
                                        (str(bin), Path(folder) / "empty", {"bom-valid"})):
                with self.subTest(path=path, cache=cached.name), mock.patch.dict(
                        os.environ, {"PATH": path, "TOOHOT_VALIDATOR_CACHE": str(cached)}):
                    self.assertEqual({id for _, id in self.found(self.clean, {"bom-valid"})},
                                     found)
            self.assertEqual(len([path for path in cache.iterdir() if path.is_dir()]), 1)


class ValidatorCache(unittest.TestCase):
    def test_runs_that_start_together_install_once(self):
        """Runs that find no install in the cache at once, as the tests'
        do, wait for the first one's and take it."""
        installs = []

        def install(folder, _context):
            installs.append(folder)
            time.sleep(0.5)
            (folder / "node_modules").mkdir()
            return validator.Installed()

        with tempfile.TemporaryDirectory() as work, mock.patch.object(validator, "install",
                                                                      install):
            cache, got = Path(work) / "cache", []
            context = types.SimpleNamespace(scratch=Path(work), env=os.environ)

            def run(name):
                (Path(work) / name).mkdir()
                got.append(validator.cached_install(Path(work) / name, context, cache))

            runs = [threading.Thread(target=run, args=(f"run{number}",)) for number in range(3)]
            for started in runs:
                started.start()
            for started in runs:
                started.join()
            self.assertEqual(len(installs), 1)
            self.assertEqual(len(got), 3)
            self.assertNotIn(None, got)
            for number in range(3):
                self.assertTrue((Path(work) / f"run{number}" / "node_modules").is_dir())


if __name__ == "__main__":
    unittest.main()
