"""What the bill of materials says of the vulnerabilities of the code
linked into toohot: for each library (a Debian source package at one
version), every CVE that the Debian changelog of that source names as fixed
after the library's version, and whether the code its fix touches is in
toohot.

The CVEs come from the changelogs alone. What each fix touches is the one
thing written by hand, with its evidence: for the GNU C Library, the objects
of libc.a, in glibc-fixes.table, which an artefact's link map, as its record
gives it, holds or not; for the compiler's runtime and MinGW-w64, the
processors whose code the fix changes, in toolchain-fixes.table.

The statements are CycloneDX's VEX as scanners apply it: one entry a CVE,
split where the analysis of its libraries differs, each naming the
libraries it affects by BOM-Link (urn:cdx:SERIAL/VERSION#BOM-REF).
"""

import dataclasses
import gzip
import os
import re
from pathlib import Path
from urllib.parse import quote, unquote

from . import project
from .errors import ReleaseError

TABLE = Path(__file__).with_name("glibc-fixes.table")
TOOLCHAIN_TABLE = Path(__file__).with_name("toolchain-fixes.table")
CVE = re.compile(r"\bCVE-[0-9]{4}-[0-9]{4,}\b")
ENTRY = re.compile(r"^([a-z0-9][a-z0-9+.-]*) \(([^)]+)\) ")
SOURCE_FILE = re.compile(r"[A-Za-z0-9_.+-]+(?:/[A-Za-z0-9_.+-]+)+")
BOM_LINK = re.compile(r"urn:cdx:([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})"
                      r"/([1-9][0-9]*)#(.+)")
TRACKER = "https://security-tracker.debian.org/tracker/"


@dataclasses.dataclass(frozen=True)
class Linked:
    """What one artefact holds of a library: the members of its archives
    that the linker took in, the processor it is for, and where its C
    library came from (fetched, cross or system)."""
    members: frozenset
    processor: str
    origins: tuple = ()


@dataclasses.dataclass(frozen=True)
class Library:
    """A library of the bill, by its bom-ref, and what each artefact holding
    it links of it, by the artefact's name."""
    ref: str
    source: str
    version: str
    linked: dict
    # The major number of the Debian release its source is of.
    debian: str


@dataclasses.dataclass(frozen=True)
class Fix:
    """The libc.a objects a CVE's fix touches, and why the table says so."""
    objects: tuple
    evidence: str

    def changed(self):
        """The source files that the evidence says the fix changes: those it
        names before its first ": "."""
        return tuple(SOURCE_FILE.findall(self.evidence.partition(": ")[0]))


def fixes(text=None):
    """The rows of glibc-fixes.table, by CVE."""
    text = TABLE.read_text(encoding="utf-8") if text is None else text
    found = {}
    for line, cells in project.table_rows(text, 3):
        if len(cells) != 3 or not CVE.fullmatch(cells[0]):
            raise ReleaseError(f"{TABLE.name}: this row is not a CVE, its objects and the "
                               f"evidence:\n  {line}")
        objects = () if cells[1] == "-" else tuple(cells[1].split(","))
        found[cells[0]] = Fix(objects, cells[2])
        if not found[cells[0]].changed():
            raise ReleaseError(f"{TABLE.name}: the evidence of {cells[0]} does not begin with the "
                               f"files that the fix changes, up to a \": \":\n  {line}")
    return found


def toolchain_fixes(text=None):
    """The rows of toolchain-fixes.table, by CVE: the processors whose code
    the fix changes, the state it leaves toohot's artefacts of them in, and
    why."""
    text = TOOLCHAIN_TABLE.read_text(encoding="utf-8") if text is None else text
    found = {}
    for line, cells in project.table_rows(text, 4):
        if len(cells) != 4 or not CVE.fullmatch(cells[0]) or cells[2] not in ("not_affected",
                                                                               "in_triage"):
            raise ReleaseError(f"{TOOLCHAIN_TABLE.name}: this row is not a CVE, its processors, "
                               f"a state and the evidence:\n  {line}")
        found[cells[0]] = Toolchain(tuple(cells[1].split(",")), cells[2], cells[3])
    return found


@dataclasses.dataclass(frozen=True)
class Toolchain:
    """The processors whose code a fix of the compiler changes, the state of
    toohot's artefacts for them, and why."""
    processors: tuple
    state: str
    evidence: str


def read_changelog(path):
    """The text of a Debian changelog, gzipped or not."""
    data = Path(path).read_bytes()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    return data.decode("utf-8", errors="replace")


def source_of(text):
    """The source package whose changelog text is, as its first entry names
    it, or None."""
    for line in text.splitlines():
        heading = ENTRY.match(line)
        if heading:
            return heading.group(1)
    return None


def entries(text):
    """The changelog's entries of its source, newest first: (version, the
    CVEs it names, in its order)."""
    source = source_of(text)
    found = []
    for line in text.splitlines():
        heading = ENTRY.match(line)
        if heading and heading.group(1) == source:
            found.append((heading.group(2), []))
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


def link(serial, version, ref):
    """The BOM-Link of the element ref of the bill serial (its UUID) at
    version: the bom-ref percent-encoded whole, so that any decoder of the
    fragment gives it back."""
    return f"urn:cdx:{serial}/{version}#{quote(ref, safe='')}"


def linked_ref(text):
    """The (serial, version, bom-ref) that a BOM-Link names, or None where
    text is not one."""
    found = BOM_LINK.fullmatch(text or "")
    return (found.group(1), int(found.group(2)), unquote(found.group(3))) if found else None


def is_ports(library):
    return any("cross" in held.origins for held in library.linked.values())


def response(library, fixed_in):
    """What a user can do of a CVE in triage in library, fixed by Debian in
    fixed_in: CycloneDX's response, and the words of it."""
    if library.source != "glibc":
        return ["update"], (f"Debian fixed it in {library.source} {fixed_in}; a toohot release "
                            "built with that version carries the fix.")
    if is_ports(library):
        return ["can_not_fix", "workaround_available"], (
            f"Debian {library.debian} gives the {library.source} of these architectures, a "
            "ports one, no security updates, so no toohot release can take a fixed one from "
            "Debian. Who needs the fix relinks toohot with a fixed GNU C Library, as "
            "BUILDING.md tells.")
    return ["update"], (
        f"Debian fixed it in {library.source} {fixed_in}. Each toohot release links the newest "
        f"{library.source} that Debian's archive serves for its architecture (release/check "
        "fails any other), so the first release made once the archive serves the fix for "
        "an architecture carries it: update to that; until then, relink toohot with a fixed "
        "GNU C Library, as BUILDING.md tells.")


def glibc_analysis(cve, fix, library, fixed_in):
    """The analysis of a CVE for a glibc library, from the members of libc.a
    that each artefact holding it links."""
    linked = {name: held.members for name, held in sorted(library.linked.items())}
    if fix is None:
        return triage(library, fixed_in, f"Which code the fix of {cve} touches is not yet "
                                         f"written in {TABLE.name}.")
    wanted = members_named(fix.objects)
    holding = {name: sorted(set(wanted) & members) for name, members in linked.items()}
    holding = {name: found for name, found in holding.items() if found}
    if not fix.objects:
        return {"state": "not_affected", "justification": "code_not_present",
                "detail": f"The fix changes {fix.evidence}. glibc builds that code outside "
                          "libc.a, so no static toohot links it."}
    if not holding:
        return {"state": "not_affected", "justification": "code_not_present",
                "detail": f"The fix changes {fix.evidence}. The link maps show that none of "
                          f"{', '.join(wanted)} is linked into {', '.join(linked)}."}
    named = "; ".join(f"{name} links {', '.join(found)}" for name, found in holding.items())
    return triage(library, fixed_in, f"The fix changes {fix.evidence}. The code it touches is "
                                     f"linked in: {named}. Whether toohot can reach the fault "
                                     "through it has not been shown either way.")


def triage(library, fixed_in, detail):
    answer, words = response(library, fixed_in)
    return {"state": "in_triage", "response": answer, "detail": f"{detail} {words}"}


def toolchain_analysis(cve, fix, library, fixed_in):
    """The analysis of a CVE of the compiler's runtime or of MinGW-w64, from
    the processors of the artefacts holding the library."""
    if fix is None:
        return triage(library, fixed_in, f"Which code the fix of {cve} touches is not yet "
                                         f"written in {TOOLCHAIN_TABLE.name}.")
    names = sorted(library.linked)
    of = sorted(name for name, held in library.linked.items() if held.processor in fix.processors)
    if not of:
        return {"state": "not_affected", "justification": "code_not_present",
                "detail": f"The fix changes {fix.evidence}. None of {', '.join(names)} is "
                          f"for {' or '.join(fix.processors)}."}
    if fix.state == "in_triage":
        return triage(library, fixed_in, f"The fix changes {fix.evidence}. It applies to "
                                         f"{', '.join(of)}.")
    return {"state": "not_affected", "justification": "code_not_present",
            "detail": f"The fix changes {fix.evidence}. It applies to {', '.join(of)}."}


def analysis(cve, library, fixed_in, tables):
    if library.source == "glibc":
        return glibc_analysis(cve, tables[0].get(cve), library, fixed_in)
    return toolchain_analysis(cve, tables[1].get(cve), library, fixed_in)


def verdict(analysed):
    return (analysed["state"], analysed.get("justification"), tuple(analysed.get("response", ())))


def statements(libraries, changelogs, serial, version, tables=None):
    """The vulnerabilities of the bill: for each Library whose source has a
    changelog (its entries, by source), every CVE fixed after its version,
    one entry a CVE and verdict, whose affects are BOM-Links into the bill
    serial at version."""
    tables = (fixes(), toolchain_fixes()) if tables is None else tables
    found, fixed = {}, {}
    for library in sorted(libraries, key=lambda library: library.ref):
        listed = changelogs.get(library.source)
        if listed is None:
            continue
        after = fixed_after(listed, library.version)
        if after is None:
            raise ReleaseError(f"bom: {library.source}'s changelog, of {newest(listed)}, has no "
                               f"entry of {library.version}, which "
                               f"{', '.join(sorted(library.linked))} hold")
        for cve, fixed_in in after.items():
            analysed = analysis(cve, library, fixed_in, tables)
            found.setdefault((library.source, cve), {}).setdefault(verdict(analysed), []).append(
                (library, analysed))
            fixed[(library.source, cve)] = (fixed_in, newest(listed))
    return [entry(source, cve, held, *fixed[(source, cve)], serial, version)
            for (source, cve), groups in sorted(found.items(),
                                                key=lambda item: cve_order(item[0][1]))
            for held in groups.values()]


def cve_order(cve):
    _, year, number = cve.split("-")
    return year, int(number)


def merged(held):
    """The detail of the analyses held, of several libraries: the sentences
    all of them begin with once, then what each says of its own."""
    details = [analysed["detail"] for _, analysed in held]
    if len(set(details)) == 1:
        return details[0]
    common = os.path.commonprefix(details)
    cut = common.rfind(". ") + 2 if ". " in common else 0
    return details[0][:cut] + " ".join(f"In {library.source} {library.version}: {detail[cut:]}"
                                       for (library, _), detail in zip(held, details))


def entry(source, cve, held, fixed_in, latest, serial, version):
    """One vulnerability of the bill: cve, on the libraries held with their
    analyses, which share a verdict."""
    first = held[0][1]
    analysed = {key: first[key] for key in ("state", "justification", "response") if key in first}
    analysed["detail"] = merged(held)
    return {
        "bom-ref": f"{cve}@{held[0][0].ref}",
        "id": cve,
        "source": {"name": "Debian", "url": TRACKER + cve},
        "analysis": analysed,
        "affects": [{"ref": link(serial, version, library.ref)} for library, _ in held],
        "properties": [{"name": "toohot:fixed-in", "value": f"{source} {fixed_in}"},
                       {"name": "toohot:changelog", "value": f"{source} {latest}"}],
    }
