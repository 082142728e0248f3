"""The tests of the release tooling: each check proved by the fault it
catches, on small artefacts that the tests make."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from toohot_release import project

# What a packager's environment sets for the compiler and the linker: a
# build that a test runs of its own (another target, another generator, an
# RPM) takes its flags from its own configuration, and sees none of these.
BUILD_FLAGS = ("ASFLAGS", "ASMFLAGS", "CFLAGS", "CPPFLAGS", "CXXFLAGS", "DFLAGS", "FCFLAGS",
               "FFLAGS", "GCJFLAGS", "LDFLAGS", "OBJCFLAGS", "OBJCXXFLAGS")


def build_environment():
    """The environment of a build that a test runs: the caller's, but for
    BUILD_FLAGS and dpkg-buildflags' DEB_* settings."""
    return {key: value for key, value in os.environ.items()
            if key not in BUILD_FLAGS and not key.startswith("DEB_")}


# With this set to 1, a test of a golden file (fixtures/) writes the bytes
# it made there instead of comparing them, and is reported as skipped.
WRITE_GOLDEN = "TOOHOT_WRITE_GOLDEN"


def golden(case, path, made):
    """Compares the bytes made with the golden file path, or, with
    WRITE_GOLDEN=1 in the environment, writes them there anew."""
    if os.environ.get(WRITE_GOLDEN) == "1":
        path.write_bytes(made)
        raise unittest.SkipTest(f"wrote {path.name} anew ({WRITE_GOLDEN}=1): review it with "
                                "git diff")
    case.assertEqual(made, path.read_bytes())


def needs(*tools):
    """Skips the test, or in setUpClass the whole class, unless every tool
    is on PATH, naming those that are not."""
    missing = [tool for tool in tools
               if not (os.path.exists(tool) if "/" in tool else shutil.which(tool))]
    if missing:
        raise unittest.SkipTest(f"needs {', '.join(missing)}, which this machine lacks")


def scratch_dist(case):
    """An empty dist/ in a folder of the test case's own, removed after it;
    the folder."""
    folder = tempfile.TemporaryDirectory()
    case.addCleanup(folder.cleanup)
    (Path(folder.name) / "dist").mkdir()
    return Path(folder.name)


def copy_sources(top):
    """Copies into the folder top the files of the next commit: those git
    tracks and those it does not ignore."""
    files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others",
                            "--exclude-standard"], cwd=project.TOP, check=True,
                           stdout=subprocess.PIPE, text=True).stdout.split("\0")[:-1]
    for name in files:
        if os.path.lexists(project.TOP / name):
            (top / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(project.TOP / name, top / name, follow_symlinks=False)
