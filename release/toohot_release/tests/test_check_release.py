"""release/check on the release as a whole: its names, SHA256SUMS, the bill,
the C library's source, the targets named, and the command itself."""

import contextlib
import io
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from toohot_release import check, debian, project, tests
from toohot_release.findings import Finding
from toohot_release.tests.artefacts import ReleaseCase, seal, sha256

RELEASE_CHECKS = {"present", "sha256sums", "bom-lists", "glibc-source"}


class Release(ReleaseCase):
    def test_present(self):
        dist = self.release()
        (dist / self.names.deb).unlink()
        seal(dist)
        self.assertCatches("present", self.names.deb, dist)

    def test_changed_checksum_names_the_artefact(self):
        dist = self.release()
        sums = dist / "SHA256SUMS"
        digest = sha256(dist / self.names.tarball)
        sums.write_text(sums.read_text().replace(digest, "0" * 64), encoding="utf-8")
        self.assertCatches("sha256sums", self.names.tarball, dist)

    def test_sha256sums_lists_every_artefact(self):
        dist = self.release()
        sums = dist / "SHA256SUMS"
        sums.write_text("".join(line + "\n" for line in sums.read_text().splitlines()
                                if not line.endswith(self.windows.zip)), encoding="utf-8")
        self.assertCatches("sha256sums", self.windows.zip, dist)

    def test_bill_lists_the_artefacts_with_their_checksums(self):
        dist = self.release()
        bill = json.loads((dist / project.bill()).read_text())
        bill["components"] = [part for part in bill["components"]
                              if part["name"] != self.names.deb]
        bill["components"][0]["hashes"][0]["content"] = "0" * 64
        (dist / project.bill()).write_text(json.dumps(bill), encoding="utf-8")
        seal(dist)
        self.assertCatches("bom-lists", project.bill(), dist)
        # One for the artefact left out, one for the checksum.
        self.assertEqual(len(check.run(dist, self.TARGETS, {"bom-lists"})), 2)

    def test_bill_as_scanners_read_it(self):
        """Each fault that leaves a scanner blind, or matching another
        Debian release, is one finding of its own."""
        def no_distro(bill):
            library = next(part for part in bill["components"] if part["type"] == "library")
            library["purl"] = library["purl"].replace("&distro=debian-12", "")

        def no_system(bill):
            bill["components"] = [part for part in bill["components"]
                                  if part["type"] != "operating-system"]

        def other_system(bill):
            bill["components"][-1]["version"] = "11"

        def two_systems(bill):
            bill["components"].append(dict(bill["components"][-1], version="11"))

        def nested(bill):
            libraries = [part for part in bill["components"] if part["type"] == "library"]
            bill["components"] = [part for part in bill["components"] if part not in libraries]
            bill["components"][0]["components"] = libraries

        def no_dependencies(bill):
            del bill["dependencies"]

        for fault, text in ((no_distro, "does not name the Debian release"),
                            (no_system, "names 0 operating systems"),
                            (other_system, "does not name the Debian release"),
                            (two_systems, "names 2 operating systems"),
                            (nested, "nests components in"),
                            (no_dependencies, f"does not give the code in {self.names.tarball}")):
            with self.subTest(fault.__name__):
                dist = self.with_bill(fault)
                self.assertCatches("bom-lists", project.bill(), dist)
                texts = [finding.text for finding in check.run(dist, self.TARGETS, {"bom-lists"})]
                self.assertTrue(any(text in found for found in texts), texts)

    def test_glibc_source(self):
        for fault in ("piece", "account"):
            with self.subTest(fault):
                dist = self.release(name=fault)
                sources = dist / project.sources_list()
                piece = next(dist.glob("glibc_*.dsc"))
                if fault == "piece":
                    piece.write_bytes(piece.read_bytes() + b"\n")
                    artefact = piece.name
                else:
                    sources.write_text(sources.read_text().replace("glibc 2.36", "glibc 2.35"),
                                       encoding="utf-8")
                    artefact = sources.name
                seal(dist)
                self.assertCatches("glibc-source", artefact, dist)

    def test_subset_of_a_whole_release(self):
        """The targets named are checked in a release that holds others too;
        their artefacts, in SHA256SUMS and the bill, are no findings. The
        whole release must hold every target's, and nothing else."""
        dist = self.release()
        other = next(name for name in project.linux_targets()
                     if name != project.native_target().name)
        extra = project.artefacts(other).tarball
        shutil.copy(dist / self.names.tarball, dist / extra)
        bill = json.loads((dist / project.bill()).read_text())
        entry = dict(bill["components"][0], name=extra, hashes=[
            {"alg": "SHA-256", "content": sha256(dist / extra)}])
        bill["components"].append(entry)
        (dist / project.bill()).write_text(json.dumps(bill), encoding="utf-8")
        seal(dist)
        self.assertEqual(self.found(dist, RELEASE_CHECKS), set())
        whole = self.found(dist, RELEASE_CHECKS, targets=[])
        self.assertIn((project.artefacts(other).deb, "present"), whole)
        (dist / "stray.txt").write_text("\n", encoding="utf-8")
        self.assertIn(("stray.txt", "present"), self.found(dist, RELEASE_CHECKS, targets=[]))
        self.assertNotIn(("stray.txt", "present"), self.found(dist, RELEASE_CHECKS))


class Command(unittest.TestCase):
    def main(self, argv):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = check.main(argv)
        return status, out.getvalue(), err.getvalue()

    def test_bad_usage(self):
        with tempfile.TemporaryDirectory() as dist:
            file = Path(dist) / "file"
            file.write_text("\n", encoding="utf-8")
            for argv in ([], ["--help"], [dist, "vax"], [dist, "-x"], [str(file)],
                         [str(Path(dist) / "none")]):
                with self.subTest(argv=argv):
                    status, out, err = self.main(argv)
                    self.assertEqual((status, out), (2, ""))
                    self.assertIn("usage: release/check DIST [TARGET...]", err)

    def test_findings_then_status_1_and_clean_status_0(self):
        out = io.StringIO()
        # A tool's report of many lines is one line too.
        findings = [Finding("a.deb", "files", "one"), Finding("b.rpm", "rpm-fields", "two\nthree")]
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            self.assertEqual(check.report("dist", findings), 1)
        self.assertEqual(out.getvalue(), "a.deb: [files] one\nb.rpm: [rpm-fields] two | three\n")
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.assertEqual(check.report("dist", []), 0)
        self.assertEqual(len(out.getvalue().splitlines()), 1)

    def test_every_finding_is_collected(self):
        """One check that fails does not stop the others, nor its own other
        findings."""
        with tempfile.TemporaryDirectory() as dist:
            found = check.run(dist, [project.native_target().name, project.windows().name],
                              {"present", "sha256sums"})
        names = project.artefacts(project.native_target().name).names()
        self.assertLessEqual({(name, "present") for name in names},
                             {(finding.artefact, finding.check) for finding in found})
        self.assertIn(("SHA256SUMS", "sha256sums"),
                      {(finding.artefact, finding.check) for finding in found})

    def test_launcher_from_a_path_of_any_letters(self):
        """release/check runs from a folder whose path holds blanks, quotes,
        brackets, & and $ and letters beyond ASCII, and takes such a DIST
        as one argument: an empty one has every artefact missing."""
        needs = {**debian.needs_of(["check"]), **debian.emulator_needs(project.target_names())}
        # Without them, the check would install them.
        tests.needs(*sorted(needs))
        with tempfile.TemporaryDirectory() as folder:
            odd = Path(folder) / "a b (c) [d] & 'e' $f é"
            (odd / "dist é").mkdir(parents=True)
            (odd / "release").symlink_to(project.TOP / "release")
            env = {**os.environ, "PYTHONPATH": ""}
            # Not from release/, where python3 -m would find the package
            # whatever PYTHONPATH the launcher set.
            runs = [subprocess.run([odd / "release" / "check", odd / name], cwd=odd, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    for name in ("no folder", "dist é")]
        self.assertEqual((runs[0].returncode, runs[0].stdout), (2, ""))
        self.assertIn("usage: release/check DIST [TARGET...]", runs[0].stderr)
        self.assertEqual(runs[1].returncode, 1)
        found = {tuple(re.match(r"^(\S+): \[([a-z0-9-]+)\] ", line).groups())
                 for line in runs[1].stdout.splitlines()}
        self.assertLessEqual({(name, "present") for name in self.every_name()}, found)

    @staticmethod
    def every_name():
        return [name for target in project.target_names()
                for name in project.artefacts(target).names()]

if __name__ == "__main__":
    unittest.main()
