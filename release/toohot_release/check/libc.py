"""The checks of the C library in each Linux artefact, from what the bill
says of it: where it came from, whether it is the newest that Debian's
archive serves, and the vulnerability statements of each glibc."""

import io
import re
import subprocess
import tarfile

from .. import apt as apt_module
from .. import sysroot, vex
from ..findings import Finding
from .base import bill_link, bill_of, check, glibc_held, linux_artefacts, properties

# Where each kind of glibc of the table of targets comes from, as the bill
# says it.
ORIGINS = {"archive": "fetched", "cross": "cross"}


@check("libc-origin")
def check_libc_origin(context, started):
    """Each Linux toohot's C library comes from its target's place alone.

    Each Linux binary is linked with its target's C library alone: the
    archive's, fetched, where the table says so, else the cross
    compiler's; never the machine's own, nor a mixture of two."""
    read = bill_of(context)
    if read is None:
        return []
    _, files, _, _, _ = read
    findings = []
    for target, artefact in linux_artefacts(context):
        if artefact not in files:
            continue
        said = properties(files[artefact]).get("toohot:libc-origin")
        wanted = ORIGINS[target.glibc]
        if said != wanted:
            findings.append(Finding(artefact, "libc-origin", f"its link map and headers name a C "
                                    f"library from {said or 'nowhere the bill says'}, and the "
                                    f"{target.name} target takes one from {wanted} alone: "
                                    f"{properties(files[artefact]).get('toohot:libc-packages')}"))
    return findings


def start_archive(context):
    """An apt of this check's own, to ask the archive which glibc it serves
    for each architecture, where the caller gave none that has asked."""
    wanted = sysroot.architectures(context.targets)
    if not wanted:
        return None
    if context.apt is not None:
        return context.apt
    return apt_module.Apt(context.scratch / "apt", wanted)


def is_older(version, than):
    return subprocess.run(["dpkg", "--compare-versions", version, "lt", than]).returncode == 0


@check("glibc-newest", start=start_archive)
def check_glibc_newest(context, started):
    """Each glibc fetched from Debian's archive is the newest it serves.

    The glibc of each target whose C library is the archive's is the
    newest that the archive serves for its architecture."""
    read = bill_of(context)
    if read is None or started is None:
        return []
    _, files, code, depends, _ = read
    chosen = [(target, artefact) for target, artefact in linux_artefacts(context)
              if target.glibc == "archive" and artefact in files]
    served = started.candidates(sorted({f"libc6-dev:{target.debian}" for target, _ in chosen}))
    findings = []
    for target, artefact in chosen:
        glibc = glibc_held(files, code, depends, artefact)
        newest = served.get(f"libc6-dev:{target.debian}")
        if glibc is None:
            continue  # bom-lists names it
        if newest is None:
            findings.append(Finding(artefact, "glibc-newest", "Debian's archive serves no "
                                    f"libc6-dev for {target.debian}"))
        elif is_older(glibc["version"], newest):
            findings.append(Finding(artefact, "glibc-newest", f"holds glibc {glibc['version']}, "
                                    f"and Debian's archive serves {newest} for {target.debian}"))
    return findings


def statements_of(bill):
    """The bill's vulnerabilities, by (CVE, the bom-ref it affects), of
    those that name it by a BOM-Link into this bill (vex-links names the
    others)."""
    found = {}
    for item in bill.get("vulnerabilities", []):
        for affected in item.get("affects", []):
            named = vex.linked_ref(affected.get("ref"))
            if named and named[:2] == bill_link(bill):
                found[(item.get("id"), named[2])] = item
    return found


@check("vex-code")
def check_vex_code(context, started):
    """A statement that a fix's code is not present holds for every link map.

    A statement that the code of a fix is not present holds only where
    the link map of every artefact of that glibc shows none of the objects
    that the fix touches (glibc-fixes.table)."""
    read = bill_of(context)
    if read is None:
        return []
    bill, files, code, depends, _ = read
    table = vex.fixes()
    findings = []
    for (cve, ref), item in sorted(statements_of(bill).items()):
        if item.get("analysis", {}).get("justification") != "code_not_present" or \
                code.get(ref, {}).get("name") != "glibc":
            continue
        fix = table.get(cve)
        for artefact in sorted(files):
            if ref not in depends.get(files[artefact].get("bom-ref"), []):
                continue
            if fix is None:
                findings.append(Finding(artefact, "vex-code", f"the bill says the code of {cve}'s "
                                        "fix is not present, and no evidence says which code "
                                        "that is"))
                continue
            members = set(properties(files[artefact]).get("toohot:glibc-members", "").split())
            linked = sorted(members & set(vex.members_named(fix.objects)))
            if linked:
                findings.append(Finding(artefact, "vex-code", f"the bill says the code of {cve}'s "
                                        f"fix is not present, and its link map holds "
                                        f"{', '.join(linked)}"))
    return findings


def debian_tarballs(context):
    """The names of the debian tarballs of glibc's source in the release."""
    return [name for name in sorted(context.pieces())
            if name.startswith("glibc_") and ".debian.tar." in name and context.has(name)]


def held_changelogs(context):
    """The texts of glibc's Debian changelog in each debian tarball of
    glibc's source that the release holds."""
    texts = []
    for name in debian_tarballs(context):
        with tarfile.open(fileobj=io.BytesIO(context.path(name).read_bytes())) as source:
            member = source.extractfile("debian/changelog")
            if member:
                texts.append(member.read().decode("utf-8", errors="replace"))
    return texts


PATCHED = re.compile(r"^\+\+\+ (?:b/)?(\S+)", re.M)


def patched_files(source):
    """The changelog of a debian tarball (an open tarfile) of glibc's source,
    and the files that the patches of its series change."""
    def text(path):
        member = source.extractfile(path) if path in source.getnames() else None
        return member.read().decode("utf-8", errors="replace") if member else ""

    changed = set()
    for line in text("debian/patches/series").splitlines():
        if line.strip() and not line.startswith("#"):
            changed.update(PATCHED.findall(text(f"debian/patches/{line.split()[0]}")))
    return text("debian/changelog"), changed


@check("vex-table")
def check_vex_table(context, started):
    """Every file that glibc-fixes.table gives a fix is changed by the release's patches.

    Every file that glibc-fixes.table says the fix of a CVE changes is
    changed by the patches of glibc's source in the release, for each CVE
    that its changelog names as fixed."""
    table = vex.fixes()
    findings = []
    for name in debian_tarballs(context):
        with tarfile.open(fileobj=io.BytesIO(context.path(name).read_bytes())) as source:
            changelog, changed = patched_files(source)
        fixed = {cve for _, cves in vex.entries(changelog) for cve in cves}
        for cve in sorted(fixed & set(table), key=vex.cve_order):
            missing = [path for path in table[cve].changed() if path not in changed]
            if missing:
                findings.append(Finding(name, "vex-table", f"{vex.TABLE.name} says the fix of "
                                        f"{cve} changes {', '.join(missing)}, which no patch "
                                        "of this source changes"))
    return findings


@check("vex-missing")
def check_vex_missing(context, started):
    """Every CVE fixed after an artefact's glibc has a statement.

    Every CVE that the newest glibc changelog the release holds names as
    fixed after an artefact's glibc has a statement on that glibc."""
    read = bill_of(context)
    if read is None:
        return []
    bill, files, code, depends, _ = read
    listed = max((vex.entries(text) for text in held_changelogs(context)), key=len, default=[])
    stated = statements_of(bill)
    findings = []
    for _, artefact in linux_artefacts(context):
        if artefact not in files:
            continue
        glibc = glibc_held(files, code, depends, artefact)
        after = vex.fixed_after(listed, glibc["version"]) if glibc else None
        missing = [cve for cve in after or {} if (cve, glibc["bom-ref"]) not in stated]
        if missing:
            findings.append(Finding(artefact, "vex-missing", f"holds glibc {glibc['version']}, "
                                    f"and the bill states nothing of {', '.join(missing)}, which "
                                    f"glibc {vex.newest(listed)}'s changelog names as fixed "
                                    "after it"))
    return findings
