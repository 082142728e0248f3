#!/usr/bin/env python3
"""Writes the release's bill of materials, in CycloneDX 1.5 JSON.

usage: bom.py --version V --commit HASH --epoch SECONDS --out FILE
              (--artefact FILE RECORD)...

Each --artefact is a file of the release and the record of what its toohot
is linked with (components.json of its build, which
cmake/LinkedComponents.cmake writes from Debian's package database). The
bill lists each artefact with its SHA-256 and, nested in it as the code it
holds, linked statically, each component of its record, with its version,
licence and a package URL that names its Debian source package and version;
and, as the tools of its metadata, every tool that the records name. It
depends on nothing but its inputs: its serial number is made of the commit,
its time is SOURCE_DATE_EPOCH's, and its lists are sorted.
"""

import argparse
import datetime
import hashlib
import json
import os
import sys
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


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--version", required=True)
    parser.add_argument("--commit", required=True)
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--artefact", nargs=2, action="append", required=True,
                        metavar=("FILE", "RECORD"))
    args = parser.parse_args()

    components, dependencies, tools = [], [], {}
    for path, record_path in sorted(args.artefact):
        with open(record_path, encoding="utf-8") as file:
            record = json.load(file)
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
            "version": args.version,
            "description": f"toohot {args.version} for {record['system']} {record['processor']}",
            "hashes": [{"alg": "SHA-256", "content": sha256(path)}],
            "licenses": [{"expression": record["licence"]}],
            "components": inside,
        })
        dependencies.append({"ref": name, "dependsOn": sorted(part["bom-ref"] for part in inside)})
        for tool in record["tools"]:
            tools[(tool["package"], tool["version"])] = tool

    timestamp = datetime.datetime.fromtimestamp(args.epoch, datetime.timezone.utc)
    bom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": f"urn:uuid:{uuid.uuid5(NAMESPACE, args.commit)}",
        "version": 1,
        "metadata": {
            "timestamp": timestamp.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "tools": {"components": [{
                "type": "application",
                "name": package,
                "version": version,
                "description": f"the {tool['role']}, from Debian's source package {tool['source']}",
                "purl": purl(package, version),
            } for (package, version), tool in sorted(tools.items())]},
            "component": {
                "type": "application",
                "bom-ref": "toohot",
                "name": "toohot",
                "version": args.version,
                "licenses": [{"license": {"id": "MIT"}}],
                "properties": [{"name": "toohot:commit", "value": args.commit}],
            },
        },
        "components": components,
        "dependencies": [{"ref": "toohot", "dependsOn": [part["bom-ref"] for part in components]}]
                        + dependencies,
    }
    with open(args.out, "w", encoding="utf-8") as file:
        json.dump(bom, file, indent=2, sort_keys=False)
        file.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
