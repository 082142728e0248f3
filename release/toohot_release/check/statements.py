"""The check of the bill's statements on glibc's CVEs against what the
release holds to show them: glibc's Debian changelog."""

from .. import vex
from ..findings import Finding
from .base import bill_of, check
from .libc import held_changelogs, is_older, statements_of

# The verdicts the bill makes: what the link maps show, or a triage.
MADE = {("not_affected", "code_not_present"), ("in_triage", None)}


def wrong_statement(cve, item, library, listed):
    """What is wrong with a statement of cve on a glibc library, as far as
    the changelog's entries listed show; None where nothing is."""
    analysis = item.get("analysis", {})
    verdict = (analysis.get("state"), analysis.get("justification"))
    if verdict not in MADE:
        return (f"states {verdict[0]} ({verdict[1] or 'no justification'}) of {cve} on "
                f"{library['bom-ref']}, which nothing in the release can show")
    if not listed:
        return None
    after = vex.fixed_after(listed, library.get("version")) or {}
    if cve not in after and older_than_stated(listed, library):
        return None
    if cve not in after:
        return (f"states {cve} of {library['bom-ref']}, which glibc {vex.newest(listed)}'s "
                f"changelog does not name as fixed after {library.get('version')}")
    said = {entry.get("name"): entry.get("value") for entry in item.get("properties", [])}
    fixed_in = said.get("toohot:fixed-in")
    if fixed_in is not None and fixed_in != f"glibc {after[cve]}":
        return (f"says {cve} is fixed in {fixed_in}, and glibc {vex.newest(listed)}'s changelog "
                f"in glibc {after[cve]}")
    return None


def older_than_stated(listed, library):
    """Whether the changelog the release holds (its entries listed) is
    older than the one the library says its statements are of: the archive
    may serve the newest glibc's package, whose changelog the bill read, and
    no longer or not yet its source, so a CVE named only in the newer one
    cannot be judged here."""
    said = {item.get("name"): item.get("value") for item in library.get("properties", [])}
    stated = str(said.get("toohot:vex-changelog", "")).removeprefix("glibc ")
    return bool(stated) and is_older(vex.newest(listed), stated)


@check("vex-changelog")
def check_vex_changelog(context, started):
    """Each statement on glibc is a verdict the bill makes, of a CVE fixed after that glibc.

    Fixed after it, and where, as the changelog in the release's glibc
    source says, where the release holds it."""
    read = bill_of(context)
    if read is None:
        return []
    bill, _, code, _, _ = read
    listed = max((vex.entries(text) for text in held_changelogs(context)), key=len, default=[])
    findings = []
    for (cve, ref), item in sorted(statements_of(bill).items()):
        library = code.get(ref)
        if library is None or library.get("name") != "glibc":
            continue
        wrong = wrong_statement(cve, item, library, listed)
        if wrong:
            findings.append(Finding(context.bill(), "vex-changelog", wrong))
    return findings
