"""The checks of the code of others that each package holds: the notices
it carries, and every view of its components agreeing."""

import re
from pathlib import Path

from ..artefact import Kind, ZIPS
from ..findings import Finding
from .base import (archives, built_using, bundled, check, components_of, held_by, listing,
                   present, read_bill)

LGPL = Path("/usr/share/common-licenses/LGPL-2.1")


@check("notices")
def check_notices(context, started):
    """Every package carries notices of its C library and its copyright, on Linux the LGPL too."""
    findings = []
    lgpl = LGPL.read_text(encoding="utf-8")
    for name in archives(context):
        if not context.readable(name):
            continue
        notices = context.notices(name)
        windows = context.kind(name) in ZIPS
        component = "MinGW-w64 runtime" if windows else "GNU C Library"
        if notices is None:
            findings.append(Finding(name, "notices", "holds no third-party notices"))
            continue
        at = notices.find(f"\n{component}\n")
        if at < 0 or "/copyright\n" not in notices[at:]:
            findings.append(Finding(name, "notices", f"its third-party notices do not give "
                                    f"{component} and its copyright"))
        if not windows and lgpl not in notices:
            findings.append(Finding(name, "notices", f"its third-party notices do not hold the "
                                    f"text of {LGPL}"))
    return findings


def bill_components(context):
    """The libraries that the bill says each artefact depends on, by source
    package; None where there is no bill to read."""
    if not context.has(context.bill()):
        return None
    try:
        _, files, code, depends, _ = read_bill(
            context.path(context.bill()).read_text(encoding="utf-8"))
        return {name: {library["name"]: library.get("version")
                       for library in held_by(files, code, depends, name)}
                for name in files}
    except (ValueError, KeyError, TypeError, AttributeError):
        return None


def upstream(version):
    """Upstream's version: Debian's, less its revision."""
    return version.rsplit("-", 1)[0]


def views(context, names, first, in_bill):
    """Each view of a target's components but its first notices: the
    artefact it is of, what it is, and the versions it names by source."""
    found = []
    for name in present(context, names.names()):
        if not context.readable(name):
            continue
        if name != first:
            found.append((name, "its notices",
                          {source: part.version for source, part in
                           components_of(context.notices(name) or "").items()}))
        if context.kind(name) == Kind.DEB:
            found.append((name, "its Static-Built-Using", built_using(context.deb_fields(name))))
        if in_bill is not None and name in in_bill:
            found.append((context.bill(), f"its entry of {name}", in_bill[name]))
    return found


@check("components-agree")
def check_components_agree(context, started):
    """A target's notices, Static-Built-Using, bundled() and bill name the same components.

    Every view of a target's artefacts names the same components with the
    same versions as the notices of its tarball (of the zip for Windows)."""
    findings = []
    in_bill = bill_components(context)
    for target, names in context.artefacts().items():
        first = names.zip or names.tarball
        if not context.readable(first):
            continue
        parts = components_of(context.notices(first) or "")
        wanted = {source: part.version for source, part in parts.items()}
        for artefact, view, named in views(context, names, first, in_bill):
            if named != wanted:
                findings.append(Finding(artefact, "components-agree", f"{view} name "
                                        f"{listing(named)}, the notices of {first} "
                                        f"{listing(wanted)}"))
        if names.rpm and context.readable(names.rpm):
            findings += bundled_agree(context, names.rpm, parts, first)
    return findings


def bundled_agree(context, rpm, parts, first):
    """An RPM's bundled() names each component, by its source package or a
    library its name gives in brackets, at its upstream version."""
    findings = []
    named = set()
    for library, version in bundled(context, rpm).items():
        owners = [part for part in parts.values() if library == part.source
                  or library in re.findall(r"[^\s(),]+", part.name.partition("(")[2])]
        if not owners:
            findings.append(Finding(rpm, "components-agree", f"bundles {library}, which the "
                                    f"notices of {first} do not name"))
        elif upstream(owners[0].version) != version:
            findings.append(Finding(rpm, "components-agree", f"bundles {library} {version}, the "
                                    f"notices of {first} {owners[0].version}"))
        named.update(part.source for part in owners)
    findings += [Finding(rpm, "components-agree", f"bundles nothing of {source}, which the "
                         f"notices of {first} name")
                 for source in sorted(set(parts) - named)]
    return findings
