"""The checks of the packages' own fields: the .deb's control file and the
RPM's header, Built-Using and Static-Built-Using among them."""

import re

from .. import project
from ..findings import Finding
from .base import built_using, bundled, check, components_of, listing


@check("deb-fields")
def check_deb_fields(context, started):
    """Each .deb names toohot, the release's version, its target's architecture and a Homepage."""
    findings = []
    for target, names in context.linux():
        if not context.readable(names.deb):
            continue
        fields = context.deb_fields(names.deb)
        for field, value in (("Package", "toohot"), ("Version", context.version),
                             ("Architecture", target.debian)):
            if fields.get(field) != value:
                findings.append(Finding(names.deb, "deb-fields",
                                        f"its {field} is {fields.get(field)!r}, not {value!r}"))
        if not fields.get("Homepage"):
            findings.append(Finding(names.deb, "deb-fields", "has no Homepage"))
    return findings


def licence_terms(expression):
    return {term.strip() for term in expression.split(" AND ")}


def rpm_wrong(context, target, rpm):
    """What is wrong with the fields of one RPM, one text each."""
    wrong = []
    values = context.rpm_query(rpm, "%{NAME}\n%{VERSION}\n%{RELEASE}\n%{ARCH}\n%{LICENSE}\n"
                                    "%{PREFIXES}\n")
    name, version, release, arch, licence, prefixes = values.split("\n")[:6]
    for field, value, wanted in (("NAME", name, "toohot"),
                                 ("VERSION", version, project.upstream(context.version)),
                                 ("RELEASE", release, project.rpm_release(context.version)),
                                 ("ARCH", arch, target.rpm)):
        if value != wanted:
            wrong.append(f"its {field} is {value!r}, not {wanted!r}")
    notices = context.notices(rpm)
    held = set().union(*(licence_terms(line) for line in re.findall(
        r"^  licence:  (.*)$", notices or "", re.M)))
    if not licence.startswith("MIT AND ") or not held <= licence_terms(licence):
        wrong.append(f"its License is not that of all it holds ({', '.join(sorted(held))}): "
                     f"{licence}")
    if "glibc" not in bundled(context, rpm):
        wrong.append("does not say that it bundles glibc")
    if prefixes != "(none)":
        wrong.append(f"is relocatable: {prefixes}")
    licences = context.output(["rpm", "-qpL", rpm]).decode().split("\n")
    if "/usr/share/doc/toohot/LICENSE" not in licences:
        wrong.append("does not mark /usr/share/doc/toohot/LICENSE as its licence")
    return wrong


@check("rpm-fields")
def check_rpm_fields(context, started):
    """Each RPM names its version, architecture, the licence of all it holds and what it bundles."""
    findings = []
    for target, names in context.linux():
        if names.rpm and context.readable(names.rpm):
            findings += [Finding(names.rpm, "rpm-fields", text)
                         for text in rpm_wrong(context, target, names.rpm)]
    return findings


@check("built-using")
def check_built_using(context, started):
    """Each .deb's Built-Using names its glibc, and Static-Built-Using all linked in, sorted.

    Built-Using names glibc alone, whose licence asks for its source;
    Static-Built-Using every source linked in, glibc too, sorted, so that a
    security update of any of them calls for a rebuild."""
    findings = []
    for target, names in context.linux():
        if not context.readable(names.deb):
            continue
        deb = names.deb
        fields = context.deb_fields(deb)
        static = fields.get("Static-Built-Using", "")
        if not re.fullmatch(r"gcc-[0-9]+ \(= [^)]+\), glibc \(= [^)]+\)", static):
            findings.append(Finding(deb, "built-using", "its Static-Built-Using does not name the "
                                    f"GCC and the glibc it holds, sorted: {static!r}"))
        inside = {source: part.version
                  for source, part in components_of(context.notices(deb) or "").items()}
        for field, wanted in (("Static-Built-Using", inside),
                              ("Built-Using", {"glibc": inside.get("glibc")})):
            if built_using(fields, field) != wanted:
                findings.append(Finding(deb, "built-using", f"its {field} names "
                                        f"{listing(built_using(fields, field))}, its notices "
                                        f"{listing(wanted)}"))
    return findings
