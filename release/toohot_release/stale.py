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
Where a rebuild is due for CVEs, it prints last the entry to add at the top
of CHANGELOG.md for it, as it stands: the next rebuild of the release
(VERSION+bN), dated today, naming the glibc it is to hold and those CVEs.
Its exit status:
  0  the release is current
  1  a rebuild is due; or, with a message on standard error that says why,
     it could not tell: a .deb that dpkg-deb cannot read, a field of one
     that is not of its syntax, a glibc that apt cannot fetch
  2  bad usage
"""

import datetime
import io
import re
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

from . import apt as apt_module
from . import deb822, debian, project, vex
from .errors import ReleaseError

# Debian's syntax of a version (deb-version(7)), as Built-Using gives it.
VERSION = re.compile(r"(?:[0-9]+:)?[0-9][A-Za-z0-9.+~-]*")


def held(deb):
    """The Architecture, the glibc of Built-Using and the Version of a .deb,
    each checked against its syntax; None for one that names no glibc."""
    fields = {}
    for field in ("Architecture", "Built-Using", "Version"):
        read = subprocess.run(["dpkg-deb", "-f", "--", str(deb), field], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
        if read.returncode:
            raise ReleaseError(f"{read.stderr.strip()}\nstale: {deb.name} is no Debian package "
                               "that dpkg-deb can read")
        fields[field] = read.stdout.strip()
    architecture = fields["Architecture"]
    if architecture not in {target.debian for target in project.linux_targets().values()}:
        raise ReleaseError(f"stale: {deb.name} is of an architecture no target has: "
                           f"{architecture!r}")
    glibc = deb822.built_with(fields["Built-Using"], "glibc")
    if glibc is not None and not VERSION.fullmatch(glibc):
        raise ReleaseError(f"stale: {deb.name} names a glibc that is no Debian version: "
                           f"{glibc!r}")
    if not re.fullmatch(project.RELEASE, fields["Version"]):
        raise ReleaseError(f"stale: {deb.name} is of a Version that no release of toohot has: "
                           f"{fields['Version']!r}")
    return architecture, glibc, fields["Version"]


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
    """The lines of the report, and what a rebuild is due for, by
    architecture: the newest glibc and the CVEs it fixes (None where the
    changelog does not say); holding the glibc of each architecture, served
    the newest by architecture."""
    lines, due = [], {}
    for architecture, version in sorted(holding.items()):
        newest = served.get(architecture)
        if newest is None or not is_older(version, newest):
            lines.append(f"{architecture}: glibc {version}, the newest Debian serves "
                         f"({newest or 'none served'}): current")
            continue
        upto = [entry for entry in listed
                if not is_older(newest, entry[0])] if listed else []
        fixed = vex.fixed_after(upto, version)
        due[architecture] = newest, fixed
        cves = ("an unknown set of CVEs (the changelog has no entry of it)" if fixed is None
                else ", ".join(f"{cve} ({at})" for cve, at in fixed.items()) or "no CVE")
        lines.append(f"{architecture}: glibc {version}, and Debian serves {newest}: a rebuild "
                     f"is due; fixed in between: {cves}")
    return lines, due


def rebuild_entry(release, due, today):
    """The lines of CHANGELOG.md's entry of the rebuild after release that
    due calls for, dated today; None where no CVE is known to be fixed."""
    if not due or any(fixed is None for _, fixed in due.values()):
        return None
    cves = sorted({cve for _, fixed in due.values() for cve in fixed},
                  key=lambda cve: [int(part) for part in cve.split("-")[1:]])
    if not cves:
        return None
    glibcs = " and ".join(f"glibc {version}" for version in sorted(
        {newest for newest, _ in due.values()}, key=lambda version: sum(
            is_older(other, version) for other, _ in due.values())))
    fixes = ", ".join(cves[:-1]) + " and " + cves[-1] if len(cves) > 1 else cves[0]
    words = (f"- Rebuilt with {glibcs}, Debian's update of the GNU C Library that the "
             f"static executables hold, which fixes {fixes}.").split(" ")
    lines, line = [], ""
    for word in words:
        if line and len(line) + 1 + len(word) > 78:
            lines.append(line)
            line = " "
        line = f"{line} {word}" if line else word
    return [f"## {project.next_rebuild(release)} ({today.isoformat()})", "", *lines, line]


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
    holding, releases = {}, set()
    for deb in sorted(Path(argv[0]).glob("toohot_*.deb")):
        if deb.is_file() and not deb.is_symlink():
            architecture, version, release = held(deb)
            releases.add(release)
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
    if due:
        print_entry(releases, due)
    return 1 if due else 0


def print_entry(releases, due):
    """Prints the rebuild's entry for CHANGELOG.md, or why there is none."""
    if len(releases) != 1:
        print(f"stale: the .debs are of more than one release ({', '.join(sorted(releases))}), "
              "so there is no one entry to add")
        return
    entry = rebuild_entry(next(iter(releases)), due,
                          datetime.datetime.now(datetime.timezone.utc).date())
    if entry is None:
        print("stale: no CVE is known to be fixed in between, so there is no entry to add "
              "for one")
        return
    print("stale: the entry to add at the top of CHANGELOG.md, above the release's:")
    print("\n".join(entry))


ENTRY_USAGE = """usage: rebuild-entry GLIBC CVE...
  GLIBC  Debian's version of the glibc that the rebuild holds
  CVE    each CVE-YYYY-NNNN that it fixes

Adds to this tree's CHANGELOG.md, at its top, the entry of the next rebuild
of its release, dated today: the entry that stale prints."""


def entry_main(argv):
    """rebuild-entry: writes the entry that stale prints into CHANGELOG.md."""
    if argv in (["--help"], ["-h"]):
        print(ENTRY_USAGE)
        return 0
    if len(argv) < 2 or not VERSION.fullmatch(argv[0]) \
            or not all(project.CVE.fullmatch(cve) for cve in argv[1:]):
        print(ENTRY_USAGE.split("\n\n", 1)[0], file=sys.stderr)
        return 2
    today = datetime.datetime.now(datetime.timezone.utc).date()
    entry = rebuild_entry(project.identity(), {"": (argv[0], dict.fromkeys(argv[1:]))}, today)
    path = project.TOP / project.CHANGELOG
    title, rest = path.read_text(encoding="utf-8").split("\n\n", 1)
    path.write_text(f"{title}\n\n" + "\n".join(entry) + f"\n\n{rest}", encoding="utf-8")
    print(f"rebuild-entry: CHANGELOG.md begins with the entry of {project.identity()}")
    return 0
