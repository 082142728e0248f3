"""The notices that a static toohot carries for the code of others in it.

usage: notices --record RECORD --out FILE [--version VERSION]
               [--common-licenses FOLDER] [--contact WHOM] [--sysroot ROOT]

Writes FILE from RECORD, the record that record.py made: each component,
with its version, licence and where its source is, then the copyright files
of the Debian packages it came from (glibc's carries the notices of its
LICENSES file, the University of California's BSD notice among them; GCC's,
the GCC Runtime Library Exception; MinGW-w64's, its ZPL and gdtoa notices)
and the licence texts they name that the LGPL asks to be given, from
FOLDER (this machine's /usr/share/common-licenses unless told). VERSION is
toohot's, that of project() unless told. For a C library under the LGPL it
adds the written offer of its source, which names WHOM to ask. The copyright
files of packages fetched into ROOT (TOOHOT_SYSROOT) are read from there.

Each GNU C Library says whether Debian gives it security updates: the
archive's does, and the newest the archive served is the one linked; a
cross compiler's glibc of an architecture that the Debian release of the
record does not have (a ports one) gets none.
"""

import argparse
import json
import os
import re

from . import project
from .errors import ReleaseError
from .record import debian_release

RULE = "=" * 80
COMMON_LICENSES = "/usr/share/common-licenses"


def read(path, named):
    """The text of path, byte for byte; named is how the notices name it."""
    if not os.path.exists(path):
        raise ReleaseError(f"{named} is missing: the notices need it")
    with open(path, encoding="utf-8", errors="surrogateescape", newline="") as file:
        return file.read()


# Whom the written offer names where the build does not say.
CONTACT = "the toohot authors"


def updates(part, release):
    """What the notices say of a C library's security updates, on the
    Debian release (its major number) that the record names."""
    if part["origins"] == ["fetched"]:
        return ("Debian gives this glibc security updates, and it is the newest\n"
                f"            that Debian {release}'s archive served for this architecture when\n"
                "            this release was made")
    if part["origins"] == ["cross"]:
        return (f"none: this glibc is the cross compiler's own, as Debian {release} has no\n"
                "            such architecture of its own (a ports one), and Debian gives it\n"
                "            no security updates")
    return ("this glibc is the one the building machine had installed, and\n"
            "            Debian's archive may serve a newer one")


def notices(record, version, common_licenses=COMMON_LICENSES, contact=CONTACT, root=""):
    """The text of the notices of record; contact is whom the written offer
    of the C library's source names, root the folder of fetched packages."""
    text = (f"Third-party notices for toohot {version}, {record['system']} "
            f"{record['processor']}\n\n"
            "toohot is linked statically: besides toohot's own code, under the MIT licence\n"
            "(LICENSE), its executable holds code of the components below, under their\n"
            "own licences, which let it be distributed on the terms that follow.\n\n")
    copyrights, licence_texts = [], []
    for part in record["components"]:
        text += component(part, record, version)
        fetched = part.get("origins") == ["fetched"]
        copyrights += [(copyright, (root if fetched else "") + copyright)
                       for copyright in part["copyrights"]]
        if lgpl(part):
            licence_texts.append(os.path.join(common_licenses, "LGPL-2.1"))
    if licence_texts:
        text += offer(version, contact)

    # Packages of one source often share one copyright file through a link.
    read_already = set()
    for copyright, where in copyrights:
        path = os.path.realpath(where)
        if path in read_already:
            continue
        read_already.add(path)
        text += f"{RULE}\n{copyright}\n{RULE}\n\n{read(path, copyright)}\n"
    for licence in dict.fromkeys(licence_texts):
        text += f"{RULE}\n{licence}\n{RULE}\n\n{read(licence, licence)}\n"
    return text


def component(part, record, version):
    """The notice of one component of record."""
    source, code_version = part["source"], part["version"]
    text = (f"{part['name']}\n"
            f"  version:  {code_version} of the Debian source package {source}\n"
            f"  licence:  {part['licence']}\n"
            f"  from:     {', '.join(part['packages'])}, built by "
            f"{', '.join(part['packaged by'])}\n"
            f"  linked:   {' '.join(part['files'])}\n"
            f"  source:   Debian's source package {source} {code_version}, as\n"
            f"            apt-get source {source}={code_version}\n"
            "            fetches it")
    if lgpl(part):
        text += (f"; the release of toohot {version} holds\n"
                 "            what Debian's archive still serves of it")
    text += ".\n"
    if part["kind"] == "glibc" and "origins" in part:
        text += f"  updates:  {updates(part, debian_release([record]))}.\n"
    return text + "\n"


def lgpl(part):
    """Whether the component part is under the LGPL-2.1."""
    return re.search(r"LGPL-2\.1", part["licence"]) is not None


def offer(version, contact):
    """Where the release holds the C library's source, and the written
    offer of it."""
    return ("Corresponding source and relinking\n\n"
            f"The release of toohot {version} holds, beside its packages, the Debian\n"
            "source of each GNU C Library named above: its .dsc and the tarballs it\n"
            "lists, in SHA256SUMS. Where Debian's archive no longer serves a piece of\n"
            f"one, toohot-{version}-sources.txt in the release names the piece and gives\n"
            "the checksum that the .dsc records for it. toohot's own source is the\n"
            f"release's toohot-{version}.tar.gz; its BUILDING.md tells how to link\n"
            "toohot with another build of the C library, as the LGPL allows.\n\n"
            # Section 6(c) of the LGPL-2.1, for any piece that the
            # archive no longer serves.
            "For at least three years from this release, the toohot authors give\n"
            "anyone who asks the complete Debian source of each GNU C Library named\n"
            "above, for no more than the cost of sending it: ask\n"
            f"{contact}.\n\n")


def main(argv):
    parser = argparse.ArgumentParser(prog="notices", usage=__doc__)
    parser.add_argument("--record", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--version")
    parser.add_argument("--common-licenses", default=COMMON_LICENSES)
    parser.add_argument("--contact", default=CONTACT)
    parser.add_argument("--sysroot", default="")
    args = parser.parse_args(argv)
    with open(args.record, encoding="utf-8") as file:
        record = json.load(file)
    text = notices(record, args.version or project.version(), args.common_licenses,
                   args.contact, os.path.realpath(args.sysroot) if args.sysroot else "")
    temporary = f"{args.out}.new"
    with open(temporary, "w", encoding="utf-8", errors="surrogateescape", newline="") as file:
        file.write(text)
    os.replace(temporary, args.out)
    return 0
