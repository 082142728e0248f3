"""Tells a maintainer whether a published release is stale: whether Debian
has fixed the GNU C Library that its .debs hold since it was made.

usage: stale DIST
  DIST  a release, as release/run makes it

For each .deb of DIST whose target takes its C library from Debian's
archive, it prints the glibc that Built-Using names, the newest that the
archive serves now for its architecture (asked with an apt of its own), and
each CVE that glibc's Debian changelog names as fixed in between (the
changelog of the newest libc6, fetched from the archive). A target of the
cross compiler's glibc has no Debian update to wait for, and is named so.
Exit status 0 is a release that is current, 1 one that a rebuild is due
for, 2 bad usage.
"""

import io
import re
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

from . import apt as apt_module
from . import debian, project, vex
from .errors import ReleaseError

# Debian's syntax of a version (deb-version(7)), as Built-Using gives it.
VERSION = re.compile(r"(?:[0-9]+:)?[0-9][A-Za-z0-9.+~-]*")


def held(deb):
    """The Architecture and the glibc of Built-Using of a .deb, each
    checked against its syntax; None for one that names no glibc."""
    fields = {}
    for field in ("Architecture", "Built-Using"):
        fields[field] = subprocess.run(["dpkg-deb", "-f", "--", str(deb), field], check=True,
                                       stdout=subprocess.PIPE, text=True).stdout.strip()
    architecture = fields["Architecture"]
    if architecture not in {target.debian for target in project.linux_targets().values()}:
        raise ReleaseError(f"stale: {deb.name} is of an architecture no target has: "
                           f"{architecture!r}")
    found = re.search(r"(?:^|,\s*)glibc \(= ([^)]*)\)", fields["Built-Using"])
    if found and not VERSION.fullmatch(found.group(1)):
        raise ReleaseError(f"stale: {deb.name} names a glibc that is no Debian version: "
                           f"{found.group(1)!r}")
    return architecture, found.group(1) if found else None


def newest_changelog(apt, version, work):
    """The entries of the changelog of libc6 version, for this machine's
    architecture, fetched with apt."""
    host = apt_module.host_architecture()
    said, worked = apt.run("download", f"libc6:{host}={version}", cwd=work)
    debs = sorted(work.glob("libc6_*.deb"))
    if not worked or not debs:
        raise ReleaseError(f"{said}\nstale: apt cannot fetch libc6 {version}")
    tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(debs[0])], check=True,
                         stdout=subprocess.PIPE).stdout
    path = work / "changelog.Debian.gz"
    with tarfile.open(fileobj=io.BytesIO(tar)) as unpacked:
        member = unpacked.extractfile("./usr/share/doc/libc6/changelog.Debian.gz")
        path.write_bytes(member.read())
    return vex.entries(vex.read_changelog(path))


def verdicts(holding, served, listed):
    """The lines of the report, and whether a rebuild is due: holding the
    glibc of each architecture, served the newest by architecture."""
    lines, due = [], False
    for architecture, version in sorted(holding.items()):
        newest = served.get(architecture)
        if newest is None or not is_older(version, newest):
            lines.append(f"{architecture}: glibc {version}, the newest Debian serves "
                         f"({newest or 'none served'}): current")
            continue
        due = True
        upto = [entry for entry in listed
                if not is_older(newest, entry[0])] if listed else []
        fixed = vex.fixed_after(upto, version)
        cves = ("an unknown set of CVEs (the changelog has no entry of it)" if fixed is None
                else ", ".join(f"{cve} ({at})" for cve, at in fixed.items()) or "no CVE")
        lines.append(f"{architecture}: glibc {version}, and Debian serves {newest}: a rebuild "
                     f"is due; fixed in between: {cves}")
    return lines, due


def is_older(version, than):
    return subprocess.run(["dpkg", "--compare-versions", version, "lt", than]).returncode == 0


def main(argv):
    if argv in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    if len(argv) != 1 or argv[0].startswith("-") or not Path(argv[0]).is_dir():
        print(__doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    debian.need({"dpkg-deb": "dpkg", "apt-get": "apt"})
    archive = {target.debian for target in project.linux_targets().values()
               if target.glibc == "archive"}
    holding = {}
    for deb in sorted(Path(argv[0]).glob("toohot_*.deb")):
        if deb.is_file() and not deb.is_symlink():
            architecture, version = held(deb)
            if architecture not in archive:
                print(f"{architecture}: the cross compiler's glibc, which Debian does not "
                      "update")
            elif version:
                holding[architecture] = version
    with tempfile.TemporaryDirectory(prefix="toohot-stale-") as work:
        apt = apt_module.Apt(Path(work) / "apt", sorted(holding))
        found = apt.candidates([f"libc6-dev:{architecture}" for architecture in holding])
        served = {name.split(":")[1]: version for name, version in found.items() if version}
        older = [served[architecture] for architecture, version in holding.items()
                 if architecture in served and is_older(version, served[architecture])]
        # The changelog of the newest glibc served holds every older entry.
        newest = max(older, key=lambda version: sum(is_older(other, version)
                                                    for other in older), default=None)
        listed = newest_changelog(apt, newest, Path(work)) if newest else []
    lines, due = verdicts(holding, served, listed)
    print("\n".join(lines))
    print(f"stale: {'a rebuild is due' if due else 'the release is current'}")
    return 1 if due else 0
