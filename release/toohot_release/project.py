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


def table_rows(text, columns):
    """Each row of one of the tooling's tables (blank lines and # comments
    aside): its line, and its cells, the last of them the rest of the line."""
    for line in text.splitlines():
        if line.strip() and not line.startswith("#"):
            yield line, line.split(None, columns - 1)


def linux_targets():
    """The rows of the table, by name, in its order."""
    rows = {}
    # Nine cells without blanks, then the machine, which may hold some.
    for line, cells in table_rows(TABLE.read_text(encoding="utf-8"), 10):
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


CHANGELOG = "CHANGELOG.md"
# A heading of CHANGELOG.md: "## VERSION (YYYY-MM-DD)"; a rebuild of
# VERSION, its code packed again with a newer C library, is VERSION+bN, the
# Nth one. cmake/DebianChangelog.cmake reads the headings too.
RELEASE = r"([0-9]+(?:\.[0-9]+)*)(?:\+b([1-9][0-9]*))?"
HEADING = re.compile(rf"## {RELEASE} \(([0-9]{{4}}-[0-9]{{2}}-[0-9]{{2}})\)")
# What a rebuild's entry must say: the glibc it holds now, as Debian's
# version, and the CVEs that glibc fixes.
GLIBC_NAMED = re.compile(r"(?<![\w.-])glibc ((?:[0-9]+:)?[0-9][A-Za-z0-9.+~-]*[A-Za-z0-9+~])")
CVE = re.compile(r"(?<![\w-])CVE-[0-9]{4}-[0-9]{4,}(?![\w-])")
REBUILD_MARK = "+b"


@dataclasses.dataclass(frozen=True)
class Entry:
    """An entry of CHANGELOG.md: its version, rebuild (0 for none), date
    and the text below its heading."""
    version: str
    rebuild: int
    date: str
    text: str

    @property
    def release(self):
        return f"{self.version}{REBUILD_MARK}{self.rebuild}" if self.rebuild else self.version


def changelog(text=None):
    """The entries of CHANGELOG.md, newest first; fails on a heading that is
    not one of an entry."""
    text = (TOP / CHANGELOG).read_text(encoding="utf-8") if text is None else text
    entries = []
    for line in text.splitlines():
        if line.startswith("## "):
            found = HEADING.fullmatch(line)
            if not found:
                raise ReleaseError(f"CHANGELOG.md: a heading is \"## VERSION (YYYY-MM-DD)\" "
                                   f"or, for a rebuild, \"## VERSION+bN (YYYY-MM-DD)\": "
                                   f"{line!r}")
            entries.append([found.group(1), int(found.group(2) or 0), found.group(3), []])
        elif entries:
            entries[-1][3].append(line)
    return [Entry(version, rebuild, date, "\n".join(lines)) for version, rebuild, date, lines
            in entries]


def rebuild_wrong(entry, older):
    """What is wrong with a rebuild's entry, which older, the next entry
    down, must be the entry of its version or of the rebuild before; None
    where nothing is."""
    if older is None or (older.version, older.rebuild) != (entry.version, entry.rebuild - 1):
        before = f"{entry.version}{REBUILD_MARK}{entry.rebuild - 1}" if entry.rebuild > 1 \
            else entry.version
        return f"the entry of {entry.release} must follow that of {before}"
    if older.date > entry.date:
        return f"{entry.release} is dated before {older.release}"
    if not GLIBC_NAMED.search(entry.text) or not CVE.search(entry.text):
        return (f"the entry of {entry.release} must say why: \"glibc VERSION\" (Debian's "
                "version of the glibc it holds now) and each CVE-YYYY-NNNN that it fixes")
    return None


def rebuilds(text=None):
    """The entries of the newest version, newest first: its rebuilds, each
    checked, then its own; fails where the newest is not of project()'s
    VERSION."""
    entries = changelog(text)
    if not entries:
        raise ReleaseError("CHANGELOG.md has no \"## VERSION (YYYY-MM-DD)\" heading")
    if entries[0].version != version():
        raise ReleaseError(f"CHANGELOG.md: the newest entry is of {entries[0].version}, but "
                           f"project() says {version()}")
    for at, entry in enumerate(entries[:entries[0].rebuild]):
        wrong = rebuild_wrong(entry, entries[at + 1] if at + 1 < len(entries) else None)
        if wrong:
            raise ReleaseError(f"CHANGELOG.md: {wrong}")
    return entries[:entries[0].rebuild + 1]


def identity():
    """What names the release and its files: project()'s VERSION, and for
    its Nth rebuild VERSION+bN, which is also the Debian package's version."""
    return rebuilds()[0].release


def upstream(release=None):
    """The VERSION of a release's identity, less its rebuild."""
    return (release or identity()).split(REBUILD_MARK)[0]


def rpm_release(release=None):
    """The release of toohot's RPM package, which its version is followed
    by: 1, and N + 1 for the Nth rebuild."""
    _, mark, rebuild = (release or identity()).partition(REBUILD_MARK)
    return str(int(rebuild) + 1 if mark else 1)


def next_rebuild(release):
    """The identity of the rebuild after release, which must be one."""
    found = re.fullmatch(RELEASE, release)
    if not found:
        raise ValueError(f"{release!r} is no release of toohot")
    return f"{found.group(1)}{REBUILD_MARK}{int(found.group(2) or 0) + 1}"


def rpm_version(release=None):
    return f"{upstream(release)}-{rpm_release(release)}"


def source_tarball(release=None):
    return f"toohot-{release or identity()}.tar.gz"


def bill(release=None):
    return f"toohot-{release or identity()}.cdx.json"


def sources_list(release=None):
    return f"toohot-{release or identity()}-sources.txt"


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
    release = release or identity()
    if name == WINDOWS:
        return Artefacts(name, zip=f"toohot-{release}-win64.zip")
    target = linux_targets()[name]
    return Artefacts(
        name,
        tarball=f"toohot-{release}-Linux-{target.processor}.tar.gz",
        deb=f"toohot_{release}_{target.debian}.deb",
        rpm=f"toohot-{rpm_version(release)}.{target.rpm}.rpm" if target.rpm else None,
    )


# What each kind of package (a field of Artefacts) holds, one row a file.
CONTENTS = Path(__file__).with_name("package-contents.table")
PACKAGE_KINDS = ("tarball", "deb", "rpm", "zip")


def package_contents():
    """The paths that each kind of package holds, by kind, in the table's
    order."""
    contents = {kind: [] for kind in PACKAGE_KINDS}
    for line, cells in table_rows(CONTENTS.read_text(encoding="utf-8"), 2):
        if len(cells) != 2 or cells[0] not in contents or " " in cells[1]:
            raise ReleaseError(f"{CONTENTS.name}: this row is not a kind of package "
                               f"({', '.join(PACKAGE_KINDS)}) and a path:\n  {line}")
        contents[cells[0]].append(cells[1])
    return contents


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
    return f"{homepage.rstrip('/')}/releases/{release or identity()}/"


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
