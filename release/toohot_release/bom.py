"""The release's bill of materials, in CycloneDX 1.5 JSON.

usage: bom --version V --commit HASH --epoch SECONDS --out FILE
           --maintainer "NAME <EMAIL>" [--homepage URL] [--source TARBALL]
           [--changelog FILE] [--buildinfo FILE] [--manifest FILE]...
           (--artefact FILE RECORD)...

Each --artefact is a file of the release and the record of what its toohot
is linked with (components.json of its build, which record.py writes from
Debian's package database). The bill lists, each a component of its own at
the top, that vulnerability scanners read:

- each artefact, as a file with its SHA-256, which depends on the code linked
  statically into it;
- that code: one library a Debian source package and version that a record
  names, with its licence and a package URL of that source on the Debian
  release that the records name (the distro qualifier), which scanners
  match against that release's security data;
- that Debian release, as the operating system, read from the records'
  "Debian release" tool (base-files, whose major version is the release's);
- the source tarball with its SHA-256, where --source gives it;
- the build record (buildinfo.py) with its SHA-256, where --buildinfo gives
  it;
- each --manifest, winget's and Scoop's (manifests.py), with its SHA-256.

Each artefact of a static toohot says where its C library came from, which
packages, whether Debian gives it security updates, and the members of
glibc's archives that the linker took in. Where --changelog gives glibc's
Debian changelog, the bill lists, as vulnerabilities of each glibc it holds,
every CVE that the changelog names as fixed after that glibc's version, each
with its analysis (vex.py).

Its metadata names toohot, with its package URL, and its supplier and
authors, the maintainer and the homepage that the build was configured
with; and, as its tools, every tool that the records name. It depends on
nothing but its inputs: its serial number is made of the commit, its time
is SOURCE_DATE_EPOCH's, and its lists are sorted.
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import uuid
from urllib.parse import quote

from . import notices, vex

# The namespace of the serial numbers, so that one commit always gets one.
NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "https://toohot.example.org/")
# The operating system whose packages the records name, as package URLs
# name it.
DISTRO = "debian"
RELEASE_ROLE = "Debian release"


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


def debian_release(records):
    """The major number of the Debian release that every record names;
    fails where they name none, or more than one."""
    found = {re.match(r"[0-9]+", tool["version"]).group()
             for record in records for tool in record["tools"]
             if tool["role"] == RELEASE_ROLE and re.match(r"[0-9]+", tool["version"])}
    if len(found) != 1:
        raise SystemExit(f"bom: the records name {len(found)} Debian releases, not one: "
                         f"{', '.join(sorted(found)) or 'none'}")
    return found.pop()


def contact(maintainer):
    """The name and e-mail of "NAME <EMAIL>"."""
    found = re.fullmatch(r"\s*(.*?)\s*<([^<>]+)>\s*", maintainer)
    if not found:
        return {"name": maintainer.strip()}
    return {"name": found.group(1), "email": found.group(2)}


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def libraries(artefacts, release):
    """The code of the records, one library a source package and version,
    by its bom-ref, and the bom-refs each artefact holds, by its name."""
    found, held = {}, {}
    for path, record in artefacts:
        name = os.path.basename(path)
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
        {"name": "toohot:glibc-updates", "value": " ".join(notices.updates(glibc).split())},
        {"name": "toohot:glibc-members", "value": " ".join(glibc["members"])},
    ]


def vulnerabilities(artefacts, release, changelog):
    """The statements of vex.py on every glibc the artefacts hold."""
    linked = {}
    for path, record in artefacts:
        glibc = glibc_of(record)
        if glibc:
            ref = debian_purl(glibc["source"], glibc["version"], release, arch="source")
            linked.setdefault((ref, glibc["version"]), {})[os.path.basename(path)] = \
                set(glibc["members"])
    return vex.statements([(ref, glibc_version, held)
                           for (ref, glibc_version), held in sorted(linked.items())],
                          vex.entries(changelog))


def bill(version, commit, epoch, artefacts, maintainer, homepage=None, source=None,
         changelog=None, buildinfo=None, manifests=()):
    """The bill, of artefacts given as (FILE, record) pairs, of the source
    tarball where source is its path, and of the vulnerabilities that
    glibc's Debian changelog, where given, names."""
    artefacts = sorted(artefacts, key=lambda artefact: os.path.basename(artefact[0]))
    release = debian_release([record for _, record in artefacts])
    authors = contact(maintainer)
    supplier = {"name": authors["name"], **({"url": [homepage]} if homepage else {}),
                "contact": [authors]}
    code, held = libraries(artefacts, release)

    def file(path, description, licences, properties=()):
        name = os.path.basename(path)
        made = {"type": "file", "bom-ref": name, "supplier": supplier, "name": name,
                "version": version, "description": description,
                "hashes": [{"alg": "SHA-256", "content": sha256(path)}], "licenses": licences}
        if properties:
            made["properties"] = list(properties)
        return made

    files, tools = [], {}
    for path, record in artefacts:
        files.append(file(path, f"toohot {version} for {record['system']} {record['processor']}",
                          [{"expression": record["licence"]}], libc_properties(record)))
        for tool in record["tools"]:
            tools[(tool["package"], tool["version"])] = tool
    if source:
        files.append(file(source, f"the source of toohot {version}",
                          [{"license": {"id": "MIT"}}]))
    for manifest in manifests:
        files.append(file(manifest, f"a manifest that a Windows package manager installs "
                          f"toohot {version} from", [{"license": {"id": "MIT"}}]))
    if buildinfo:
        files.append(file(buildinfo, f"the build record of toohot {version}: the Debian "
                          "packages, the environment and the checksums of its build, in the "
                          "fields of Debian's .buildinfo", [{"license": {"id": "MIT"}}]))
    system = {
        "type": "operating-system",
        "bom-ref": distro(release),
        "name": DISTRO,
        "version": release,
        "description": "the Debian release whose packages the code linked into toohot is of",
    }

    timestamp = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    made = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": f"urn:uuid:{uuid.uuid5(NAMESPACE, commit)}",
        "version": 1,
        "metadata": {
            "timestamp": timestamp.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "tools": {"components": [{
                "type": "application",
                "name": package,
                "version": package_version,
                "description": f"the {tool['role']}, from Debian's source package {tool['source']}",
                "purl": debian_purl(package, package_version, release),
            } for (package, package_version), tool in sorted(tools.items())]},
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
        },
        "components": sorted(files, key=lambda part: part["name"])
                      + [code[ref] for ref in sorted(code)] + [system],
        "dependencies": [{"ref": "toohot", "dependsOn": [part["bom-ref"] for part in files]}]
                        + [{"ref": name, "dependsOn": sorted(refs)}
                           for name, refs in sorted(held.items())]
                        + [{"ref": ref, "dependsOn": []} for ref in sorted(code)],
    }
    if changelog is not None:
        made["vulnerabilities"] = vulnerabilities(artefacts, release, changelog)
    return made


def main(argv):
    parser = argparse.ArgumentParser(prog="bom", usage=__doc__)
    parser.add_argument("--version", required=True)
    parser.add_argument("--commit", required=True)
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--maintainer", required=True)
    parser.add_argument("--homepage")
    parser.add_argument("--source", metavar="TARBALL")
    parser.add_argument("--changelog", metavar="FILE")
    parser.add_argument("--buildinfo", metavar="FILE")
    parser.add_argument("--manifest", action="append", default=[], metavar="FILE")
    parser.add_argument("--artefact", nargs=2, action="append", required=True,
                        metavar=("FILE", "RECORD"))
    args = parser.parse_args(argv)
    artefacts = []
    for path, record_path in args.artefact:
        with open(record_path, encoding="utf-8") as file:
            artefacts.append((path, json.load(file)))
    made = bill(args.version, args.commit, args.epoch, artefacts, args.maintainer,
                args.homepage, args.source,
                vex.read_changelog(args.changelog) if args.changelog else None, args.buildinfo,
                args.manifest)
    with open(args.out, "w", encoding="utf-8") as file:
        json.dump(made, file, indent=2)
        file.write("\n")
    return 0
