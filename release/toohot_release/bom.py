"""The release's bill of materials, in CycloneDX 1.5 JSON.

usage: bom --version V --commit HASH --epoch SECONDS --out FILE
           (--artefact FILE RECORD)...

Each --artefact is a file of the release and the record of what its toohot
is linked with (components.json of its build, which record.py writes from
Debian's package database). The bill lists each artefact with its SHA-256
and, nested in it as the code it holds, linked statically, each component
of its record, with its version, licence and a package URL that names its
Debian source package and version; and, as the tools of its metadata, every
tool that the records name. It depends on nothing but its inputs: its serial
number is made of the commit, its time is SOURCE_DATE_EPOCH's, and its lists
are sorted.
"""

import argparse
import datetime
import hashlib
import json
import os
import uuid
from urllib.parse import quote

# The namespace of the serial numbers, so that one commit always gets one.
NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "https://toohot.example.org/")


def purl(name, version, **qualifiers):
    """A package URL of a Debian package."""
    text = f"pkg:deb/debian/{quote(name, safe='')}@{quote(version, safe='')}"
    if qualifiers:
        text += "?" + "&".join(f"{key}={quote(value, safe='')}"
                               for key, value in sorted(qualifiers.items()))
    return text


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def bill(version, commit, epoch, artefacts):
    """The bill, of artefacts given as (FILE, record) pairs."""
    components, dependencies, tools = [], [], {}
    for path, record in sorted(artefacts, key=lambda artefact: artefact[0]):
        name = os.path.basename(path)
        inside = []
        for part in sorted(record["components"], key=lambda part: part["source"]):
            inside.append({
                "type": "library",
                "bom-ref": f"{name}#{part['source']}",
                "name": part["source"],
                "version": part["version"],
                "description": part["name"],
                "licenses": [{"expression": part["licence"]}],
                "purl": purl(part["source"], part["version"], arch="source"),
                "properties": [
                    {"name": "toohot:linkage", "value": "static"},
                    {"name": "toohot:debian-packages", "value": ", ".join(part["packages"])},
                    {"name": "toohot:linked-files", "value": " ".join(part["files"])},
                ],
            })
        components.append({
            "type": "file",
            "bom-ref": name,
            "name": name,
            "version": version,
            "description": f"toohot {version} for {record['system']} {record['processor']}",
            "hashes": [{"alg": "SHA-256", "content": sha256(path)}],
            "licenses": [{"expression": record["licence"]}],
            "components": inside,
        })
        dependencies.append({"ref": name, "dependsOn": sorted(part["bom-ref"] for part in inside)})
        for tool in record["tools"]:
            tools[(tool["package"], tool["version"])] = tool

    timestamp = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    return {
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
                "purl": purl(package, package_version),
            } for (package, package_version), tool in sorted(tools.items())]},
            "component": {
                "type": "application",
                "bom-ref": "toohot",
                "name": "toohot",
                "version": version,
                "licenses": [{"license": {"id": "MIT"}}],
                "properties": [{"name": "toohot:commit", "value": commit}],
            },
        },
        "components": components,
        "dependencies": [{"ref": "toohot", "dependsOn": [part["bom-ref"] for part in components]}]
                        + dependencies,
    }


def main(argv):
    parser = argparse.ArgumentParser(prog="bom", usage=__doc__)
    parser.add_argument("--version", required=True)
    parser.add_argument("--commit", required=True)
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--artefact", nargs=2, action="append", required=True,
                        metavar=("FILE", "RECORD"))
    args = parser.parse_args(argv)
    artefacts = []
    for path, record_path in args.artefact:
        with open(record_path, encoding="utf-8") as file:
            artefacts.append((path, json.load(file)))
    with open(args.out, "w", encoding="utf-8") as file:
        json.dump(bill(args.version, args.commit, args.epoch, artefacts), file, indent=2)
        file.write("\n")
    return 0
