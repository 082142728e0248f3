"""The tests of the release tooling: each check proved by the fault it
catches, on small artefacts that the tests make."""

import fcntl
import hashlib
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


# Where a fixture that a class of tests makes in its setUpClass is kept for
# the other processes of the same build: the runner starts each test in a
# process of its own, and would make it once a test, not once a class.
SHARED = "TOOHOT_TEST_SHARED"
# The folders whose files decide what the fixtures hold.
SOURCES = ("CMakeLists.txt", "CHANGELOG.md", "README.md", "LICENSE", "cmake", "doc",
           "packaging", "release", "src", "tests", "windows")


def sources_digest():
    """The SHA-256 of the path and bytes of every file that a fixture may
    be made of, so that a changed file makes it anew."""
    digest = hashlib.sha256()
    for name in SOURCES:
        top = project.TOP / name
        for path in sorted([top] if top.is_file() else top.rglob("*")):
            if path.is_file() and "__pycache__" not in path.parts:
                digest.update(f"{path.relative_to(project.TOP)}\0".encode())
                digest.update(hashlib.sha256(path.read_bytes()).digest())
    return digest.hexdigest()


def shared(case, name, make, fixture=None):
    """The folder name that make(folder) fills for the test class case (or
    for every class that names the same fixture), made once for every
    process of the build whose sources are the same, where
    TOOHOT_TEST_SHARED names the build's folder of them (tests/CMakeLists.txt
    sets it); elsewhere made anew, removed with the class. Its tests only
    read it."""
    if not os.environ.get(SHARED):
        folder = tempfile.TemporaryDirectory()
        case.addClassCleanup(folder.cleanup)
        made = Path(folder.name) / name
        make(made)
        return made
    fixture = fixture or f"{case.__module__}.{case.__qualname__}"
    kept = Path(os.environ[SHARED]) / f"{fixture}-{sources_digest()}"
    kept.parent.mkdir(parents=True, exist_ok=True)
    with open(kept.parent / f"{kept.name}.lock", "w", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (kept / ".made").is_file():
            shutil.rmtree(kept, ignore_errors=True)
            make(kept / name)
            (kept / ".made").write_text("", encoding="utf-8")
    return kept / name
