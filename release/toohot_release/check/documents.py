"""The check of the documents that the packages carry: each the same text
in every package of a target, and the licence and the README those of the
source tarball, where the release has it."""

import gzip
import re
import zlib

from ..artefact import Kind
from ..findings import Finding
from .base import check

# Where each kind of archive holds each document, and whether gzipped; the
# .deb's licence is its copyright file, in Debian's format.
PLACES = {
    Kind.TARBALL: {"LICENSE": "share/doc/toohot/LICENSE", "README.md": "share/doc/toohot/README.md",
                "THIRD-PARTY-NOTICES": "share/doc/toohot/THIRD-PARTY-NOTICES",
                "toohot.1": "share/man/man1/toohot.1.gz"},
    Kind.DEB: {"README.md": "./usr/share/doc/toohot/README.md.gz",
             "THIRD-PARTY-NOTICES": "./usr/share/doc/toohot/THIRD-PARTY-NOTICES.gz",
             "toohot.1": "./usr/share/man/man1/toohot.1.gz"},
    Kind.RPM: {"LICENSE": "/usr/share/doc/toohot/LICENSE",
             "README.md": "/usr/share/doc/toohot/README.md",
             "THIRD-PARTY-NOTICES": "/usr/share/doc/toohot/THIRD-PARTY-NOTICES",
             "toohot.1": "/usr/share/man/man1/toohot.1.gz"},
    # The zip's notices are those of its own runtime.
    Kind.ZIP: {"LICENSE": "LICENSE.txt", "README.md": "README.md"},
}
DEB_COPYRIGHT = "./usr/share/doc/toohot/copyright"


def documents(context, name):
    """The documents that an archive holds, by name, as their text's bytes;
    one that cannot be unpacked is left out (the files check names it)."""
    archive = context.archive(name)
    held = {}
    for document, path in PLACES[context.kind(name)].items():
        data = archive.read(path)
        if data is not None and path.endswith(".gz"):
            try:
                data = gzip.decompress(data)
            except (OSError, EOFError, zlib.error):
                data = None
        if data is not None:
            held[document] = data
    return held


def expat_text(copyright):
    """The licence text of a copyright file in Debian's format, as the
    licence file words it: its stand-alone Expat paragraph, each line less
    its leading blank, and a line of a dot an empty one."""
    found = re.search(r"^License: Expat\n((?: .*(?:\n|$))+)", copyright, re.M)
    if found is None:
        return None
    return "".join("\n" if line == " .\n" else line[1:] for line in
                   found.group(1).splitlines(keepends=True))


def licence_terms(licence):
    """The licence file's text after its heading and copyright lines."""
    at = licence.find("Permission is hereby granted")
    return licence[at:] if at >= 0 else licence


def source_documents(context):
    """The licence and the README of the source tarball, where the release
    holds one that can be read (source-owners names one that cannot)."""
    name = context.source_tarball()
    if not context.readable(name):
        return {}
    archive = context.archive(name)
    return {document: archive.read(document) for document in ("LICENSE", "README.md")
            if archive.read(document) is not None}


def compared(seen, name, held):
    """The documents of archive name that differ from those seen first (by
    document, where and what); the others are seen from now on."""
    wrong = []
    for document, data in held.items():
        origin, first = seen.setdefault(document, (name, data))
        if data != first:
            wrong.append(Finding(name, "documents", f"its {document} is not that of {origin}"))
    return wrong


def copyright_wrong(context, deb, seen):
    """The .deb's copyright file: its Expat text is that of the licence."""
    if "LICENSE" not in seen:
        return []
    origin, licence = seen["LICENSE"]
    copyright = context.archive(deb).read(DEB_COPYRIGHT)
    text = expat_text((copyright or b"").decode("utf-8", "replace"))
    if text != licence_terms(licence.decode("utf-8", "replace")):
        return [Finding(deb, "documents", f"its copyright file does not give the licence of "
                        f"{origin}")]
    return []


@check("documents")
def check_documents(context, started):
    """Each document is the same text in every package, and the source tarball's where it is."""
    findings = []
    # The same in every target's packages; the notices only in a target's.
    shared = {document: (context.source_tarball(), data)
              for document, data in source_documents(context).items()}
    for target, names in context.artefacts().items():
        seen = dict(shared)
        for name in names.names():
            if not name or not context.readable(name):
                continue
            findings += compared(seen, name, documents(context, name))
            if context.kind(name) == Kind.DEB:
                findings += copyright_wrong(context, name, seen)
        shared.update({document: seen[document] for document in ("LICENSE", "README.md",
                                                                 "toohot.1") if document in seen})
    return findings
