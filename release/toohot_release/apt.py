"""apt, with a configuration of the release's own: the machine's sources of
Debian's archive (binary and source), apt's state and cache in a folder of the job's, no
installed packages, and the architectures it is asked for. apt checks the
archive's signatures as it always does; the machine's apt and dpkg are left
as they are."""

import os
import pwd
import re
import subprocess
from pathlib import Path

from . import deb822
from .errors import ReleaseError


def source_lists(into):
    """Writes the machine's sources of Debian's archive into the folder
    into, each for binary packages and for source."""
    into.mkdir(parents=True, exist_ok=True)
    lines = debian_lines(codename())
    lines += [line.replace("deb ", "deb-src ", 1) for line in lines]
    (into / "debian.list").write_text("".join(line + "\n" for line in lines), encoding="utf-8")


def codename(os_release=Path("/etc/os-release")):
    """The code name of the machine's Debian release."""
    for line in os_release.read_text(encoding="utf-8").splitlines():
        key, _, value = line.partition("=")
        if key == "VERSION_CODENAME":
            return value.strip('"')
    raise ReleaseError(f"release: {os_release} names no VERSION_CODENAME")


def debian_lines(codename, etc=Path("/etc/apt")):
    """The machine's sources of Debian's own archive for the release
    codename, as sources.list lines: those of its suites (codename and
    codename-updates, -security and the like) that are signed, if they say
    by what, with Debian's archive keys."""
    entries = []
    for path in sorted((etc / "sources.list.d").glob("*.sources")):
        for fields in deb822.paragraphs(path.read_text(encoding="utf-8")):
            if "deb" in fields.get("Types", "").split() and fields.get("Enabled", "yes") != "no":
                entries.append((fields.get("Signed-By", ""), fields.get("URIs", "").split(),
                                fields.get("Suites", "").split(),
                                fields.get("Components", "").split()))
    for path in [etc / "sources.list", *sorted((etc / "sources.list.d").glob("*.list"))]:
        if not path.is_file():
            continue
        for line in path.read_text(encoding="utf-8").splitlines():
            matched = re.fullmatch(r"deb\s+(?:\[([^]]*)\]\s+)?(\S+)\s+(\S+)\s*(.*)", line.strip())
            if matched:
                keys = re.search(r"signed-by=(\S+)", matched.group(1) or "")
                entries.append((keys.group(1) if keys else "", [matched.group(2)],
                                [matched.group(3)], matched.group(4).split()))
    lines = []
    for keys, uris, suites, components in entries:
        if keys and not Path(keys).name.startswith("debian-archive-"):
            continue
        signed = f"[signed-by={keys}] " if keys else ""
        for uri in uris:
            for suite in suites:
                if suite == codename or suite.startswith(f"{codename}-"):
                    lines.append(f"deb {signed}{uri} {suite} {' '.join(components)}")
    return lines


def host_architecture():
    return subprocess.run(["dpkg", "--print-architecture"], check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip()


def user_name():
    """This user's name in the user database, or None: a container may run
    as a user who has only a number."""
    try:
        return pwd.getpwuid(os.geteuid()).pw_name
    except KeyError:
        return None


def sandbox_options():
    """apt's option that keeps its download methods this user, who owns
    the folders they write, rather than its own _apt. A user without a name
    needs none: apt changes user only as root, who has one."""
    user = user_name()
    return ["-o", f"APT::Sandbox::User={user}"] if user else []


class Apt:
    """apt-get and apt-cache on the folder work, for the Debian
    architectures given besides the machine's own."""

    def __init__(self, work, architectures=()):
        self.work = Path(work)
        host = host_architecture()
        self.architectures = list(dict.fromkeys([host, *architectures]))
        for folder in ("state/lists/partial", "cache/archives/partial"):
            (self.work / folder).mkdir(parents=True, exist_ok=True)
        # No package is installed, as far as this apt knows.
        (self.work / "status").touch()
        source_lists(self.work / "sources.list.d")
        self.options = [
            "-o", "Dir::Etc::SourceList=/dev/null",
            "-o", f"Dir::Etc::SourceParts={self.work / 'sources.list.d'}",
            "-o", f"Dir::State={self.work / 'state'}",
            "-o", f"Dir::State::status={self.work / 'status'}",
            "-o", f"Dir::Cache={self.work / 'cache'}",
            # Kept, so that each call after the update reads the indexes
            # at once; a machine may be set to keep none.
            "-o", "Dir::Cache::pkgcache=pkgcache.bin",
            "-o", "Dir::Cache::srcpkgcache=srcpkgcache.bin",
            "-o", "Acquire::GzipIndexes=false", "-o", "Acquire::Languages=none",
            # The indexes of every architecture, binary and source, are
            # near a gigabyte unpacked: gzip's unpack with a third of the
            # CPU that xz's take. apt takes another kind where an archive
            # has none.
            "-o", "Acquire::CompressionTypes::Order::=gz",
            "-o", f"APT::Architecture={host}",
            "-o", f"APT::Architectures={','.join(self.architectures)}",
            "-o", "Debug::NoDropPrivs=true", *sandbox_options(),
        ]
        self.updated = False

    def source_uris(self):
        """The URIs of the archives of the sources, in their order."""
        found = []
        for path in sorted((self.work / "sources.list.d").iterdir()):
            for line in path.read_text(encoding="utf-8").splitlines():
                if line.startswith("URIs:"):
                    found += line.split()[1:]
                elif line.startswith(("deb ", "deb-src ")):
                    found.append(re.sub(r"\[[^]]*\]", " ", line).split()[1])
        return list(dict.fromkeys(found))

    def command(self, tool="apt-get"):
        return [tool, "-q", *self.options]

    def run(self, *arguments, tool="apt-get", cwd=None):
        """Runs the tool; its output, and whether it worked."""
        done = subprocess.run([*self.command(tool), *arguments], cwd=cwd, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        return done.stdout, done.returncode == 0

    def update(self):
        if self.updated:
            return
        output, worked = self.run("update")
        if not worked:
            raise ReleaseError(f"{output}\nrelease: apt-get update of the machine's sources, for "
                               f"{' '.join(self.architectures)}, failed")
        self.updated = True

    def candidates(self, packages):
        """The version apt takes of each package (NAME:ARCH), the newest
        its sources serve; None for one they do not serve."""
        self.update()
        output, _ = self.run("policy", "--", *packages, tool="apt-cache")
        found = parse_policy(output, self.architectures[0])
        return {package: found.get(package) for package in packages}

    def served(self, packages):
        """The versions that the sources serve of each package (NAME:ARCH,
        ARCH all for one of every architecture), by NAME:ARCH; an empty set
        for one they do not serve."""
        self.update()
        host = self.architectures[0]
        # apt names a package of every architecture, as one of the
        # machine's, without its architecture.
        asked = {package: package.replace(":all", f":{host}") if package.endswith(":all")
                 else package for package in packages}
        output, _ = self.run("policy", "--", *asked.values(), tool="apt-cache")
        found = parse_served(output, host)
        return {package: found.get(name, set()) for package, name in asked.items()}


def parse_served(text, host):
    """Every version that apt-cache policy's output shows a source serving,
    of each package it names, by NAME:ARCH: the versions of its version
    table that a source's line follows, the package database's aside."""
    found, current, version = {}, None, None
    for line in text.splitlines():
        if line and not line.startswith(" "):
            current = line.rstrip(":")
            if ":" not in current:
                current = f"{current}:{host}"
            found[current], version = set(), None
        elif current is None:
            continue
        elif re.fullmatch(r"( \*\*\*|    ) \S+ -?\d+", line):
            version = line.split()[-2]
        elif version and re.fullmatch(r" {8}-?\d+ \S+.*", line) \
                and not line.split()[1].startswith("/"):
            found[current].add(version)
    return found


def parse_policy(text, host):
    """The candidate of each package that apt-cache policy's output names,
    by NAME:ARCH; None where it has none."""
    found, current = {}, None
    for line in text.splitlines():
        if line and not line.startswith(" "):
            current = line.rstrip(":")
            # apt names a package of the machine's own architecture without it.
            if ":" not in current:
                current = f"{current}:{host}"
            found[current] = None
        elif current and line.strip().startswith("Candidate:"):
            value = line.split(":", 1)[1].strip()
            found[current] = None if value == "(none)" else value
    return found
