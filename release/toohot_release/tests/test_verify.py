"""release/verify: its arguments, the pins and sources of its root, what it
says the root could not hold, and what it makes of a release whose files do
not match their checksums or that it cannot rebuild."""

import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from toohot_release import apt, debian, project, rebuilds, tests, verify
from toohot_release.tests.artefacts import seal

# This machine's target, one cross-built here, and their Debian
# architectures, from the table of targets.
NATIVE, CROSS, WINDOWS = project.native_target(), project.cross_target(), project.windows().name
HOST, FOREIGN = NATIVE.debian, CROSS.debian
# The compiler of the Windows target, as the tooling's table names it.
MINGW = next(iter(debian.target_needs([WINDOWS])))
# A target cross-built here with a compiler and an emulator other than
# CROSS's, whose tools a rebuild of CROSS and Windows does not need.
OTHER = next(target for target in project.linux_targets().values()
             if target.processor != NATIVE.processor and target.triplet != CROSS.triplet
             and target.qemu != CROSS.qemu)


class Arguments(unittest.TestCase):
    def test_what_it_takes(self):
        def given(only=(), source=None, key=None, report=None, reuse=None):
            return {"dist": Path("dist"), "only": list(only), "source": source, "key": key,
                    "report": report, "reuse": reuse}

        cases = [
            (["dist"], given()),
            (["dist", "--only", NATIVE.name, WINDOWS], given([NATIVE.name, WINDOWS])),
            (["dist", "--source", "t.tar.gz", "--only", WINDOWS],
             given([WINDOWS], Path("t.tar.gz"))),
            ([], None),
            (["--only", NATIVE.name], None),
            (["dist", "--only"], None),
            (["dist", "--only", "bogus"], None),
            (["dist", "--only", NATIVE.name, NATIVE.name], None),
            (["dist", NATIVE.name], None),
            (["dist", "--bad"], None),
            (["dist", "--key", "k.asc", "--source", "t"], given([], Path("t"), Path("k.asc"))),
            (["dist", "--source"], None),
            (["dist", "--key"], None),
            (["dist", "--source", "a", "--source", "b"], None),
            (["dist", "--report", "r.json", "--only", WINDOWS],
             given([WINDOWS], report=Path("r.json"))),
            (["dist", "--report"], None),
            (["dist", "--report", "a", "--report", "b"], None),
            (["dist", "--reuse", "kept", "--only", WINDOWS], given([WINDOWS], reuse=Path("kept"))),
            (["dist", "--reuse"], None),
            (["dist", "--reuse", "a", "--reuse", "b"], None),
        ]
        for argv, expected in cases:
            with self.subTest(argv=argv):
                self.assertEqual(verify.parse(argv), expected)

    def test_bad_usage_is_status_2(self):
        with tempfile.TemporaryDirectory() as folder:
            for argv in (["--only"], [folder], [folder, "--only", "bogus"]):
                with self.subTest(argv=argv), contextlib.redirect_stderr(io.StringIO()) as err:
                    self.assertEqual(verify.main(argv), 2)
                    self.assertIn("usage: release/verify DIST", err.getvalue())


class Root(unittest.TestCase):
    def test_every_recorded_package_of_this_machine_is_pinned(self):
        text = verify.preferences([(f"dpkg:{HOST}", "1.21.23"), ("cmake-data:all", "3.25.1-1"),
                                   (f"libc6:{FOREIGN}", "2.36-9"), (f"odd:{HOST}", None)], HOST)
        self.assertEqual(text, "Package: dpkg\nPin: version 1.21.23\nPin-Priority: 1001\n\n"
                               "Package: cmake-data\nPin: version 3.25.1-1\n"
                               "Pin-Priority: 1001\n\n")

    def test_what_a_rebuild_needs(self):
        # Without tests no emulator, outside a checkout no git, and MinGW-w64
        # only for Windows.
        cases = [
            ([CROSS.name], False, False, {f"{CROSS.triplet}-g++"},
             {f"qemu-{CROSS.qemu}", "git", MINGW}),
            ([CROSS.name, WINDOWS], True, True, {f"qemu-{CROSS.qemu}", "git", "wine",
                                                 MINGW},
             {f"{OTHER.triplet}-g++", f"qemu-{OTHER.qemu}"}),
        ]
        for targets, tests, checkout, present, absent in cases:
            with self.subTest(targets=targets, tests=tests):
                needs = debian.release_needs(targets, tests, checkout)
                self.assertLessEqual(present | {"cmake", "rpmbuild"}, set(needs))
                self.assertFalse(absent & set(needs))

    def test_what_the_root_did_not_hold(self):
        cross = f"g++-12-{CROSS.triplet}:{HOST}"
        recorded = [(f"dpkg:{HOST}", "1.21.22"), (f"make:{HOST}", "4.3-4.1"),
                    (cross, "12.2.0-14cross1")]
        # dpkg-query -W -f buildinfo.QUERY, cut down.
        installed = verify.installed_versions(
            f"dpkg\t1.21.23\t{HOST}\tlibc6\ttar\t\nmake:{HOST}\t4.3-4.1\t{HOST}\t\t\t\n"
            "git-man\t1:2.39.5-0+deb12u3\tall\t\t\t\n")
        self.assertEqual(installed, {f"dpkg:{HOST}": "1.21.23", f"make:{HOST}": "4.3-4.1",
                                     "git-man:all": "1:2.39.5-0+deb12u3"})
        # A whole release needs every recorded package; a try of some
        # targets only those the root holds.
        self.assertEqual(verify.not_had(recorded, installed, True),
                         [(f"dpkg:{HOST}", "1.21.22", "1.21.23"),
                          (cross, "12.2.0-14cross1", None)])
        self.assertEqual(verify.not_had(recorded, installed, False),
                         [(f"dpkg:{HOST}", "1.21.22", "1.21.23")])

    def test_only_the_sources_of_debians_archive(self):
        with tempfile.TemporaryDirectory() as folder:
            etc = Path(folder)
            (etc / "sources.list.d").mkdir()
            (etc / "sources.list.d" / "debian.sources").write_text(
                "Types: deb\nURIs: http://deb.example.org/debian\n"
                "Suites: bookworm bookworm-updates\nComponents: main contrib\n"
                "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n"
                "# another's archive, for the same release\n"
                "Types: deb\nURIs: https://other.example.org/apt\nSuites: bookworm\n"
                "Components: main\nSigned-By: /usr/share/keyrings/other.gpg\n\n"
                "Types: deb-src\nURIs: http://deb.example.org/debian\nSuites: bookworm\n"
                "Components: main\n", encoding="utf-8")
            (etc / "sources.list").write_text(
                "deb http://deb.example.org/debian-security bookworm-security main\n"
                "# deb http://deb.example.org/debian trixie main\n"
                "deb http://deb.example.org/debian trixie main\n", encoding="utf-8")
            (etc / "sources.list.d" / "tools.list").write_text(
                "deb [check-valid-until=no signed-by=/usr/share/keyrings/tools.gpg] "
                "https://tools.example.org/apt tools-bookworm main\n", encoding="utf-8")
            self.assertEqual(apt.debian_lines("bookworm", etc), [
                "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
                "http://deb.example.org/debian bookworm main contrib",
                "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
                "http://deb.example.org/debian bookworm-updates main contrib",
                "deb http://deb.example.org/debian-security bookworm-security main",
            ])


class Reuse(unittest.TestCase):
    def test_only_the_pins_that_change_what_apt_takes(self):
        """Of the recorded versions, the root is given a pin of one that
        the archive serves and apt would not take without it; not of one
        it takes anyway, nor of one that no index lists, nor of another
        architecture's."""
        tests.needs("apt-get", "apt-cache")
        with tempfile.TemporaryDirectory() as folder:
            archive = apt.Apt(Path(folder), [])
            names = [f"{name}:{HOST}" for name in ("libc6", "tzdata", "openssl", "libssl3")]
            served, taken = archive.served(names), archive.candidates(names)
            older = next(((name, version) for name in names for version in sorted(served[name])
                          if version != taken[name]), None)
            if older is None:
                self.skipTest("the archive serves one version of each")
            make = f"make:{HOST}"
            recorded = [older, (make, archive.candidates([make])[make]),
                        (f"dpkg:{HOST}", "1.0~unserved"), (f"libc6:{FOREIGN}", "2.36-9"),
                        (f"odd:{HOST}", None)]
            self.assertEqual(verify.changing_pins(recorded, HOST, archive), [older])
            self.assertEqual(verify.changing_pins(recorded[1:], HOST, archive), [])

    def test_a_rebuild_is_kept_whole_and_found_by_all_its_inputs(self):
        inputs = {"tarball": "0" * 64, "only": [NATIVE.name], "tooling": [["verify.py", "1" * 64]],
                  "indexes": {"deb.debian.org_debian_dists_bookworm_InRelease": "2" * 64}}
        with tempfile.TemporaryDirectory() as folder:
            out, kept = Path(folder) / "out", Path(folder) / "kept"
            (out / "rebuilt").mkdir(parents=True)
            for name in rebuilds.KEPT[1:]:
                (out / name).write_text(name, encoding="utf-8")
            (out / "rebuilt" / DEB).write_text("deb", encoding="utf-8")
            name = rebuilds.key(inputs)
            rebuilds.keep(kept, name, out)
            # Without one of its files it is not a kept rebuild.
            self.assertIsNone(rebuilds.find(kept, name))
            shutil.rmtree(kept)
            (out / rebuilds.KEPT[0]).write_text("installed", encoding="utf-8")
            rebuilds.keep(kept, name, out)
            self.assertEqual(sorted(path.name for path in kept.iterdir()), [name])
            self.assertEqual(rebuilds.find(kept, name), kept / name)
            rebuilds.take(rebuilds.find(kept, name), Path(folder) / "taken")
            self.assertEqual((Path(folder) / "taken" / "rebuilt" / DEB).read_text(), "deb")
            for changed in ({"tarball": "3" * 64}, {"only": [NATIVE.name, WINDOWS]},
                            {"tooling": [["verify.py", "4" * 64]]},
                            {"indexes": {"deb.debian.org_debian_dists_bookworm_InRelease":
                                         "5" * 64}}):
                with self.subTest(changed):
                    self.assertIsNone(rebuilds.find(kept, rebuilds.key({**inputs, **changed})))


    def test_the_nearest_kept_rebuild_names_what_differs(self):
        """Where no kept rebuild is of the same inputs, the nearest kept one
        says in which they differ: the archive's indexes alone, where it
        moved since; and nothing kept is None."""
        inputs = {"tarball": "0" * 64, "only": [NATIVE.name],
                  "indexes": {"bookworm_InRelease": "2" * 64}}
        with tempfile.TemporaryDirectory() as folder:
            out, kept = Path(folder) / "out", Path(folder) / "kept"
            (out / "rebuilt").mkdir(parents=True)
            for name in rebuilds.KEPT:
                (out / name).write_text(name, encoding="utf-8")
            self.assertIsNone(rebuilds.nearest(kept, inputs))
            other = {**inputs, "tarball": "3" * 64, "only": [WINDOWS]}
            for made_of in (inputs, other):
                rebuilds.keep(kept, rebuilds.key(made_of), out, made_of)
            moved = {**inputs, "indexes": {"bookworm_InRelease": "5" * 64}}
            self.assertEqual(rebuilds.nearest(kept, moved), ["indexes"])
            self.assertEqual(rebuilds.nearest(kept, inputs), [])
            self.assertEqual(rebuilds.nearest(kept, {**moved, "only": [WINDOWS]}),
                             ["indexes", "only"])


DEB = project.artefacts(NATIVE.name, "1.0.0").deb


class Release(unittest.TestCase):
    """A release whose files say nothing a rebuild could check."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dist = Path(self.folder.name)
        for name, text in (("toohot-1.0.0.tar.gz", "source"), (DEB, "deb")):
            (self.dist / name).write_text(text, encoding="utf-8")
        seal(self.dist)

    def tearDown(self):
        self.folder.cleanup()

    def verified(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            status = verify.main([str(self.dist)])
        return status, out.getvalue()

    def test_files_that_do_not_match_their_checksums(self):
        (self.dist / DEB).write_text("swapped", encoding="utf-8")
        status, said = self.verified()
        self.assertEqual(status, 1)
        self.assertIn("do not match SHA256SUMS", said)

    def test_no_build_record_is_no_verification(self):
        status, said = self.verified()
        self.assertEqual(status, 4)
        self.assertIn("not verified: the release has 0 build records", said)

    def test_a_record_of_another_machine_is_no_verification(self):
        (self.dist / f"toohot_1.0.0_{FOREIGN}.buildinfo").write_text(
            f"Format: 1.0\nVersion: 1.0.0\nToohot-Commit: {'0' * 40}\n"
            f"Build-Architecture: {FOREIGN}\n", encoding="utf-8")
        seal(self.dist)
        status, said = self.verified()
        self.assertEqual(status, 4)
        self.assertIn(f"built on {FOREIGN}", said)


# release/verify with its reading of the build record replaced by one that
# raises what the argument names: a fault of the tooling, or a failure it
# expects.
FAULTY_VERIFY = """import sys
from toohot_release import __main__, errors, verify
def the_record(dist, listed):
    raise {"fault": KeyError, "expected": errors.ReleaseError}[sys.argv[2]]("planted")
verify.the_record = the_record
sys.exit(__main__.main(["verify", sys.argv[1]]))
"""


class Faults(unittest.TestCase):
    """What verify says when its own code fails, as a process: neither a
    verdict on the release nor a friendly message."""

    setUp, tearDown = Release.setUp, Release.tearDown

    def run_faulty(self, kind):
        return subprocess.run([*project.PYTHON, "-c", FAULTY_VERIFY, str(self.dist), kind],
                              env={**os.environ, "PYTHONPATH": str(project.TOP / "release")},
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_a_fault_of_the_tooling_is_its_traceback_and_not_verified(self):
        done = self.run_faulty("fault")
        self.assertEqual(done.returncode, 4, done.stderr)
        self.assertTrue(done.stdout.endswith("release/verify: not verified: the tooling failed\n"),
                        done.stdout)
        self.assertIn("Traceback (most recent call last):", done.stderr)
        self.assertTrue(done.stderr.endswith("KeyError: 'planted'\n"), done.stderr)

    def test_an_expected_failure_is_its_message_and_not_verified(self):
        done = self.run_faulty("expected")
        self.assertEqual(done.returncode, 4, done.stderr)
        self.assertTrue(done.stdout.endswith("release/verify: not verified: planted\n"),
                        done.stdout)
        self.assertEqual(done.stderr, "")


class Signed(unittest.TestCase):
    def test_a_signed_release_compares_what_a_rebuild_makes(self):
        """A rebuild has no key: of a signed release it compares the
        unsigned zip and the rest, not the signed zip nor what names it,
        and says so."""
        zip_name = project.artefacts(project.windows().name).zip
        record = "toohot_1.0.0_amd64.buildinfo"
        names = sorted([zip_name, project.signed_zip(), *project.manifests(), project.bill(),
                        record, project.source_tarball()])
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            kept = verify.unsigned(names, project.version(), record)
        self.assertEqual(kept, sorted([zip_name, project.source_tarball()]))
        self.assertIn(f"{project.signed_zip()} is signed, and a rebuild has no key: it compares "
                      f"the unsigned {zip_name}", out.getvalue())
        dropped = sorted([project.signed_zip(), *project.manifests(), project.bill(), record])
        self.assertIn(f", and not {', '.join(dropped)}, which name the signed zip\n",
                      out.getvalue())
        # With --only, only artefacts are compared, none of which names it.
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.assertEqual(verify.unsigned([zip_name], project.version(), record), [zip_name])
        self.assertTrue(out.getvalue().endswith("(release/check shows it)\n"), out.getvalue())
