"""What every check works on: the release folder, the targets checked, a
scratch folder, the tools run as they would run anywhere, and the artefacts
read once however many checks look at them; and what more than one check
uses, since no check takes anything from another."""

import dataclasses
import gzip
import io
import json
import os
import re
import subprocess
import tarfile
import zipfile
from pathlib import Path

from .. import artefact, bom, buildinfo, deb822, project
from ..artefact import Kind, ZIPS

# The checks, by id, in the order they run; each module of the package adds
# its own with @check.
CHECKS = {}


@dataclasses.dataclass(frozen=True)
class Check:
    id: str
    run: object
    # Started before any check runs, for a tool that is slow: it works while
    # the others check. It returns what run(context, started) waits on.
    start: object = None
    # What it finds wrong, in a line: its docstring's first, which
    # CONTRIBUTING.md's list of the checks repeats (docs compares them).
    description: str = ""


def check(id, start=None):
    def register(function):
        if id in CHECKS:
            raise ValueError(f"two checks are named {id}")
        description = (function.__doc__ or "").strip().partition("\n")[0]
        CHECKS[id] = Check(id, function, start, description)
        return function
    return register


@dataclasses.dataclass(frozen=True)
class Entry:
    """A file or folder of an archive: its path as the archive's users see
    it, its kind ("file", "dir" or "link"), its permissions and its owner,
    by name and, where the archive records one, by number."""
    path: str
    kind: str
    mode: int
    user: str
    group: str
    uid: int = 0
    gid: int = 0


class Archive:
    """What an artefact holds: its entries, and the bytes of its files."""

    def __init__(self, entries, data):
        self.entries = entries
        self.data = data

    def files(self):
        return sorted(entry.path for entry in self.entries if entry.kind != "dir")

    def read(self, path):
        """The bytes of the file at path, or None where there is none."""
        return self.data.get(path)


def from_tar(fileobj, strip=""):
    """The Archive of a tar stream; strip is the top folder, which the paths
    lose."""
    entries, data = [], {}
    with tarfile.open(fileobj=fileobj) as tar:
        for member in tar:
            path = member.name
            if strip and path.startswith(strip + "/"):
                path = path[len(strip) + 1:]
            kind = "dir" if member.isdir() else "link" if member.issym() else "file"
            entries.append(Entry(path, kind, member.mode, member.uname, member.gname,
                                 member.uid, member.gid))
            if member.isfile():
                data[path] = tar.extractfile(member).read()
    return Archive(entries, data)


def from_zip(path, strip):
    entries, data = [], {}
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            name = info.filename.removeprefix(strip + "/")
            kind = "dir" if info.is_dir() else "file"
            # A zip made on Unix keeps the file's mode in the upper half.
            entries.append(Entry(name, kind, info.external_attr >> 16, "", ""))
            if not info.is_dir():
                data[name] = archive.read(info)
    return Archive(entries, data)


# The component lines of the third-party notices, as notices.py writes
# them.
COMPONENT = re.compile(r"^(\S[^\n]*)\n  version:  (\S+) of the Debian source package (\S+)$", re.M)


@dataclasses.dataclass(frozen=True)
class Component:
    name: str
    source: str
    version: str


def components_of(notices):
    """The components that notices name, by their Debian source package."""
    return {source: Component(name, source, version)
            for name, version, source in COMPONENT.findall(notices)}


def read_bill(text):
    """The bill, its files by name (the artefacts, packages, and the other
    files), its libraries by bom-ref, what each component depends on by
    bom-ref, and every package URL it gives."""
    bill = json.loads(text)
    parts = bill.get("components", [])
    files = {part["name"]: part for part in parts
             if part.get("type") in ("file", bom.PACKAGE)}
    code = {part["bom-ref"]: part for part in parts if part.get("type") == "library"}
    depends = {entry["ref"]: entry.get("dependsOn", []) for entry in bill.get("dependencies", [])}
    metadata = bill.get("metadata", {})
    tools = metadata.get("tools", {}).get("components", []) + [
        part for formula in bill.get("formulation", []) for part in formula.get("components", [])]
    purls = [part["purl"] for part in [*parts, *tools, metadata.get("component", {})]
             if "purl" in part]
    return bill, files, code, depends, purls


def bill_of(context):
    """The bill, its files, libraries and dependencies, or None where the
    release has none that can be read."""
    name = context.bill()
    if not context.has(name):
        return None
    try:
        return read_bill(context.path(name).read_text(encoding="utf-8"))
    except (ValueError, KeyError, TypeError, AttributeError):
        return None  # bom-lists names it


def bill_link(bill):
    """The serial (its UUID) and version that BOM-Links into bill name."""
    return str(bill.get("serialNumber", "")).removeprefix("urn:uuid:"), bill.get("version")


def held_by(files, code, depends, artefact):
    """The libraries that the bill says artefact holds."""
    return [code[ref] for ref in depends.get(files[artefact].get("bom-ref"), []) if ref in code]


class Context:
    """The release in dist and what the checks share of it. targets are the
    names the caller gave; none means every target, and then the release
    must hold nothing else."""

    def __init__(self, dist, targets, scratch, apt=None, ca=None):
        self.dist = Path(dist).resolve()
        # The CA a signed toohot.exe chains to, where the caller names one.
        self.ca = ca
        # An apt.Apt that has the archive's indexes, where the caller has one.
        self.apt = apt
        self.named = bool(targets)
        self.targets = list(targets) or project.target_names()
        self.version = project.identity()
        self.scratch = Path(scratch)
        home = self.scratch / "home"
        (home / ".config").mkdir(parents=True, exist_ok=True)
        (self.scratch / "tmp").mkdir()
        # No configuration of the caller's changes what the tools say, and
        # a HOME that is not the user's own stops none of them. Their
        # temporary files go in the scratch folder too, which goes when the
        # checks end: lintian leaves one of its own behind at every run.
        self.env = {**os.environ, "HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"),
                    "TMPDIR": str(self.scratch / "tmp"), "LC_ALL": "C.UTF-8"}
        self.machine = os.uname().machine
        self._archives = {}
        self._fields = {}
        self._kinds = None
        # The manifests' validator, once it is started, and what it read.
        self.validator = None
        self.read_manifests = None

    # The release's names.

    def artefacts(self):
        """The Artefacts of each target checked, by target."""
        return {name: project.artefacts(name, self.version) for name in self.targets}

    def linux(self):
        """The Linux targets checked, as rows of the table, with their
        artefacts."""
        table = project.targets()
        return [(table[name], names) for name, names in self.artefacts().items()
                if table[name].system == "Linux"]

    def binaries(self):
        return [name for names in self.artefacts().values() for name in names.names()]

    def bill(self):
        return project.bill(self.version)

    def kind(self, name):
        """The artefact.Kind of a file of the release: as the bill lists it,
        which says what release/run made, or else as the release names the
        files of each kind; None for a file that is no artefact."""
        if self._kinds is None:
            found = bill_of(self)
            listed = artefact.from_bill(found[1], self.dist) if found else []
            self._kinds = {made.name: made.kind for made in listed}
            for names in self.artefacts().values():
                for kind, named in ((Kind.TARBALL, names.tarball), (Kind.DEB, names.deb),
                                    (Kind.RPM, names.rpm), (Kind.ZIP, names.zip)):
                    self._kinds.setdefault(named, kind)
            self._kinds.setdefault(project.signed_zip(self.version), Kind.SIGNED_ZIP)
            self._kinds.setdefault(self.source_tarball(), Kind.SOURCE)
        return self._kinds.get(name)

    def sources_list(self):
        return project.sources_list(self.version)

    def source_tarball(self):
        return project.source_tarball(self.version)

    def has(self, name):
        return name is not None and (self.dist / name).is_file()

    def path(self, name):
        return self.dist / name

    def pieces(self):
        """The pieces of glibc's source, with their SHA-256, that the sources
        list says are in the release."""
        if not self.has(self.sources_list()):
            return {}
        pieces = {}
        for line in self.path(self.sources_list()).read_text(encoding="utf-8").splitlines():
            cells = line.split()
            if line.endswith("  in this release") and len(cells) == 5:
                pieces[cells[0]] = cells[1]
        return pieces

    def buildinfo(self):
        return buildinfo.name(self.version)

    def manifests(self):
        """The manifests of the package managers, made from the zip."""
        return project.manifests() if project.windows().name in self.targets else []

    def signed(self):
        """The signed zip, where Windows is checked and the release has it."""
        name = project.signed_zip(self.version)
        return name if project.windows().name in self.targets and self.has(name) else None

    def expected(self):
        """Every file that the release must hold, SHA256SUMS and the source
        tarball aside."""
        return {*self.binaries(), self.bill(), self.sources_list(), *self.pieces(),
                self.buildinfo(), *self.manifests(), *filter(None, [self.signed()])}

    # The tools.

    def tool(self, args, stdin=b"", cwd=None, env=None, timeout=None):
        """Runs a tool; its output, standard error after standard output, as
        text, and its exit status."""
        done = subprocess.run(args, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              cwd=cwd or self.dist, env=env or self.env, timeout=timeout)
        return done.returncode, (done.stdout + done.stderr).decode("utf-8", "replace")

    def output(self, args, cwd=None, **options):
        """The standard output of a tool that must not fail."""
        return subprocess.run(args, stdout=subprocess.PIPE, check=True, cwd=cwd or self.dist,
                              env=self.env, **options).stdout

    # The artefacts, read once.

    def archive(self, name):
        """The Archive of a tarball, .deb, RPM or zip of the release."""
        if name not in self._archives:
            path, kind = self.path(name), self.kind(name)
            if kind in (Kind.SOURCE, Kind.TARBALL):
                archive = from_tar(io.BytesIO(path.read_bytes()), project.top_folder(name))
            elif kind in ZIPS:
                archive = from_zip(path, project.top_folder(name))
            elif kind == Kind.DEB:
                archive = from_tar(io.BytesIO(self.output(["dpkg-deb", "--fsys-tarfile", path])))
            elif kind == Kind.RPM:
                archive = self._rpm_archive(name)
            else:
                raise ValueError(f"{name} is no artefact of the release")
            self._archives[name] = archive
        return self._archives[name]

    def _rpm_archive(self, name):
        # rpm records owners by name only.
        listing = self.rpm_query(name, "[%{FILEMODES} %{FILEUSERNAME} %{FILEGROUPNAME} "
                                       "%{FILENAMES}\n]")
        unpacked = self.scratch / "rpm" / name
        unpacked.mkdir(parents=True)
        payload = self.output(["rpm2cpio", name])
        subprocess.run(["cpio", "-idm", "--quiet", "--no-absolute-filenames"], input=payload,
                       cwd=unpacked, check=True, env=self.env)
        entries, data = [], {}
        for line in listing.splitlines():
            mode, user, group, path = line.split(" ", 3)
            mode = int(mode)
            kind = {0o040000: "dir", 0o120000: "link"}.get(mode & 0o170000, "file")
            entries.append(Entry(path, kind, mode & 0o7777, user, group))
            if kind == "file" and (unpacked / path.lstrip("/")).is_file():
                data[path] = (unpacked / path.lstrip("/")).read_bytes()
        return Archive(entries, data)

    def rpm_query(self, name, queryformat):
        # By its name in the release folder: rpm takes quotes and blanks in
        # the paths it is given for its own.
        return self.output(["rpm", "-qp", "--queryformat", queryformat, name]) \
            .decode("utf-8", "replace")

    def deb_fields(self, name):
        """The fields of a .deb's control file, by name."""
        if name not in self._fields:
            self._fields[name] = deb822.fields(
                self.output(["dpkg-deb", "-f", self.path(name)]).decode("utf-8", "replace"))
        return self._fields[name]

    def notices(self, name):
        """The text of the third-party notices an artefact carries, or None."""
        archive, kind = self.archive(name), self.kind(name)
        if kind in ZIPS:
            data = archive.read("THIRD-PARTY-NOTICES.txt")
        elif kind == Kind.DEB:
            data = archive.read("./usr/share/doc/toohot/THIRD-PARTY-NOTICES.gz")
            data = gzip.decompress(data) if data is not None else None
        elif kind == Kind.RPM:
            data = archive.read("/usr/share/doc/toohot/THIRD-PARTY-NOTICES")
        else:
            data = archive.read("share/doc/toohot/THIRD-PARTY-NOTICES")
        return None if data is None else data.decode("utf-8", "replace").replace("\r\n", "\n")

    def binary(self, name):
        """The bytes of the toohot an artefact holds, or None."""
        archive = self.archive(name)
        for path in ("bin/toohot", "./usr/bin/toohot", "/usr/bin/toohot", "toohot.exe"):
            data = archive.read(path)
            if data is not None:
                return data
        return None

    def readable(self, name):
        """Whether the archive can be read at all; where it cannot, the
        files check says so and the others pass over it."""
        if not self.has(name):
            return False
        try:
            self.archive(name)
        except (OSError, subprocess.CalledProcessError, tarfile.TarError, zipfile.BadZipFile,
                ValueError):
            return False
        return True


# What more than one check uses.

QUESTION = "What is the temperature out?"
# The replies nearest the boundary: 100 is not too hot, anything above is.
BOUNDARY = [("100", "It's not too hot, let's go outside"), ("100.5", "It's too hot!")]
SPEC = "packaging/rpm/toohot.spec"


def rpmlint():
    return ["rpmlint", "-c", str(project.TOP / "packaging" / "rpm" / "rpmlint.toml")]


def present(context, names):
    return [name for name in names if name and context.has(name)]


def archives(context):
    """Every archive of the targets checked that the release holds."""
    return present(context, context.binaries())


def odd_entries(entries, by_number=True):
    """The entries not root's or with modes other than 644 and 755 (folders
    755, links 777)."""
    odd = []
    for entry in entries:
        modes = {"file": (0o644, 0o755), "dir": (0o755,), "link": (0o777,)}[entry.kind]
        named = (entry.user, entry.group) in (("root", "root"), ("", ""))
        if entry.mode not in modes or not named or by_number and (entry.uid, entry.gid) != (0, 0):
            odd.append(f"{entry.path} ({entry.mode:o} {entry.user or entry.uid}/"
                       f"{entry.group or entry.gid})")
    return odd


def tarball_binary(context, names):
    """The toohot of a target's tarball, or None where it cannot be read."""
    if not context.readable(names.tarball):
        return None
    return context.binary(names.tarball)


def answers(context, command, env, newline, replies=BOUNDARY, cwd=None):
    """What is wrong with the answers of command to the replies (those at
    the boundary unless others are given), one text a reply."""
    wrong = []
    # Wine now and then fails before the program runs, where toohot writes
    # the question first: such a run is tried once more, as the tests'
    # runner does.
    tries = 2 if command[0] == project.windows().emulator else 1
    for reply, answer in replies:
        wanted = f"{QUESTION}{newline}{answer}{newline}".encode()
        try:
            for _ in range(tries):
                done = subprocess.run(command, input=f"{reply}\n".encode(),
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                      timeout=120, cwd=cwd)
                if done.stdout.startswith(QUESTION.encode()):
                    break
        except (OSError, subprocess.TimeoutExpired) as error:
            wrong.append(f"it does not run for the reply {reply}: {error}")
            continue
        if done.stdout != wanted or done.returncode:
            wrong.append(f"it answers the reply {reply} with {done.stdout!r} and exit status "
                         f"{done.returncode}, not {wanted!r} and 0")
    return wrong


def listing(versions):
    """Source packages and their versions, as one reads them."""
    return ", ".join(f"{source} {version}" for source, version in sorted(versions.items())) \
        or "none"


def built_using(fields, field="Static-Built-Using"):
    """The source packages and versions that a field of a .deb names."""
    return dict(re.findall(r"(\S+) \(= ([^)]+)\)", fields.get(field, "")))


def bundled(context, name):
    """The bundled() that an RPM provides: each name, with its version."""
    provides = context.output(["rpm", "-qp", "--provides", name]).decode()
    return dict(re.findall(r"^bundled\((\S+)\) = (\S+)$", provides, re.M))


def properties(part):
    return {item.get("name"): item.get("value") for item in part.get("properties", [])}


def glibc_held(files, code, depends, artefact):
    return next((library for library in held_by(files, code, depends, artefact)
                 if library.get("name") == "glibc"), None)


def linux_artefacts(context):
    """Each Linux artefact that the release holds, with its target's row."""
    return [(target, artefact) for target, names in context.linux()
            for artefact in present(context, names.names())]
