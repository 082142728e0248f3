"""What the project says of itself, each read from the one file that holds
it: the version of project(), the Linux targets of cmake/linux-targets.table,
the names of the release's artefacts, the commit and its time, and the
commands the docs give."""

import dataclasses
import os
import re
import subprocess
from pathlib import Path

from .errors import ReleaseError

TOP = Path(__file__).resolve().parents[2]
TABLE = TOP / "cmake" / "linux-targets.table"
WINDOWS = "windows"


def version():
    """The VERSION of project() in CMakeLists.txt."""
    text = (TOP / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"^project\(toohot\b[^)]*?^\s*VERSION ([0-9][0-9.]*)$", text, re.M | re.S)
    if not found:
        raise ReleaseError("no VERSION in CMakeLists.txt's project()")
    return found.group(1)


@dataclasses.dataclass(frozen=True)
class Target:
    """A row of cmake/linux-targets.table; None where the table has a -."""
    name: str
    processor: str
    triplet: str
    qemu: str
    debian: str
    rpm: str
    glibc: str
    elf_class: str
    flag: str
    machine: str


def linux_targets():
    """The rows of the table, by name, in its order."""
    rows = {}
    for line in TABLE.read_text(encoding="utf-8").splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        # Nine cells without blanks, then the machine, which may hold some.
        cells = line.split(None, 9)
        if len(cells) != 10:
            raise ReleaseError(f"{TABLE.name}: this row does not have ten columns:\n  {line}")
        target = Target(*(None if cell == "-" else cell for cell in cells))
        rows[target.name] = target
    return rows


def target_names():
    """Every target a release is made for: the table's, then Windows."""
    return [*linux_targets(), WINDOWS]


def native_target():
    """The target of the table that is this machine's processor."""
    machine = os.uname().machine
    for target in linux_targets().values():
        if target.processor == machine:
            return target
    raise ReleaseError(f"no target of {TABLE.name} is this machine's ({machine})")


def cross_target():
    """The first target of the table that is not of this machine's
    processor: one that is cross-built here."""
    machine = os.uname().machine
    return next(target for target in linux_targets().values() if target.processor != machine)


def source_tarball(release=None):
    return f"toohot-{release or version()}.tar.gz"


def bill(release=None):
    return f"toohot-{release or version()}.cdx.json"


def sources_list(release=None):
    return f"toohot-{release or version()}-sources.txt"


# The release of toohot's RPM package, which its version is followed by.
RPM_RELEASE = "1"


@dataclasses.dataclass(frozen=True)
class Artefacts:
    """The names of one target's artefacts in a release; None for a kind
    that the target has none of."""
    target: str
    tarball: str = None
    deb: str = None
    rpm: str = None
    zip: str = None

    def names(self):
        return [name for name in (self.tarball, self.deb, self.rpm, self.zip) if name]


def artefacts(name, release=None):
    """The artefacts of the target name, as their ecosystems name them."""
    release = release or version()
    if name == WINDOWS:
        return Artefacts(name, zip=f"toohot-{release}-win64.zip")
    target = linux_targets()[name]
    return Artefacts(
        name,
        tarball=f"toohot-{release}-Linux-{target.processor}.tar.gz",
        deb=f"toohot_{release}_{target.debian}.deb",
        rpm=f"toohot-{release}-{RPM_RELEASE}.{target.rpm}.rpm" if target.rpm else None,
    )


# The manifests of the Windows package managers, made from the zip: winget's
# set (its identifier has the Publisher.Package form that winget-pkgs asks
# for) and Scoop's, for a bucket of the project's own.
WINGET_ID = "Toohot.Toohot"
WINGET_SCHEMA = "1.28.0"
SCOOP_MANIFEST = "toohot.json"


def winget_manifests():
    """The files of winget's manifest set, by ManifestType."""
    return {"version": f"{WINGET_ID}.yaml", "installer": f"{WINGET_ID}.installer.yaml",
            "defaultLocale": f"{WINGET_ID}.locale.en-US.yaml"}


def manifests():
    return [*winget_manifests().values(), SCOOP_MANIFEST]


def default_homepage():
    """TOOHOT_HOMEPAGE as the build has it unless a builder sets it, read
    from where the build says it."""
    text = (TOP / "cmake" / "Packaging.cmake").read_text(encoding="utf-8")
    return re.search(r'^set\(TOOHOT_HOMEPAGE "([^"]+)" CACHE', text, re.M).group(1)


def packages(homepage):
    """The URL of the signed apt and dnf repositories, below the home page."""
    return f"{homepage.rstrip('/')}/packages"


def downloads(homepage, release=None):
    """The URL of the folder that holds a release's files, below the home
    page (TOOHOT_HOMEPAGE), the one setting that every URL comes from."""
    return f"{homepage.rstrip('/')}/releases/{release or version()}/"


def signed_zip(release=None):
    """The zip whose toohot.exe is signed (Authenticode), where the release
    is signed."""
    return artefacts(WINDOWS, release).zip.replace(".zip", "-signed.zip")


def top_folder(artefact):
    """The folder at the top of an archive: its name less its ending."""
    for ending in (".tar.gz", ".zip"):
        if artefact.endswith(ending):
            return artefact[: -len(ending)]
    raise ValueError(f"{artefact} is not an archive with a top folder")


def source_commit():
    """The commit the tree is of: from git in a checkout, and in an unpacked
    source tarball from what git archive wrote into cmake/source-commit."""
    if (TOP / ".git").exists():
        return subprocess.run(["git", "-C", str(TOP), "rev-parse", "HEAD"], check=True,
                              stdout=subprocess.PIPE, text=True).stdout.strip()
    return (TOP / "cmake" / "source-commit").read_text(encoding="utf-8").strip()


def source_time():
    """The commit's time in seconds since 1970, read the same way."""
    if (TOP / ".git").exists():
        return int(subprocess.run(["git", "-C", str(TOP), "log", "-1", "--format=%ct"], check=True,
                                  stdout=subprocess.PIPE, text=True).stdout)
    return int((TOP / "cmake" / "source-date").read_text(encoding="utf-8"))


# The commands that the docs tell a user to type, as they stand there; what
# the scripts run is read from the docs, so that one cannot change alone.
TEST_COMMAND = ("README.md",
                "cmake -B build && cmake --build build && ctest --test-dir build --output-on-failure")
PRESET_COMMAND = ("BUILDING.md",
                  "cmake --preset PRESET && cmake --build --preset PRESET && ctest --preset PRESET")
PACKAGER_LINES = ("BUILDING.md", (
    "export DEB_BUILD_MAINT_OPTIONS=hardening=+all",
    'export CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"',
    'export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"',
    "cmake -B build -DCMAKE_BUILD_TYPE=None -DTOOHOT_STATIC=OFF -DCMAKE_INSTALL_PREFIX=/usr",
    "cmake --build build",
    "ctest --test-dir build --output-on-failure",
    'DESTDIR="$PWD/staging" cmake --install build',
))


def doc_command(doc, line):
    """The line of the doc that is exactly line; fails where there is none."""
    if line not in (TOP / doc).read_text(encoding="utf-8").splitlines():
        raise ReleaseError(f"{doc} lacks: {line}")
    return line


def preset_command(preset):
    return doc_command(*PRESET_COMMAND).replace("PRESET", preset)
