"""The fields of a static toohot's packages that name the code of others in
it, from the record of what it is linked with (components.json): the RPM's
licence is that of all it holds, and it says what it bundles; the .deb
names glibc's source as the LGPL asks for (Built-Using), and every source
whose code it holds, glibc's too, so that a security update of any of them
calls for a rebuild (Static-Built-Using).

usage: package-fields --record FILE --out FILE

Writes the RPM's fields as set() commands for CPack
(CPACK_RPM_PACKAGE_LICENSE, CPACK_RPM_PACKAGE_PROVIDES), which
cmake/CPackProjectConfig.cmake includes; normalize adds the .deb's to its
control file itself.
"""

import argparse
import json

from . import cmakevalues


def read(path):
    with open(path, encoding="utf-8") as file:
        return json.load(file)


def upstream(version):
    """Upstream's version: Debian's, less its revision."""
    return version.rpartition("-")[0] if "-" in version else version


def relation(part):
    return f"{part['source']} (= {part['version']})"


def deb_fields(record):
    """The .deb's fields, as "NAME: VALUE" lines; none that would be empty."""
    built_using = [relation(part) for part in record["components"]
                   if "LGPL" in part["licence"]]
    static = sorted(relation(part) for part in record["components"])
    return [f"{name}: {', '.join(value)}" for name, value
            in (("Built-Using", built_using), ("Static-Built-Using", static)) if value]


def rpm_fields(record):
    """The values of CPack's variables of the RPM's fields."""
    provides = [f"bundled({name}) = {upstream(part['version'])}"
                for part in record["components"] for name in part["bundled"]]
    return {"CPACK_RPM_PACKAGE_LICENSE": record["licence"],
            "CPACK_RPM_PACKAGE_PROVIDES": ", ".join(provides)}


def main(argv):
    parser = argparse.ArgumentParser(prog="package-fields", usage=__doc__)
    parser.add_argument("--record", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args(argv)
    cmakevalues.write(args.out, rpm_fields(read(args.record)))
    return 0
