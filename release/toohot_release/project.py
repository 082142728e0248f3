"""What the project says of itself, each read from the one file that holds
it: the version of project(), the targets of cmake/linux-targets.table and
cmake/windows-targets.table, the names of the release's artefacts, the commit
and its time, and the commands the docs give."""

import dataclasses
import os
import re
import subprocess
import sys
from pathlib import Path

from .errors import ReleaseError

TOP = Path(__file__).resolve().parents[2]
TABLE = TOP / "cmake" / "linux-targets.table"
WINDOWS_TABLE = TOP / "cmake" / "windows-targets.table"
# The kinds of package a Windows target can be released in: the archives
# that the names of Artefacts give (.deb and RPM packages are Linux's).
ARCHIVES = ("tarball", "zip")
NEWLINES = {"lf": "\n", "crlf": "\r\n"}
# How the tooling starts Python again: the interpreter it runs in, writing
# no bytecode into the sources, with the standard library alone. What the
# machine's site-packages hold cannot change the tooling then, nor slow each
# start by the code that their .pth files run.
PYTHON = (sys.executable, "-B", "-S")


def version():
    """The VERSION of project() in CMakeLists.txt."""
    text = (TOP / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"^project\(toohot\b[^)]*?^\s*VERSION ([0-9][0-9.]*)$", text, re.M | re.S)
    if not found:
        raise ReleaseError("no VERSION in CMakeLists.txt's project()")
    return found.group(1)


@dataclasses.dataclass(frozen=True)
class Target:
    """A row of a table of targets: its cells, None where the table has a -
    or lacks the column, and what its table gives each of its rows. The
    first ten are the columns of cmake/linux-targets.table."""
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
    # The system, as CMAKE_SYSTEM_NAME and uname -s name it.
    system: str = "Linux"
    preset: str = None
    toolchain: str = None
    emulator: str = None
    # The Debian package of its compiler, TRIPLET-g++, where it is cross-built.
    compiler: str = None
    # The system in the names of its archives (CPack's CPACK_SYSTEM_NAME).
    archive: str = None
    kinds: tuple = ()
    binary: str = None
    newline: str = None
    display: str = None

    def runs_here(self):
        """Whether its programs run on this machine without an emulator."""
        here = os.uname()
        return (self.system, self.processor) == (here.sysname, here.machine)


def table_rows(text, columns):
    """Each row of one of the tooling's tables (blank lines and # comments
    aside): its line, and its cells, the last of them the rest of the line."""
    for line in text.splitlines():
        if line.strip() and not line.startswith("#"):
            yield line, line.split(None, columns - 1)


def read_table(path, columns):
    """Each row of a table of targets whose columns are the fields named (the
    last the rest of the line): its line, and its cells by field."""
    for line, cells in table_rows(path.read_text(encoding="utf-8"), len(columns)):
        if len(cells) != len(columns):
            raise ReleaseError(f"{path.name}: this row does not have {len(columns)} columns:\n"
                               f"  {line}")
        yield line, dict(zip(columns, (None if cell == "-" else cell for cell in cells)))


LINUX_COLUMNS = [field.name for field in dataclasses.fields(Target)][:10]


def linux_targets():
    """The rows of cmake/linux-targets.table, by name, in its order: each
    built with cmake/linux.cmake, and packed as a tarball, a .deb and, where
    RPM distributions build for it, an RPM."""
    rows = {}
    for _, cells in read_table(TABLE, LINUX_COLUMNS):
        rows[cells["name"]] = Target(
            **cells, preset=f"linux-{cells['name']}", toolchain="linux.cmake",
            emulator=f"qemu-{cells['qemu']}", compiler="g++-" + cells["triplet"].replace("_", "-"),
            archive=f"Linux-{cells['processor']}",
            kinds=("tarball", "deb", "rpm") if cells["rpm"] else ("tarball", "deb"),
            binary="toohot", newline=NEWLINES["lf"])
    return rows


WINDOWS_COLUMNS = ("name", "processor", "triplet", "compiler", "toolchain", "emulator", "archive",
                   "kinds", "binary", "newline", "display")


def windows_targets():
    """The rows of cmake/windows-targets.table, by name, in its order."""
    rows = {}
    for line, cells in read_table(WINDOWS_TABLE, WINDOWS_COLUMNS):
        kinds = tuple((cells["kinds"] or "").split(","))
        if None in cells.values() or cells["newline"] not in NEWLINES \
                or not set(kinds) <= set(ARCHIVES):
            raise ReleaseError(f"{WINDOWS_TABLE.name}: this row has a -, a newline other than "
                               f"{' or '.join(NEWLINES)} or a kind of package other than "
                               f"{' or '.join(ARCHIVES)}:\n  {line}")
        rows[cells["name"]] = Target(
            **{**cells, "kinds": kinds, "newline": NEWLINES[cells["newline"]]},
            system="Windows", preset=cells["name"], qemu=None, debian=None, rpm=None,
            glibc=None, elf_class=None, flag=None, machine=None)
    return rows


def targets():
    """Every target a release is made for, by name: the Linux table's, then
    the Windows one's."""
    rows = linux_targets()
    for name, target in windows_targets().items():
        if name in rows:
            raise ReleaseError(f"{WINDOWS_TABLE.name} names {name}, a target of {TABLE.name} "
                               "too")
        rows[name] = target
    return rows


def target_names():
    """Every target a release is made for, in the tables' order."""
    return list(targets())


def windows():
    """The Windows target, whose zip the manifests of the Windows package
    managers name and Authenticode signs: the Windows table has one row."""
    rows = list(windows_targets().values())
    if len(rows) != 1:
        raise ReleaseError(f"{WINDOWS_TABLE.name} must have one row, not {len(rows)}")
    return rows[0]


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
# Nth one.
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
    """The artefacts of the target name, of the kinds its row gives, as
    their ecosystems name them."""
    release = release or identity()
    target = targets()[name]
    names = {
        "tarball": lambda: f"toohot-{release}-{target.archive}.tar.gz",
        "deb": lambda: f"toohot_{release}_{target.debian}.deb",
        "rpm": lambda: f"toohot-{rpm_version(release)}.{target.rpm}.rpm",
        "zip": lambda: f"toohot-{release}-{target.archive}.zip",
    }
    return Artefacts(name, **{kind: names[kind]() for kind in target.kinds})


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


def packaging_default(name):
    """A setting of the packages (TOOHOT_HOMEPAGE, TOOHOT_MAINTAINER) as
    the build has it unless a builder sets it, read from where the build
    says it; release/run's presets set neither."""
    text = (TOP / "cmake" / "Packaging.cmake").read_text(encoding="utf-8")
    return re.search(rf'^set\({name} "([^"]+)" CACHE', text, re.M).group(1)


def default_homepage():
    return packaging_default("TOOHOT_HOMEPAGE")


def default_maintainer():
    return packaging_default("TOOHOT_MAINTAINER")


def packages(homepage):
    """The URL of the signed apt and dnf repositories, below the home page."""
    return f"{homepage.rstrip('/')}/packages"


def downloads(homepage, release=None):
    """The URL of the folder that holds a release's files, below the home
    page (TOOHOT_HOMEPAGE), the one setting that every URL comes from."""
    return f"{homepage.rstrip('/')}/releases/{release or identity()}/"


def windows_zip(release=None):
    """The zip of the Windows target, which its package managers install."""
    return artefacts(windows().name, release).zip


def signed_zip(release=None):
    """The zip whose toohot.exe is signed (Authenticode), where the release
    is signed."""
    return windows_zip(release).replace(".zip", "-signed.zip")


def top_folder(artefact):
    """The folder at the top of an archive: its name less its ending, as
    cpack and git archive name the folder (.tar.gz, or whatever follows the
    last dot, since cpack may be told another ending)."""
    stem = artefact.removesuffix(".tar.gz")
    if stem == artefact:
        stem, dot, _ = artefact.rpartition(".")
        if not dot:
            raise ValueError(f"{artefact} is not an archive with a top folder")
    return stem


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
