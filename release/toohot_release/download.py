"""What release/verify reads of a downloaded release, whose author may be
hostile: every field checked against its syntax before it is used, files
read without following links, and sizes bounded. Anything that does not
match stops verify (Refused), naming the file and its line."""

import os
import re
import stat

from . import project
from .errors import ReleaseError

# Debian's syntax: a package name (deb-control(5)), an architecture, a
# version (deb-version(7): [epoch:]upstream[-revision], no colon without an
# epoch and no hyphen at the end).
PACKAGE = re.compile(r"[a-z0-9][a-z0-9+.-]+")
ARCHITECTURE = re.compile(r"[a-z0-9][a-z0-9-]*")
VERSION = re.compile(r"(?:[0-9]+:)?[0-9][A-Za-z0-9.+~-]*(?<!-)")
# A name in SHA256SUMS: a plain file name of the folder.
FILE_NAME = re.compile(r"[A-Za-z0-9_+][A-Za-z0-9._+~-]*")
# A path in Debian's archive, under its pool: no part of it . or .., and
# nothing %-quoted but a plus and the colon of an epoch.
QUOTED = r"%(?:2[bB]|3[aA])"
ARCHIVE_PATH = re.compile(rf"pool(?:/(?:[A-Za-z0-9_+~]|{QUOTED})(?:[A-Za-z0-9._+~-]|{QUOTED})*)+")
SHA256 = re.compile(r"[0-9a-f]{64}")
COMMIT = re.compile(r"[0-9a-f]{40}")

# Bounds far above any real release's.
MAX_SUMS_BYTES = 1 << 20
MAX_RECORD_BYTES = 4 << 20
MAX_LINES = 20000
MAX_PACKAGES = 5000
MAX_NAME = 200
MAX_FILE_BYTES = 4 << 30

# The record's fields that verify reads, and what each line of them is.
ENTRY = re.compile(r" (\S+):(\S+) \(= (\S+)\)(,?)")
FETCHED = re.compile(r" (\S+):(\S+) \(= (\S+)\) ([^\s,]+) ([^\s,]+)(,?)")


class Refused(ReleaseError):
    """A field of the download that verify does not take."""


def check(pattern, value, what, where):
    """value, where it is one of pattern's and of a sane length."""
    if len(value) > MAX_NAME or not pattern.fullmatch(value):
        raise Refused(f"{where}: {what} {value!r} is not of the syntax it must have")
    return value


def open_regular(folder, name):
    """A file object of the regular file name in folder, opened without
    following a link; Refused where it is anything else."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                     dir_fd=folder)
    except FileNotFoundError:
        raise
    except OSError as error:
        raise Refused(f"{name} is not a regular file ({error.strerror})") from error
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        os.close(fd)
        raise Refused(f"{name} is not a regular file")
    if info.st_size > MAX_FILE_BYTES:
        os.close(fd)
        raise Refused(f"{name} has an absurd size, {info.st_size} bytes")
    return os.fdopen(fd, "rb")


def read_text(folder, name, limit):
    """The text of the regular file name in the open folder (a descriptor),
    refused where it is larger than limit or not UTF-8 text."""
    with open_regular(folder, name) as file:
        data = file.read(limit + 1)
    if len(data) > limit:
        raise Refused(f"{name} is larger than {limit} bytes, which no release's is")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Refused(f"{name} is not UTF-8 text") from error
    if text.count("\n") > MAX_LINES:
        raise Refused(f"{name} has more than {MAX_LINES} lines, which no release's has")
    return text


def lines_of(text, name):
    """The lines of text, each ended by a newline; no other control
    character."""
    if text and not text.endswith("\n"):
        raise Refused(f"{name}: its last line has no newline")
    lines = text.split("\n")[:-1]
    for number, line in enumerate(lines, 1):
        if any(ord(char) < 32 or ord(char) == 127 for char in line):
            raise Refused(f"{name}, line {number}: a control character")
    return lines


def sums(text):
    """SHA256SUMS, in the one form release/run writes (DIGEST, two blanks,
    NAME): each name's digest. This is what verify compares, and all it
    compares."""
    found = {}
    for number, line in enumerate(lines_of(text, "SHA256SUMS"), 1):
        where = f"SHA256SUMS, line {number}"
        matched = re.fullmatch(r"([0-9a-f]{64})  (.*)", line)
        if not matched:
            raise Refused(f"{where}: not a digest, two blanks and a file name: {line[:80]!r}")
        name = check(FILE_NAME, matched.group(2), "the file name", where)
        if name in found or name == "SHA256SUMS":
            raise Refused(f"{where}: {name} is listed again")
        found[name] = matched.group(1)
    if not found:
        raise Refused("SHA256SUMS lists no file")
    return found


def package(name, arch, version, where):
    """NAME:ARCH and VERSION, each checked."""
    check(PACKAGE, name, "the package name", where)
    check(ARCHITECTURE, arch, "the architecture", where)
    check(VERSION, version, "the version", where)
    return f"{name}:{arch}", version


def record_fields(text, name):
    """The build record's fields, each a list of (line number, text): one
    paragraph of deb822 fields, each entry of a list on a line of its own."""
    fields, key = {}, None
    for number, line in enumerate(lines_of(text, name), 1):
        if line.startswith(" ") and key:
            fields[key].append((number, line))
        elif re.fullmatch(r"[A-Za-z][A-Za-z0-9-]*:( .*)?", line):
            key = line.partition(":")[0]
            if key in fields:
                raise Refused(f"{name}, line {number}: the field {key} again")
            fields[key] = [(number, line.partition(":")[2])]
        else:
            raise Refused(f"{name}, line {number}: not a field of deb822: {line[:80]!r}")
    return fields


def entries(lines, pattern, name, key):
    """The entries of a list field, one a line, the last without a comma:
    each line's groups."""
    found = []
    for at, (number, line) in enumerate(lines):
        where = f"{name}, line {number} ({key})"
        matched = pattern.fullmatch(line)
        if not matched or (matched.groups()[-1] == ",") != (at < len(lines) - 1):
            raise Refused(f"{where}: not an entry NAME:ARCH (= VERSION) of the record's form: "
                          f"{line[:80]!r}")
        found.append((where, matched.groups()[:-1]))
    if len(found) > MAX_PACKAGES:
        raise Refused(f"{name}: {key} names {len(found)} packages, more than the "
                      f"{MAX_PACKAGES} any release's record names")
    return found


# A release's identity: a version, or a rebuild's VERSION+bN.
RELEASE = re.compile(project.RELEASE)


def single(fields, key, pattern, name):
    """The value of a field of one line, checked."""
    lines = fields.get(key)
    if not lines or len(lines) != 1:
        raise Refused(f"{name}: the field {key} is missing or not of one line")
    number, value = lines[0]
    return check(pattern, value.strip(), f"the {key}", f"{name}, line {number}")


def listed(fields, key, name):
    """The lines of a list field, whose first line is empty."""
    lines = fields.get(key, [])
    if lines and lines[0][1].strip():
        raise Refused(f"{name}, line {lines[0][0]}: {key} starts on the line after its name")
    return lines[1:]


def record(text, name):
    """What verify takes of a build record: its release, build
    architecture and commit, its Installed-Build-Depends as (NAME:ARCH,
    VERSION) and its Toohot-Fetched as dicts, every field checked."""
    fields = record_fields(text, name)
    depends = [package(*groups, where) for where, groups in
               entries(listed(fields, "Installed-Build-Depends", name), ENTRY, name,
                       "Installed-Build-Depends")]
    fetched = []
    for where, (package_name, arch, version, sha256, path) in entries(
            listed(fields, "Toohot-Fetched", name), FETCHED, name, "Toohot-Fetched"):
        package(package_name, arch, version, where)
        fetched.append({"package": package_name, "architecture": arch, "version": version,
                        "sha256": check(SHA256, sha256, "the SHA-256", where),
                        "path": check(ARCHIVE_PATH, path, "the path in the archive", where)})
    return {"release": single(fields, "Version", RELEASE, name),
            "architecture": single(fields, "Build-Architecture", ARCHITECTURE, name),
            "commit": single(fields, "Toohot-Commit", COMMIT, name),
            "depends": depends, "fetched": fetched}


MAX_GLIBC_VERSIONS = 20
GLIBC_VERSION = re.compile(r"glibc (\S+):")
GLIBC_PIECE = re.compile(r"  (\S+)  ([0-9a-f]{64})  (.*)")
IN_RELEASE = "in this release"


def glibc_pieces(text, name):
    """The pieces of glibc's source that the release's sources list
    (toohot-VERSION-sources.txt) says it holds, as {version: [(piece,
    SHA-256)]}: after its opening paragraph, each line is blank, a version's
    or a piece's, or it is refused."""
    lines = lines_of(text, name)
    start = lines.index("") if "" in lines else len(lines)
    found, version = {}, None
    for number, line in enumerate(lines[start:], start + 1):
        where = f"{name}, line {number}"
        heading, piece = GLIBC_VERSION.fullmatch(line), GLIBC_PIECE.fullmatch(line)
        if heading:
            version = check(VERSION, heading.group(1), "the version", where)
            if version in found or len(found) == MAX_GLIBC_VERSIONS:
                raise Refused(f"{where}: glibc {version} again, or too many versions")
            found[version] = []
        elif piece and version:
            check(FILE_NAME, piece.group(1), "the file name", where)
            if piece.group(3) == IN_RELEASE:
                found[version].append((piece.group(1), piece.group(2)))
        elif line:
            raise Refused(f"{where}: not a glibc version nor a piece of one: {line[:80]!r}")
    return found
