"""The record of what a static toohot is made of: components.json.

usage: record --map MAP --build-dir DIR --cxx CXX --cmake CMAKE --system SYSTEM
              --processor PROCESSOR --out FILE [--sysroot ROOT] [--objects OBJECT...]

Reads the linker's map MAP and Debian's package database: every archive and
object file that the linker took in, with the archive members it took, the
Debian package that owns it, and the source package, version and licence of
the code in it; and the tools that built it. Nothing in it is typed by hand
but what KINDS knows of each kind of code. Where a file has no owner, it
fails and names the file, and FILE is not written: a record is whole or
absent.

A C library that the build took from ROOT (TOOHOT_SYSROOT) is owned by the
packages that its packages.json names, which the record names with their
SHA-256 ("fetched"). Each OBJECT's dependency file, OBJECT.d as the
compiler writes it, names the headers it read, whose packages the record
names too ("headers"). Each file, linked or read, is said to come from
where its package came: fetched, the cross compiler's (cross) or the
machine's (system).

The code of a cross toolchain's libraries is not its package's source:
libc6-dev-arm64-cross comes from cross-toolchain-base, which built glibc's
code into it, and says which glibc in its Built-Using field. That version
is the one recorded.

The parsing is of text alone (the map, dpkg -S's and dpkg-query's output);
only main asks the machine.
"""

import argparse
import collections
import dataclasses
import json
import os
import re
import shutil
import subprocess

from . import sysroot
from .errors import ReleaseError


@dataclasses.dataclass(frozen=True)
class Kind:
    """What is known of a kind of code: its name, its licence as an SPDX
    expression, and what RPM calls it in bundled()."""
    name: str
    licence: str
    bundled: tuple


# The code's kind is the name of its source package, without the version of
# a gcc-N.
KINDS = {
    "glibc": Kind("GNU C Library", "LGPL-2.1-or-later AND BSD-3-Clause", ("glibc",)),
    "gcc": Kind("GCC runtime libraries (libstdc++, libgcc)",
                "GPL-3.0-or-later WITH GCC-exception-3.1", ("libstdc++", "libgcc")),
    "mingw-w64": Kind("MinGW-w64 runtime", "ZPL-2.1 AND LicenseRef-gdtoa", ("mingw-w64-crt",)),
}
# toohot's own.
OWN_LICENCE = "MIT"


def built_using_wanted(package):
    """The source, in a package's Built-Using, whose code the package holds:
    a cross C library names gcc-N there too, for the compiler that built it."""
    return "glibc" if package.startswith("libc6") else r"gcc-[0-9]+"


def kind_of(source):
    return re.sub(r"-[0-9]+$", "", source)


class Fault(ReleaseError):
    """What makes a record impossible; its text says why."""


# The role of the record's tool that is the building machine's Debian
# release, whose version is that of its os-release file.
RELEASE_ROLE = "Debian release"


def debian_release(records):
    """The major number of the Debian release that every record names, the
    one place the tooling reads it from; fails where they name none, or more
    than one."""
    found = {re.match(r"[0-9]+", tool["version"]).group()
             for record in records for tool in record["tools"]
             if tool["role"] == RELEASE_ROLE and re.match(r"[0-9]+", tool["version"])}
    if len(found) != 1:
        raise ReleaseError(f"the records name {len(found)} Debian releases, not one: "
                           f"{', '.join(sorted(found)) or 'none'}")
    return found.pop()


_HEADINGS = ("Discarded input sections", "Memory Configuration", "Allocating common")


def linked_inputs(map_text):
    """The input files of the map that the linker took code from, in its
    order: (archive, member) for each archive member it took in, and
    (object, None) for each object file it loaded, both as the map spells
    them. Only absolute paths: the build's own objects are relative."""
    inputs = []
    in_members = False
    for line in map_text.splitlines():
        if line.startswith("Archive member included"):
            in_members = True
        elif line.startswith(_HEADINGS):
            in_members = False
        elif in_members and line.startswith(("/", "../")):
            # The path itself may hold parentheses and blanks: the member is
            # what the last "ARCHIVE.a(" of the line opens.
            found = re.match(r"((?:/|\.\./).*\.a)\(([^()/]+)\)(\s|$)", line)
            if found:
                inputs.append((found.group(1), found.group(2)))
        else:
            found = re.fullmatch(r"LOAD ((?:/|\.\./).*\.o(bj)?)", line)
            if found:
                inputs.append((found.group(1), None))
    return inputs


def linked_files(inputs, build_dir, resolve=os.path.realpath):
    """Each linked file's resolved path, less those of the build folder, with
    the sorted members of it that the linker took in, as
    name(member) for an archive's and name for an object file."""
    own = resolve(build_dir).rstrip("/") + "/"
    files = {}
    for path, member in inputs:
        # A relative one is of the folder the linker ran in, the build's.
        path = resolve(os.path.join(build_dir, path))
        if path.startswith(own):
            continue
        name = os.path.basename(path)
        files.setdefault(path, set()).add(f"{name}({member})" if member else name)
    return {path: sorted(files[path]) for path in sorted(files)}


def parse_owners(text):
    """The package that owns each path, from dpkg -S's output: the first
    owner named, with its architecture where it has one."""
    owners = {}
    for line in text.splitlines():
        named, found, path = line.partition(": /")
        first = named.split(", ")[0]
        # Not a diversion's line, whose "owner" has blanks.
        if found and re.fullmatch(r"[^:, ]+(:[a-z0-9-]+)?", first):
            owners["/" + path] = first
    return owners


FIELDS = ("binary:Package", "source:Package", "source:Version", "Version", "Built-Using")


def fields_format():
    """dpkg-query's -f for FIELDS, one package a line."""
    return "\t".join(f"${{{field}}}" for field in FIELDS) + "\n"


def parse_dependencies(text):
    """The files a make rule names after its colon, as a compiler's
    dependency file (-MD) writes it: blanks escaped with a backslash, a $
    doubled, lines continued with a backslash."""
    text = text.replace("\\\n", " ")
    found = []
    for line in text.splitlines():
        _target, colon, rest = line.partition(": ")
        if not colon:
            continue
        word = ""
        at = 0
        while at < len(rest):
            char = rest[at]
            if (char == "\\" and at + 1 < len(rest) and rest[at + 1] in " #") or \
                    rest[at:at + 2] == "$$":
                word += rest[at + 1]
                at += 2
                continue
            if char == " ":
                if word:
                    found.append(word)
                word = ""
            else:
                word += char
            at += 1
        if word:
            found.append(word)
    return found


def sysroot_packages(root, manifest):
    """The owners of the files of a fetched root, and the fields of its
    packages, as parse_owners and parse_fields give the machine's: each
    package keyed by a name of its own, so that a fetched libc6-dev:amd64 is
    never taken for the machine's."""
    owners, fields = {}, {}
    for package in manifest["packages"]:
        key = f"{package['package']}:{package['architecture']} fetched"
        fields[key] = {"binary:Package": key, "source:Package": package["source"],
                       "source:Version": package["source version"],
                       "Version": package["version"], "Built-Using": "",
                       "name": f"{package['package']}:{package['architecture']}",
                       "origin": "fetched"}
        for path in package["files"]:
            owners[os.path.realpath(root + path)] = key
    return owners, fields


def origin_of(fields, package):
    """Where a package came from: fetched, cross or system."""
    if fields.get(package, {}).get("origin"):
        return fields[package]["origin"]
    return "cross" if package.split(":")[0].endswith("-cross") else "system"


def named(fields, package):
    return fields.get(package, {}).get("name") or package.split(":")[0]


def parse_fields(text):
    """Each package's FIELDS, by its binary:Package, from dpkg-query -W
    -f fields_format()'s output."""
    packages = {}
    for line in text.splitlines():
        if not line:
            continue
        values = line.split("\t")
        if len(values) != len(FIELDS):
            raise Fault(f"dpkg-query gave a line of {len(values)} fields, not "
                        f"{len(FIELDS)}: {line}")
        packages[values[0]] = dict(zip(FIELDS, values))
    return packages


def field_of(fields, package, field):
    if package not in fields:
        raise Fault(f"dpkg-query did not give {field} of {package}")
    return fields[package][field]


def owner_of(owners, path, what):
    if path not in owners:
        raise Fault(f"No Debian package owns {path}, {what}; without its owner nothing can "
                    f"say what it is, so no record of toohot's parts is made")
    return owners[path]


def components(files, owners, fields):
    """The components of the record, one a kind of code, in the order of
    KINDS: never in that of the files' paths, which change with the folders
    the C library and the build are in."""
    by_kind = collections.OrderedDict()
    for path, members in files.items():
        package = owner_of(owners, path, "which toohot is linked with")
        source = field_of(fields, package, "source:Package")
        source_version = field_of(fields, package, "source:Version")
        code, code_version = source, source_version
        wanted = built_using_wanted(package)
        found = re.search(rf"(^|, )({wanted}) \(= ([^)]+)\)",
                          field_of(fields, package, "Built-Using"))
        if found:
            code, code_version = found.group(2), found.group(3)
        kind = kind_of(code)
        if kind not in KINDS:
            raise Fault(f"{path}, which toohot is linked with, is of {code} (from {package}), "
                        f"whose licence record.py does not know")
        name = named(fields, package).split(":")[0]
        part = by_kind.setdefault(kind, collections.defaultdict(set))
        part["origins"].add(origin_of(fields, package))
        part["code"].add(code)
        part["version"].add(code_version)
        part["packages"].add(f"{name} (= {field_of(fields, package, 'Version')})")
        part["packaged by"].add(f"{source} (= {source_version})")
        part["copyrights"].add(f"/usr/share/doc/{name}/copyright")
        part["files"].add(os.path.basename(path))
        part["members"].update(members)
    made = []
    for kind, part in sorted(by_kind.items(), key=lambda item: list(KINDS).index(item[0])):
        for field in ("code", "version"):
            if len(part[field]) != 1:
                raise Fault(f"toohot is linked with the {kind} code of more than one {field}: "
                            f"{', '.join(sorted(part[field]))}")
        made.append({
            "kind": kind,
            "name": KINDS[kind].name,
            "source": next(iter(part["code"])),
            "version": next(iter(part["version"])),
            "licence": KINDS[kind].licence,
            "packages": sorted(part["packages"]),
            "packaged by": sorted(part["packaged by"]),
            "copyrights": sorted(part["copyrights"]),
            "bundled": list(KINDS[kind].bundled),
            "files": sorted(part["files"]),
            "members": sorted(part["members"]),
            "origins": sorted(part["origins"]),
        })
    return made


def headers_of(headers, owners, fields):
    """The packages of the headers the build read, with where each came
    from: one entry a package."""
    found = {}
    for path in headers:
        package = owner_of(owners, path, "a header that toohot was compiled with")
        found.setdefault(package, {
            "package": named(fields, package),
            "version": field_of(fields, package, "Version"),
            "source": field_of(fields, package, "source:Package"),
            "origin": origin_of(fields, package),
            "headers": 0,
        })["headers"] += 1
    return sorted(found.values(), key=lambda entry: entry["package"])


# The packages of the C library's own headers, and of the kernel's that it
# reads, of the machine, of a cross compiler (NAME-ARCH-cross) or fetched.
LIBC_PACKAGES = ("libc6", "linux-libc-dev")


def libc_of(parts, headers):
    """Where the C library's files came from, linked and read: the packages
    and their origins."""
    packages, origins = set(), set()
    for part in parts:
        if part["kind"] == "glibc":
            packages.update(part["packages"])
            origins.update(part["origins"])
    for entry in headers:
        if entry["package"].startswith(LIBC_PACKAGES):
            packages.add(f"{entry['package'].split(':')[0]} (= {entry['version']})")
            origins.add(entry["origin"])
    return {"origins": sorted(origins), "packages": sorted(packages)}


def tools_of(tools, owners, fields):
    """Each tool, given as (role, path), with the package that owns it."""
    made = []
    for role, path in tools:
        package = owner_of(owners, path, f"the {role} that built toohot")
        made.append({
            "role": role,
            "package": package.split(":")[0],
            "version": field_of(fields, package, "Version"),
            "source": field_of(fields, package, "source:Package"),
        })
    return made


def record_of(system, processor, files, tools, owners_text, fields_text, headers=(),
              fetched=None):
    """The record, from the linked files, the tools as (role, path), the
    headers read, what dpkg -S and dpkg-query said of them, and the
    (root, packages.json) of a fetched C library."""
    if not files:
        raise Fault("the map names no library that toohot is linked with")
    owners = parse_owners(owners_text)
    fields = parse_fields(fields_text)
    if fetched:
        root_owners, root_fields = sysroot_packages(*fetched)
        owners.update(root_owners)
        fields.update(root_fields)
    parts = components(files, owners, fields)
    read = headers_of(headers, owners, fields)
    record = {
        "system": system,
        "processor": processor,
        "licence": " AND ".join([OWN_LICENCE] + [part["licence"] for part in parts]),
        "components": parts,
        "headers": read,
        "libc": libc_of(parts, read),
        "fetched": [{key: package[key] for key in ("package", "version", "architecture",
                                                   "source", "deb", "sha256", "path")}
                    for package in (fetched[1]["packages"] if fetched else [])],
        "tools": tools_of(tools, owners, fields),
    }
    return record


def packages_named(owners_text):
    """The packages dpkg -S named, each once, in their order."""
    return list(dict.fromkeys(parse_owners(owners_text).values()))


def which(program, what):
    found = shutil.which(program)
    if not found:
        raise Fault(f"{program} was not found: {what}")
    return found


def asked(command):
    return subprocess.run(command, stdout=subprocess.PIPE, text=True, check=True).stdout.strip()


# Every record names the tool of the package database, and Debian's release
# by the file that says it.
PACKAGE_TOOL, RELEASE_FILE = "dpkg", "/etc/debian_version"


def tool_paths(cxx, cmake, system):
    """The tools that built toohot, as (role, path): each named by the
    program that did the work, whose package is asked for."""
    linker = asked([cxx, "-print-prog-name=ld"])
    tools = [("compiler", cxx), ("linker", which(linker, "the compiler's linker")),
             ("build tool", cmake),
             ("Debian package tool", which(PACKAGE_TOOL, "it owns the package database"))]
    rpmbuild = shutil.which("rpmbuild")
    if rpmbuild:
        tools.append(("RPM package builder", rpmbuild))
    if system == "Windows":
        tools.append(("MinGW-w64", asked([cxx, "-print-file-name=libmingw32.a"])))
    tools.append((RELEASE_ROLE, RELEASE_FILE))
    return [(role, os.path.realpath(path)) for role, path in tools]


def dpkg_owners(paths):
    """dpkg -S's output for all paths at once: one call a path costs a good
    part of a second. It fails for a path without owner, which is judged
    later, by name."""
    dpkg = which("dpkg", "the record of what toohot is linked with comes from Debian's "
                         "package database")
    return subprocess.run([dpkg, "-S", *paths], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout


def dpkg_fields(packages):
    query = which("dpkg-query", "the record of what toohot is linked with comes from "
                                "Debian's package database")
    if not packages:
        return ""
    done = subprocess.run([query, "-W", "-f", fields_format(), *packages],
                          stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise Fault(f"dpkg-query cannot read the fields of {' '.join(packages)}")
    return done.stdout


def write_whole(path, record):
    """Writes the record beside path, then renames it there, so that path
    is never half written."""
    temporary = f"{path}.new"
    with open(temporary, "w", encoding="utf-8") as file:
        json.dump(record, file, indent=2, ensure_ascii=False)
        file.write("\n")
    os.replace(temporary, path)


def read_headers(objects, own, root=None, build_dir="."):
    """The resolved paths of the headers that the objects' dependency
    files name, less the project's own (under any of the folders own) but
    for those of the root of a fetched C library, which may lie within."""
    own = [os.path.realpath(folder).rstrip("/") + "/" for folder in own]
    root = root.rstrip("/") + "/" if root else None
    found = set()
    for target in objects:
        depfile = f"{target}.d"
        if not os.path.isfile(depfile):
            continue
        with open(depfile, encoding="utf-8", errors="surrogateescape") as file:
            for path in parse_dependencies(file.read()):
                # Relative to the build folder, where the compiler ran.
                path = os.path.realpath(os.path.join(build_dir, path))
                if (root and path.startswith(root)) or not any(path.startswith(folder)
                                                               for folder in own):
                    found.add(path)
    return sorted(found)


def main(argv):
    parser = argparse.ArgumentParser(prog="record", usage=__doc__)
    for option in ("map", "build-dir", "cxx", "cmake", "system", "processor", "out"):
        parser.add_argument(f"--{option}", required=True)
    parser.add_argument("--sysroot", default="")
    parser.add_argument("--source-dir", default="")
    parser.add_argument("--objects", nargs="*", default=[])
    args = parser.parse_args(argv)
    try:
        fetched = None
        if args.sysroot:
            root = os.path.realpath(args.sysroot)
            manifest = sysroot.manifest(root)
            if manifest is None:
                raise Fault(f"{args.sysroot} has no {sysroot.MANIFEST}: no package is known to "
                            "own its files, so no record of toohot's parts is made")
            fetched = (root, manifest)
        with open(args.map, encoding="utf-8", errors="surrogateescape") as file:
            files = linked_files(linked_inputs(file.read()), args.build_dir)
        headers = read_headers(args.objects, [args.build_dir, args.source_dir or args.build_dir],
                               fetched[0] if fetched else None, args.build_dir)
        tools = tool_paths(args.cxx, args.cmake, args.system)
        in_root = set(sysroot_packages(*fetched)[0]) if fetched else set()
        owners_text = dpkg_owners([path for path in [*files, *headers] if path not in in_root]
                                  + [path for _, path in tools])
        fields_text = dpkg_fields(packages_named(owners_text))
        record = record_of(args.system, args.processor, files, tools, owners_text, fields_text,
                           headers, fetched)
    except Fault:
        # A record of an earlier link would pass for this one's.
        if os.path.exists(args.out):
            os.remove(args.out)
        raise
    write_whole(args.out, record)
    return 0
