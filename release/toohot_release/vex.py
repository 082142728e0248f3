"""What the bill of materials says of the vulnerabilities of each GNU C
Library that a release holds: every CVE that glibc's Debian changelog names
as fixed after that glibc's version, and whether the code its fix touches
is linked into toohot.

The CVEs come from the changelog alone. Which objects of libc.a each fix
touches is the one thing written by hand, with its evidence, in
glibc-fixes.table; an artefact's link map, as its record gives it, says
whether they are in it.
"""

import dataclasses
import gzip
import re
from pathlib import Path

TABLE = Path(__file__).with_name("glibc-fixes.table")
CVE = re.compile(r"\bCVE-[0-9]{4}-[0-9]{4,}\b")
ENTRY = re.compile(r"^glibc \(([^)]+)\) ")
TRACKER = "https://security-tracker.debian.org/tracker/"


@dataclasses.dataclass(frozen=True)
class Fix:
    """The libc.a objects a CVE's fix touches, and why the table says so."""
    objects: tuple
    evidence: str


def fixes(text=None):
    """The rows of glibc-fixes.table, by CVE."""
    text = TABLE.read_text(encoding="utf-8") if text is None else text
    found = {}
    for line in text.splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        cells = line.split(None, 2)
        if len(cells) != 3 or not CVE.fullmatch(cells[0]):
            raise SystemExit(f"{TABLE.name}: this row is not a CVE, its objects and the "
                             f"evidence:\n  {line}")
        objects = () if cells[1] == "-" else tuple(cells[1].split(","))
        found[cells[0]] = Fix(objects, cells[2])
    return found


def read_changelog(path):
    """The text of a Debian changelog, gzipped or not."""
    data = Path(path).read_bytes()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    return data.decode("utf-8", errors="replace")


def entries(text):
    """The changelog's entries, newest first: (version, the CVEs it names,
    in its order)."""
    found = []
    for line in text.splitlines():
        heading = ENTRY.match(line)
        if heading:
            found.append((heading.group(1), []))
        elif found:
            for cve in CVE.findall(line):
                if cve not in found[-1][1]:
                    found[-1][1].append(cve)
    return found


def newest(listed):
    return listed[0][0] if listed else None


def fixed_after(listed, version):
    """Each CVE that the entries newer than version name, and no entry up to
    version does, with the oldest version that names it: where it was
    fixed. None where the changelog has no entry of version."""
    versions = [entry_version for entry_version, _ in listed]
    if version not in versions:
        return None
    at = versions.index(version)
    before = {cve for _, cves in listed[at:] for cve in cves}
    found = {}
    for entry_version, cves in listed[:at]:
        for cve in cves:
            if cve not in before:
                found[cve] = entry_version
    return dict(sorted(found.items(), key=lambda item: (item[0].split("-")[1],
                                                        int(item[0].split("-")[2]))))


def members_named(objects):
    return [f"libc.a({name})" for name in objects]


def analysis(cve, fix, linked):
    """The analysis of a CVE for the artefacts holding one glibc; linked is
    the libc.a members linked into each, by artefact."""
    if fix is None:
        return {"state": "in_triage",
                "detail": f"Which code the fix of {cve} touches is not yet written in "
                          f"{TABLE.name}."}
    wanted = members_named(fix.objects)
    holding = {name: sorted(set(wanted) & members) for name, members in sorted(linked.items())}
    holding = {name: found for name, found in holding.items() if found}
    if not fix.objects:
        return {"state": "not_affected", "justification": "code_not_present",
                "detail": f"The fix changes {fix.evidence}. glibc builds that code outside "
                          "libc.a, so no static toohot links it."}
    if not holding:
        return {"state": "not_affected", "justification": "code_not_present",
                "detail": f"The fix changes {fix.evidence}. The link maps show that none of "
                          f"{', '.join(wanted)} is linked into {', '.join(sorted(linked))}."}
    named = "; ".join(f"{name} links {', '.join(found)}" for name, found in holding.items())
    return {"state": "in_triage",
            "detail": f"The fix changes {fix.evidence}. The code it touches is linked in: "
                      f"{named}. Whether toohot can reach the fault through it has not been "
                      "shown either way."}


def statements(libraries, listed, table=None):
    """The vulnerabilities of the bill: for each glibc library, given as
    (bom-ref, version, {artefact: linked libc.a members}), every CVE fixed
    after its version in the changelog entries listed."""
    table = fixes() if table is None else table
    made = []
    for ref, version, linked in libraries:
        after = fixed_after(listed, version)
        if after is None:
            raise SystemExit(f"bom: glibc's changelog, of {newest(listed)}, has no entry of "
                             f"{version}, which {', '.join(sorted(linked))} hold")
        for cve, fixed_in in after.items():
            made.append({
                "bom-ref": f"{cve}@{ref}",
                "id": cve,
                "source": {"name": "Debian", "url": TRACKER + cve},
                "analysis": analysis(cve, table.get(cve), linked),
                "affects": [{"ref": ref}],
                "properties": [{"name": "toohot:fixed-in", "value": f"glibc {fixed_in}"},
                               {"name": "toohot:changelog", "value": f"glibc {newest(listed)}"}],
            })
    return made
