"""The release's bill of materials, in CycloneDX 1.5 JSON.

usage: bom --version V --commit HASH --epoch SECONDS --out FILE
           --maintainer "NAME <EMAIL>" [--homepage URL] [--source TARBALL]
           [--changelog FILE]... [--buildinfo FILE] [--manifest FILE]...
           (--artefact KIND TARGET FILE RECORD)...

Each --artefact is a file of the release, its kind (binary-tarball, deb,
rpm, zip or signed-zip), its target and the record of what its toohot is
linked with (components.json of its build, which record.py writes from
Debian's package database); release/run gives them as its list of
artefacts (artefact.py). The bill lists, each a component of its own at the
top, that vulnerability scanners read:

- each artefact, as a file with its SHA-256, its kind and target, and the
  package URL of its kind (a .deb's and an RPM's, with their architecture;
  a generic one, with where it is published below --homepage and its
  SHA-256, for a tarball and the zips), which depends on the code linked
  statically into it;
- that code: one library a Debian source package and version that a record
  names, with its licence and a package URL of that source on the Debian
  release that the records name (the distro qualifier), which scanners
  match against that release's security data;
- that Debian release, as the operating system, supplied by Debian, which
  depends on those libraries, read from the records' "Debian release" tool
  (base-files, whose major version is the release's);
- the source tarball with its SHA-256, where --source gives it;
- the build record (buildinfo.py) with its SHA-256, where --buildinfo gives
  it, which the formulation names too;
- each --manifest, winget's and Scoop's (manifests.py), with its SHA-256.

Each artefact of a static toohot says where its C library came from, which
packages, whether Debian gives it security updates, and the members of
glibc's archives that the linker took in. Each --changelog is the Debian
changelog of a source package linked in (glibc, gcc-N, mingw-w64); the bill
lists, as vulnerabilities of each library of that source, every CVE that it
names as fixed after the library's version, each with its analysis
(vex.py), and the library names the changelog.

Its metadata names toohot, with its package URL, its supplier and authors,
the maintainer and the homepage that the build was configured with, and,
as its tool, the release tooling that wrote it; its formulation names every
tool that the records name. It depends on nothing but its inputs: its
serial number is a name-based UUID of the commit and of every file it
lists with its SHA-256, its time is SOURCE_DATE_EPOCH's, and its lists are
sorted.
"""

import argparse
import datetime
import json
import os
import re
import uuid
from urllib.parse import quote, unquote

from . import hashes, notices, project, vex
from .artefact import Kind
from .record import debian_release
from . import artefact as artefact_module

# The namespace of the serial numbers, so that one commit always gets one.
NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "https://toohot.example.org/")
# The operating system whose packages the records name, as package URLs
# name it.
DISTRO = "debian"
# The vendor that package URLs of toohot's own packages name, and the
# program that writes the bill.
VENDOR = "toohot"
TOOLING = "toohot_release"
# The bill is written once, whole, for each release: its first version.
BILL_VERSION = 1
# The component type of each artefact: one that scanners list as a package
# and whose dependencies they follow, where they pass over a file.
PACKAGE = "application"


def encode(text):
    """A part of a package URL, percent-encoded as package URLs are: all
    but letters, digits, .-_~ and the colon, which is never encoded (a
    Debian epoch keeps it)."""
    return quote(text, safe=":")


def purl(kind, name, version, namespace=None, **qualifiers):
    """A package URL; its qualifiers sorted by key, as the canonical form
    has them."""
    text = f"pkg:{kind}/" + (f"{encode(namespace)}/" if namespace else "")
    text += f"{encode(name)}@{encode(version)}"
    if qualifiers:
        text += "?" + "&".join(f"{key}={encode(value)}"
                                for key, value in sorted(qualifiers.items()))
    return text


def debian_purl(name, version, release, **qualifiers):
    """The package URL of a Debian package on the Debian release."""
    return purl("deb", name, version, DISTRO, distro=distro(release), **qualifiers)


def distro(release):
    return f"{DISTRO}-{release}"


def contact(maintainer):
    """The name and e-mail of "NAME <EMAIL>"."""
    found = re.fullmatch(r"\s*(.*?)\s*<([^<>]+)>\s*", maintainer)
    if not found:
        return {"name": maintainer.strip()}
    return {"name": found.group(1), "email": found.group(2)}


def libraries(artefacts, release):
    """The code of the records, one library a source package and version,
    by its bom-ref, and the bom-refs each artefact holds, by its name."""
    found, held = {}, {}
    for made_by, record in artefacts:
        name = made_by.name
        held[name] = set()
        for part in record["components"]:
            ref = debian_purl(part["source"], part["version"], release, arch="source")
            library = found.setdefault(ref, {"part": part, "packages": set(), "files": set()})
            library["packages"].update(part["packages"])
            library["files"].update(part["files"])
            held[name].add(ref)
    made = {}
    for ref, library in found.items():
        part = library["part"]
        made[ref] = {
            "type": "library",
            "bom-ref": ref,
            "supplier": {"name": DISTRO.capitalize()},
            "name": part["source"],
            "version": part["version"],
            "description": part["name"],
            "licenses": [{"expression": part["licence"]}],
            "purl": ref,
            "properties": [
                {"name": "toohot:linkage", "value": "static"},
                {"name": "toohot:debian-packages", "value": ", ".join(sorted(library["packages"]))},
                {"name": "toohot:linked-files", "value": " ".join(sorted(library["files"]))},
            ],
        }
    return made, held


def glibc_of(record):
    return next((part for part in record["components"] if part["kind"] == "glibc"), None)


def libc_properties(record):
    """What an artefact's record says of its C library, as properties."""
    glibc = glibc_of(record)
    if glibc is None or "libc" not in record:
        return []
    return [
        {"name": "toohot:libc-origin", "value": ", ".join(record["libc"]["origins"])},
        {"name": "toohot:libc-packages", "value": ", ".join(record["libc"]["packages"])},
        {"name": "toohot:glibc-updates",
         "value": " ".join(notices.updates(glibc, debian_release([record])).split())},
        {"name": "toohot:glibc-members", "value": " ".join(glibc["members"])},
    ]


def held_libraries(artefacts, release):
    """Each library of the records as a vex.Library: what each artefact
    holding it links of it."""
    found = {}
    for made_by, record in artefacts:
        for part in record["components"]:
            ref = debian_purl(part["source"], part["version"], release, arch="source")
            library = found.setdefault(
                ref, vex.Library(ref, part["source"], part["version"], {}, release))
            library.linked[made_by.name] = vex.Linked(
                frozenset(part["members"]), record["processor"], tuple(part["origins"]))
    return [found[ref] for ref in sorted(found)]


def artefact_purl(made_by, version, release, homepage, digest):
    """The package URL of an artefact of the release: a .deb and an RPM as
    their ecosystems name toohot's package, its architecture their own; a
    tarball and the zips, which no package manager knows, as generic ones,
    with where they are published and their SHA-256."""
    if made_by.kind == Kind.DEB:
        return purl("deb", "toohot", version, VENDOR,
                    arch=project.targets()[made_by.target].debian, distro=distro(release))
    if made_by.kind == Kind.RPM:
        return purl("rpm", "toohot", project.rpm_version(version), VENDOR,
                    arch=project.targets()[made_by.target].rpm)
    return purl("generic", "toohot", version, checksum=f"sha256:{digest}",
                download_url=project.downloads(homepage, version) + made_by.name)


def serial_of(commit, digests):
    """The bill's serial number: a name-based UUID of the commit and of the
    name and SHA-256 of every file the bill lists, so that the same release
    always gets the same, and another release another."""
    content = commit + "".join(f"\n{digest}  {name}" for name, digest in sorted(digests.items()))
    return uuid.uuid5(NAMESPACE, content)


def tools_of(artefacts, release):
    """The tools that the records name, each once, as components of the
    bill's formulation."""
    tools = {}
    for _, record in artefacts:
        for tool in record["tools"]:
            tools[(tool["package"], tool["version"])] = tool
    return [{
        "type": "application",
        "name": package,
        "version": package_version,
        "description": f"the {tool['role']}, from Debian's source package {tool['source']}",
        "purl": debian_purl(package, package_version, release),
    } for (package, package_version), tool in sorted(tools.items())]


def tooling(version, supplier):
    """The program that writes the bill, as its metadata names it."""
    return {"type": "application", "name": TOOLING, "version": version,
            "description": "toohot's release tooling (release/toohot_release), which made "
                           "the release and wrote this bill", "supplier": supplier}


def formulation(artefacts, release, buildinfo):
    """How the artefacts were built: the tools, and the build record that
    names every package of the build."""
    formula = {"bom-ref": "build", "components": tools_of(artefacts, release)}
    if buildinfo:
        formula["properties"] = [{"name": "toohot:build-record",
                                  "value": os.path.basename(buildinfo)}]
    return [formula]


def stated(code, libraries, changelogs):
    """Each library that a changelog covers says so: the statements of the
    bill are every CVE that it names as fixed after the library's
    version."""
    for library in libraries:
        listed = changelogs.get(library.source)
        if listed is not None:
            code[library.ref]["properties"].append(
                {"name": "toohot:vex-changelog", "value": f"{library.source} {vex.newest(listed)}"})


def bill(version, commit, epoch, artefacts, maintainer, homepage=None, source=None,
         changelogs=None, buildinfo=None, manifests=()):
    """The bill, of artefacts given as (artefact.Artefact, record) pairs,
    of the source tarball where source is its Artefact, and of the vulnerabilities that the
    Debian changelogs, where given (their entries by source), name."""
    artefacts = sorted(artefacts, key=lambda pair: pair[0].name)
    release = debian_release([record for _, record in artefacts])
    authors = contact(maintainer)
    supplier = {"name": authors["name"], **({"url": [homepage]} if homepage else {}),
                "contact": [authors]}
    code, held = libraries(artefacts, release)
    files = made_files(version, artefacts, source, buildinfo, supplier, manifests)
    digests = {part["name"]: part["hashes"][0]["content"] for part in files}
    # The source's component follows the artefacts'.
    for made_by, part in zip([made_by for made_by, _ in artefacts] + ([source] if source else []),
                             files):
        part["purl"] = artefact_purl(made_by, version, release, homepage or "",
                                     digests[made_by.name])
        part["version"] = purl_version(part["purl"])
    serial = serial_of(commit, digests)
    system = {
        "type": "operating-system",
        "bom-ref": distro(release),
        "supplier": {"name": DISTRO.capitalize()},
        "name": DISTRO,
        "version": release,
        "description": "the Debian release whose packages the code linked into toohot is of",
    }
    library_list = held_libraries(artefacts, release)
    stated(code, library_list, changelogs or {})
    made = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": f"urn:uuid:{serial}",
        "version": BILL_VERSION,
        "metadata": metadata(version, commit, epoch, authors, supplier),
        "components": sorted(files, key=lambda part: part["name"])
                      + [code[ref] for ref in sorted(code)] + [system],
        "dependencies": [{"ref": "toohot", "dependsOn": [part["bom-ref"] for part in files]}]
                        + [{"ref": name, "dependsOn": sorted(refs)}
                           for name, refs in sorted(held.items())]
                        + [{"ref": ref, "dependsOn": []} for ref in sorted(code)]
                        + [{"ref": system["bom-ref"], "dependsOn": of_the_system(code, files)}],
        "formulation": formulation(artefacts, release, buildinfo),
    }
    if changelogs is not None:
        made["vulnerabilities"] = vex.statements(library_list, changelogs, serial, BILL_VERSION)
    return made


def of_the_system(code, files):
    """What the operating system depends on, as a scanner reads it: its
    libraries, and the artefacts that are its packages (the .debs). A
    scanner that meets packages of two kinds (deb and rpm) that nothing
    holds refuses the bill; with the .debs the system's, the RPMs are the
    only such packages."""
    debs = [part["bom-ref"] for part in files if part.get("purl", "").startswith("pkg:deb/")]
    return sorted([*code, *debs])


def metadata(version, commit, epoch, authors, supplier):
    """The bill's metadata: when, by what and by whom it was made, and of
    what."""
    timestamp = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    return {
        "timestamp": timestamp.strftime("%Y-%m-%dT%H:%M:%SZ"),
        "tools": {"components": [tooling(version, supplier)]},
        "authors": [authors],
        "component": {
            "type": "application",
            "bom-ref": "toohot",
            "supplier": supplier,
            "name": "toohot",
            "version": version,
            "licenses": [{"license": {"id": "MIT"}}],
            "purl": purl("generic", "toohot", version),
            "properties": [{"name": "toohot:commit", "value": commit}],
        },
        "supplier": supplier,
    }


def purl_version(text):
    """The version that a package URL names, decoded."""
    return unquote(text.partition("@")[2].partition("?")[0])


def made_files(version, artefacts, source, buildinfo, supplier, manifests=()):
    """The components of the release's files, with their SHA-256: each
    artefact a package (an application, which scanners list, where they
    pass over a file), and the source tarball, the Windows package
    managers' manifests and the build record files."""
    def file(path, description, licences, properties=(), kind="file"):
        name = os.path.basename(path)
        made = {"type": kind, "bom-ref": name, "supplier": supplier, "name": name,
                "version": version, "description": description,
                "hashes": [{"alg": "SHA-256", "content": hashes.of_file(path)}],
                "licenses": licences}
        if properties:
            made["properties"] = list(properties)
        return made

    files = [file(made_by.path, f"toohot {version} for {record['system']} {record['processor']}",
                  [{"expression": record["licence"]}],
                  artefact_module.properties(made_by) + libc_properties(record), PACKAGE)
             for made_by, record in artefacts]
    if source:
        files.append(file(source.path, f"the source of toohot {version}",
                          [{"license": {"id": "MIT"}}], artefact_module.properties(source)))
    for manifest in manifests:
        files.append(file(manifest, f"a manifest that a Windows package manager installs "
                          f"toohot {version} from", [{"license": {"id": "MIT"}}]))
    if buildinfo:
        files.append(file(buildinfo, f"the build record of toohot {version}: the Debian "
                          "packages, the environment and the checksums of its build, in the "
                          "fields of Debian's .buildinfo", [{"license": {"id": "MIT"}}]))
    return files


def changelogs_of(paths):
    """The entries of each changelog, by the source it is of."""
    found = {}
    for path in paths:
        text = vex.read_changelog(path)
        found[vex.source_of(text)] = vex.entries(text)
    return found


def main(argv):
    parser = argparse.ArgumentParser(prog="bom", usage=__doc__)
    parser.add_argument("--version", required=True)
    parser.add_argument("--commit", required=True)
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--maintainer", required=True)
    parser.add_argument("--homepage")
    parser.add_argument("--source", metavar="TARBALL")
    parser.add_argument("--changelog", metavar="FILE", action="append")
    parser.add_argument("--buildinfo", metavar="FILE")
    parser.add_argument("--manifest", action="append", default=[], metavar="FILE")
    parser.add_argument("--artefact", nargs=4, action="append", required=True,
                        metavar=("KIND", "TARGET", "FILE", "RECORD"))
    args = parser.parse_args(argv)
    kinds = {kind.value.replace(" ", "-"): kind for kind in Kind if kind != Kind.SOURCE}
    if any(kind not in kinds for kind, *_ in args.artefact):
        parser.error(f"an artefact's KIND is one of {', '.join(kinds)}")
    artefacts = [artefact_module.made(path, kinds[kind], target, record)
                 for kind, target, path, record in args.artefact]
    source = artefact_module.made(args.source, Kind.SOURCE) if args.source else None
    write(args.out, bill(args.version, args.commit, args.epoch, with_records(artefacts),
                         args.maintainer, args.homepage, source,
                         changelogs_of(args.changelog) if args.changelog else None,
                         args.buildinfo, args.manifest))
    return 0


def with_records(artefacts):
    """Each artefact with its record, read."""
    pairs = []
    for made_by in artefacts:
        with open(made_by.record, encoding="utf-8") as file:
            pairs.append((made_by, json.load(file)))
    return pairs


def write(out, made):
    with open(out, "w", encoding="utf-8") as file:
        json.dump(made, file, indent=2)
        file.write("\n")
