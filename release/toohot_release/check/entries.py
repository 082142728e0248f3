"""The checks of the entries of each archive: its files, and their owners
and modes."""

from .. import project
from ..artefact import Kind, ZIPS
from ..findings import Finding
from .base import archives, check, odd_entries, present


def packages(context):
    """Each package of the targets checked that the release holds, with its
    kind (a row of package-contents.table)."""
    return [(kind, getattr(names, kind)) for names in context.artefacts().values()
            for kind in project.PACKAGE_KINDS if present(context, [getattr(names, kind)])]


@check("files")
def check_files(context, started):
    """Each package holds exactly the files that package-contents.table gives its kind."""
    findings = []
    contents = project.package_contents()
    for kind, name in packages(context):
        if not context.readable(name):
            findings.append(Finding(name, "files", "cannot be read as the archive it is named"))
            continue
        held = context.archive(name).files()
        if kind == "rpm":
            held = context.rpm_query(name, "[%{FILENAMES}\n]").split()
        missing = sorted(set(contents[kind]) - set(held))
        extra = sorted(set(held) - set(contents[kind]))
        if missing or extra:
            findings.append(Finding(name, "files", "does not hold exactly the files it should: "
                                    f"missing {missing}, not wanted {extra}"))
    return findings


@check("owners")
def check_owners(context, started):
    """Each archive's entries are root's (an RPM's by name, a zip has none), modes 644 and 755."""
    findings = []
    for name in archives(context):
        if not context.readable(name):
            continue
        entries = context.archive(name).entries
        if context.kind(name) in ZIPS:
            # A zip has no owners; a folder is one without a mode of its own.
            odd = [f"{entry.path} ({entry.mode:o})" for entry in entries
                   if entry.kind == "file" and entry.mode not in (0o100644, 0o100755)]
        else:
            odd = odd_entries(entries, by_number=context.kind(name) != Kind.RPM)
        if odd:
            findings.append(Finding(name, "owners", "entries not root's with modes 644 or 755: "
                                    + ", ".join(odd)))
    return findings
