"""release/run as a user runs it, in a copy of the checkout: the stages it
says as it goes, and the list of artefacts that it records in the bill, of
the kinds of the cpack generators that made them, whatever their names;
and release/check reading those kinds back."""

import json
import re
import shutil
import concurrent.futures
import io
import subprocess
import threading
import time
import types
import unittest
from pathlib import Path
from unittest import mock

from toohot_release import artefact, make, project, tests
from toohot_release.artefact import Kind
from toohot_release.check.base import read_bill
from toohot_release.tests.artefacts import ReleaseCase

# A try of Windows without its tests, release/run's quickest whole run: the
# stages it says, in order.
STAGES = ["source tarball", "fetch the C libraries", "build", "pack",
          "Windows signing and manifests", "build record", "bill", "sums", "repositories"]
# The stage that goes on beside those after it.
FETCH = "fetch the C libraries"
# The ending that the copy's cpack gives its zip: no zip's.
ODD = "zipped"


def checkout_copy(folder):
    """A git checkout, in folder, of the files that git tracks here, as they
    are in the tree, in one commit."""
    listed = subprocess.run(["git", "-C", str(project.TOP), "ls-files", "-z"], check=True,
                            stdout=subprocess.PIPE, text=True).stdout.split("\0")[:-1]
    for name in listed:
        if (project.TOP / name).is_file():
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(project.TOP / name, folder / name)
    git = ["git", "-C", str(folder), "-c", "user.name=t", "-c", "user.email=t@example.org"]
    subprocess.run([*git, "init", "-q"], check=True)
    subprocess.run([*git, "add", "-A"], check=True)
    subprocess.run([*git, "commit", "-q", "-m", "copy"], check=True,
                   env={**tests.build_environment(), "GIT_COMMITTER_DATE": "@1797866331 +0000",
                        "GIT_AUTHOR_DATE": "@1797866331 +0000"})


def odd_release(top):
    """Makes, in top, the copy whose cpack names its zip oddly, and runs
    release/run --no-tests --only windows there; its status and output go
    beside top."""
    top.mkdir(parents=True)
    checkout_copy(top)
    packaging = top / "cmake" / "Packaging.cmake"
    text = packaging.read_text(encoding="utf-8")
    packaging.write_text(text.replace("\ninclude(CPack)\n", "\nset(CPACK_ARCHIVE_FILE_EXTENSION"
                                      f" {ODD})\ninclude(CPack)\n"), encoding="utf-8")
    subprocess.run(["git", "-C", str(top), "-c", "user.name=t", "-c",
                    "user.email=t@example.org", "commit", "-q", "-a", "-m", "odd"], check=True)
    done = subprocess.run([str(top / "release" / "run"), "--no-tests", "--only",
                           project.windows().name], cwd=top, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True,
                          env={**tests.build_environment(), "CMAKE_BUILD_PARALLEL_LEVEL": "2"})
    (top.parent / "status").write_text(str(done.returncode), encoding="utf-8")
    (top.parent / "output").write_text(done.stdout, encoding="utf-8")


class OddlyNamedZip(unittest.TestCase):
    """One run of release/run --no-tests --only windows, in a copy whose
    cpack names its zip with an ending of no zip."""

    @classmethod
    def setUpClass(cls):
        tests.needs("git", "cmake", "cpack", "x86_64-w64-mingw32-g++")
        top = tests.shared(cls, "checkout", odd_release)
        cls.done = types.SimpleNamespace(
            returncode=int((top.parent / "status").read_text(encoding="utf-8")),
            stdout=(top.parent / "output").read_text(encoding="utf-8"))
        cls.dist = top / "dist"
        cls.zip = project.top_folder(project.artefacts(project.windows().name).zip) + "." + ODD

    def setUp(self):
        self.assertEqual(self.done.returncode, 0, self.done.stdout)

    def test_each_stage_is_said_as_it_starts_and_ends_in_order(self):
        """Each starts in order and ends once, with its time, before the
        next starts; but the fetch of the C libraries, which goes on beside
        the stages after it and ends before release/run does."""
        said = re.findall(r"^release/run: \[([^]]+)\] (started|goes on beside the stages after "
                          r"it|done in [0-9]+\.[0-9] s|failed after .*)$", self.done.stdout, re.M)
        self.assertEqual([name for name, state in said if state == "started"], STAGES,
                         self.done.stdout)
        for name in STAGES:
            states = [state for stage, state in said if stage == name]
            beside = ["goes on beside the stages after it"] if name == FETCH else []
            self.assertEqual(len(states), 2 + len(beside), (name, self.done.stdout))
            self.assertEqual(states[:-1], ["started", *beside], (name, self.done.stdout))
            self.assertRegex(states[-1], r"^done in ", (name, self.done.stdout))
        ended = [name for name, state in said if state.startswith("done in ")]
        self.assertEqual([name for name in ended if name != FETCH],
                         [name for name in STAGES if name != FETCH], self.done.stdout)

    def test_the_package_is_of_its_generators_kind_whatever_its_ending(self):
        """cpack's ZIP generator made it, so it is the zip: the manifests
        name it, and the bill lists it as the zip of Windows."""
        self.assertTrue((self.dist / self.zip).is_file(), sorted(self.dist.iterdir()))
        scoop = json.loads((self.dist / project.SCOOP_MANIFEST).read_text(encoding="utf-8"))
        self.assertTrue(scoop["url"].endswith("/" + self.zip), scoop["url"])
        self.assertEqual([(made.name, made.kind, made.target) for made in self.listed()],
                         [(self.zip, Kind.ZIP, project.windows().name)])

    def test_the_list_read_back_from_the_bill_is_what_was_made(self):
        """release/check's reading of the bill gives what the stages made:
        every artefact there is in the release, with the SHA-256 that
        SHA256SUMS gives it, and nothing else is one."""
        listed = self.listed()
        sums = dict(reversed(line.split("  ", 1)) for line in
                    (self.dist / "SHA256SUMS").read_text(encoding="utf-8").splitlines())
        _, files, *_ = read_bill(self.bill_text())
        for made in listed:
            self.assertTrue(made.path.is_file(), made)
            self.assertEqual(files[made.name]["hashes"][0]["content"], sums[made.name])
        others = set(sums) - {made.name for made in listed}
        self.assertEqual(others, {*project.manifests(), project.bill(),
                                  f"toohot_{project.identity()}_amd64.buildinfo"})

    def bill_text(self):
        return (self.dist / project.bill()).read_text(encoding="utf-8")

    def listed(self):
        return artefact.from_bill(read_bill(self.bill_text())[1], self.dist)


class Slow(io.StringIO):
    """Standard output that lets the other threads in at every write, as a
    busy machine may."""

    def write(self, text):
        time.sleep(0.001)
        return super().write(text)


class WholeLines(unittest.TestCase):
    def test_a_stage_beside_the_others_says_its_end_in_a_line_of_its_own(self):
        """The stage that goes on beside the others says its end from a
        thread of its own, while the main one says the next stages."""
        with mock.patch("sys.stdout", new=Slow()) as out:
            gate = threading.Event()

            def beside(_release):
                pool = concurrent.futures.ThreadPoolExecutor(1)
                future = pool.submit(gate.wait)
                pool.shutdown(wait=False)
                return future

            running = []
            make.run_stage(FETCH, beside, None, running)
            gate.set()
            for number in range(50):
                make.run_stage(f"stage {number}", lambda _release: 0, None, running)
            concurrent.futures.wait(running)
        lines = out.getvalue().splitlines()
        said = [line for line in lines
                if not re.fullmatch(r"release/run: \[[^]]+\] (started|goes on beside the stages "
                                    r"after it|done in [0-9.]+ s)", line)]
        self.assertEqual(said, [])
        self.assertIn(f"release/run: [{FETCH}] done in", out.getvalue())


class KindsFromTheBill(ReleaseCase):
    """release/check reads each artefact as the kind that the bill says
    release/run made it, not as its name would have it."""

    def says(self, kind):
        def fault(bill):
            for part in bill["components"]:
                if part["name"] == self.names.tarball:
                    part.setdefault("properties", []).insert(
                        0, {"name": artefact.KIND_PROPERTY, "value": kind.value})
        fault.__name__ = f"says-{kind.name}"
        return self.with_bill(fault)

    def test_an_archive_is_read_as_the_kind_the_bill_gives(self):
        native = [project.native_target().name]
        self.assertEqual(self.found(self.says(Kind.TARBALL), {"files"}, native), set())
        # A tarball that the bill calls a .deb cannot be read as one.
        self.assertEqual(self.found(self.says(Kind.DEB), {"files"}, native),
                         {(self.names.tarball, "files")})


if __name__ == "__main__":
    unittest.main()
