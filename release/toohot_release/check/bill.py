"""The checks of the bill of materials and of the C library's source that
the release holds."""

from urllib.parse import unquote

from .. import bom, deb822, hashes, project, vex
from ..findings import Finding
from .base import bill_link, bill_of, check, held_by, present, read_bill
from .validator import start_validator


@check("bom-valid", start=start_validator)
def check_bom_valid(context, started):
    """The bill is valid CycloneDX, with package URLs and BOM-Links that parse."""
    if started is None or not context.has(context.bill()):
        return []
    if started.wait():
        log = (context.scratch / "npm.log").read_text(encoding="utf-8", errors="replace")
        return [Finding(context.bill(), "bom-valid",
                        f"the validator could not be installed: {log}")]
    status, out = context.tool(["node", str(context.scratch / "sbom" / "validate.mjs"),
                                str(context.path(context.bill()))])
    return [Finding(context.bill(), "bom-valid", out)] if status else []


def every_artefact(release):
    return {name for target in project.target_names()
            for name in project.artefacts(target, release).names()}


def qualifiers(purl):
    """The qualifiers of a package URL, by key, as they are written."""
    query = purl.partition("#")[0].partition("?")[2]
    return dict(pair.partition("=")[::2] for pair in query.split("&") if pair)


def artefact_wrong(context, artefact, files, code, depends):
    """What the bill says wrong of one binary artefact, one text each."""
    part = files.get(artefact)
    if part is None:
        return [f"does not list {artefact}"]
    wrong = []
    if {"alg": "SHA-256", "content": hashes.of_file(context.path(artefact))} not in part.get(
            "hashes", []):
        wrong.append(f"does not give the SHA-256 of {artefact}")
    inside = held_by(files, code, depends, artefact)
    if not inside or not all({"name": "toohot:linkage", "value": "static"}
                             in library.get("properties", [])
                             and library.get("purl", "").startswith("pkg:deb/debian/")
                             for library in inside):
        wrong.append(f"does not give the code in {artefact}, each a library linked statically "
                     "with its Debian source that the artefact depends on")
    return wrong


@check("bom-lists")
def check_bom_lists(context, started):
    """The bill lists every binary artefact, its checksum and the code linked into it.

    The bill is that of these artefacts: each a file with its checksum
    that depends on the code it holds, linked statically, each piece a
    library at the top of the bill with the package URL of its Debian
    source on the Debian release that the bill names as its operating
    system; scanners read neither what a file holds nor a Debian package
    without its release."""
    name = context.bill()
    if not context.has(name):
        return []
    try:
        bill, files, code, depends, purls = read_bill(
            context.path(name).read_text(encoding="utf-8"))
        systems = [f"{part['name']}-{part['version']}" for part in bill.get("components", [])
                   if part.get("type") == "operating-system"]
    except (ValueError, KeyError, TypeError, AttributeError) as error:
        return [Finding(name, "bom-lists", f"cannot be read: {error}")]
    findings = [Finding(name, "bom-lists", text)
                for artefact in present(context, context.binaries())
                for text in artefact_wrong(context, artefact, files, code, depends)]
    nested = sorted(part["name"] for part in files.values() if part.get("components"))
    if nested:
        findings.append(Finding(name, "bom-lists", f"nests components in {', '.join(nested)}, "
                                "which scanners do not read: the code in a file is a library "
                                "of its own that the file depends on"))
    if len(systems) != 1:
        findings.append(Finding(name, "bom-lists", f"names {len(systems)} operating systems, not "
                                "the one Debian release that its Debian packages are of"))
    for purl in purls:
        if purl.startswith("pkg:deb/") and qualifiers(purl).get("distro") not in systems:
            findings.append(Finding(name, "bom-lists", f"its package URL {purl} does not name "
                                    "the Debian release of the bill's operating system (distro)"))
    for manifest in present(context, context.manifests()):
        if {"alg": "SHA-256", "content": hashes.of_file(context.path(manifest))} not in \
                files.get(manifest, {}).get("hashes", []):
            findings.append(Finding(name, "bom-lists", f"does not list {manifest} with its "
                                    "SHA-256"))
    # With targets named, the other targets' artefacts of a whole release
    # may be listed too; the source tarball may be listed where it is there.
    allowed = every_artefact(context.version) if context.named else set(context.binaries())
    allowed.update({context.source_tarball(), context.buildinfo(), *project.manifests(),
                    project.signed_zip(context.version)})
    findings += [Finding(name, "bom-lists", f"lists {artefact}, which is not in the release")
                 for artefact in sorted(files) if artefact not in allowed]
    return findings


@check("glibc-source")
def check_glibc_source(context, started):
    """Each piece of glibc's source that the sources list names is here, for every .deb.

    The pieces of glibc's source that the sources list names are here,
    and it accounts for the glibc of every .deb."""
    sources = context.sources_list()
    if not context.has(sources):
        return []
    findings = [Finding(piece, "glibc-source", f"is not the piece of glibc's source that "
                        f"{sources} names")
                for piece, digest in sorted(context.pieces().items())
                if not context.has(piece) or hashes.of_file(context.path(piece)) != digest]
    lines = context.path(sources).read_text(encoding="utf-8").splitlines()
    for target, names in context.linux():
        if not context.readable(names.deb):
            continue
        built_using = context.deb_fields(names.deb).get("Built-Using", "")
        version = deb822.built_with(built_using, "glibc") or built_using
        if f"glibc {version}:" not in lines:
            findings.append(Finding(sources, "glibc-source", f"does not account for glibc "
                                    f"{version}, which {names.deb} holds"))
    return findings


def wanted_purl(context, artefact, digest):
    """What the package URL of an artefact must be, by its kind: the type,
    and the qualifiers it must have with their values."""
    for target, names in context.artefacts().items():
        if artefact == names.deb:
            return "pkg:deb/", {"arch": project.targets()[target].debian}
        if artefact == names.rpm:
            return "pkg:rpm/", {"arch": project.targets()[target].rpm}
    return "pkg:generic/", {"checksum": f"sha256:{digest}", "download_url": None}


def listed_as_packages(context, bill, files, depends):
    """The findings of artefacts that a scanner would not list as packages:
    one that is not of the package type, and a .deb that is not of the
    operating system (a scanner refuses a bill whose packages of two kinds,
    the .debs and the RPMs, nothing holds)."""
    systems = {part.get("bom-ref") for part in bill.get("components", [])
               if part.get("type") == "operating-system"}
    of_system = {ref for system in systems for ref in depends.get(system, [])}
    findings = []
    for artefact in present(context, context.binaries()):
        part = files.get(artefact, {})
        if artefact in files and part.get("type") != bom.PACKAGE:
            findings.append(Finding(context.bill(), "bom-purls", f"lists {artefact} as a "
                                    f"{part.get('type')}, which scanners pass over, not as "
                                    f"a package ({bom.PACKAGE})"))
        elif part.get("purl", "").startswith("pkg:deb/") and part["bom-ref"] not in of_system:
            findings.append(Finding(context.bill(), "bom-purls", f"does not make {artefact} a "
                                    "package of its operating system, so that a scanner meets "
                                    "the RPMs as the only packages that nothing holds"))
    return findings


@check("bom-purls")
def check_bom_purls(context, started):
    """Each artefact of the bill has a package URL of its kind.

    Each artefact that the bill lists has a package URL of its kind, by
    which a scanner names the toohot package that carries each library: a
    .deb's and an RPM's with their architecture, a tarball's and the zip's
    generic, with where it is published and its SHA-256."""
    read = bill_of(context)
    if read is None:
        return []
    bill, files, _, depends, _ = read
    findings = listed_as_packages(context, bill, files, depends)
    for artefact in [*present(context, context.binaries()), context.source_tarball()]:
        if artefact not in files or not context.has(artefact):
            continue
        kind, wanted = wanted_purl(context, artefact, hashes.of_file(context.path(artefact)))
        given = files[artefact].get("purl", "")
        said = qualifiers(given)
        if not given.startswith(kind) or any(
                key not in said or (value is not None and unquote(said[key]) != value)
                for key, value in wanted.items()):
            findings.append(Finding(context.bill(), "bom-purls", f"gives {artefact} the package "
                                    f"URL {given or 'none'}, not a {kind} one with "
                                    f"{', '.join(sorted(wanted))} of its own"))
    return findings


@check("vex-links")
def check_vex_links(context, started):
    """Each vulnerability names what it affects by a BOM-Link into this bill.

    Each vulnerability names what it affects by a BOM-Link into this
    bill, its serial number and version, to an element it has: scanners
    apply no other."""
    read = bill_of(context)
    if read is None:
        return []
    bill = read[0]
    serial, version = bill_link(bill)
    refs = {part.get("bom-ref") for part in bill.get("components", [])}
    findings = []
    for item in bill.get("vulnerabilities", []):
        for affected in item.get("affects", []):
            named = vex.linked_ref(affected.get("ref"))
            if named is None or named[:2] != (serial, version) or named[2] not in refs:
                findings.append(Finding(context.bill(), "vex-links", f"{item.get('id')} affects "
                                        f"{affected.get('ref')}, which is not a BOM-Link to a "
                                        f"component of this bill (urn:cdx:{serial}/{version}"
                                        "#BOM-REF)"))
    return findings


@check("vex-response")
def check_vex_response(context, started):
    """Each statement still in triage has a response and a detail.

    Each statement still in triage says what a user can do (CycloneDX's
    response) and why (a detail)."""
    read = bill_of(context)
    if read is None:
        return []
    return [Finding(context.bill(), "vex-response", f"states {item.get('id')} in triage "
                    "without a response and a detail of what a user can do")
            for item in read[0].get("vulnerabilities", [])
            if item.get("analysis", {}).get("state") == "in_triage"
            and not (item["analysis"].get("response") and item["analysis"].get("detail"))]


@check("vex-stated")
def check_vex_stated(context, started):
    """Each library names the Debian changelog of its source whose CVEs it states.

    Each library says from which Debian changelog of its source its
    statements are: every CVE fixed after its version there."""
    read = bill_of(context)
    if read is None:
        return []
    _, _, code, _, _ = read
    findings = []
    for ref, library in sorted(code.items()):
        said = {item.get("name"): item.get("value") for item in library.get("properties", [])}
        if not str(said.get("toohot:vex-changelog", "")).startswith(f"{library.get('name')} "):
            findings.append(Finding(context.bill(), "vex-stated", f"states nothing of the "
                                    f"vulnerabilities of {ref}: no changelog of "
                                    f"{library.get('name')} was read for it"))
    return findings
