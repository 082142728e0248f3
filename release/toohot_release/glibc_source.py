"""Fetches the corresponding source of each GNU C Library that a release's
binaries hold, and writes the release's account of it.

Debian's archive serves the source with apt's source support. It is fetched
with the release's own apt configuration (apt.py), so that the machine's apt
is left as it is.
"""

import json
import shutil

from . import deb822, hashes, project
from .errors import ReleaseError


def versions_in(records):
    """The glibc versions that the records of the builds name."""
    found = set()
    for path in records:
        with open(path, encoding="utf-8") as file:
            found.update(part["version"] for part in json.load(file)["components"]
                         if part["source"] == "glibc")
    return sorted(found)


def pieces_of(fields):
    """The (SHA-256, name) of each file that the Checksums-Sha256 field of
    a .dsc or of a paragraph of a Sources index lists."""
    return [(digest, name) for digest, _size, name in deb822.checksums(fields)]


def dsc_pieces(dsc):
    # A signed .dsc's first paragraph is the signature's header.
    return [piece for fields in deb822.paragraphs(dsc.read_text(encoding="utf-8"))
            for piece in pieces_of(fields)]


def indexed_pieces(index, version):
    """The pieces that a Sources index, as apt-cache showsrc prints it,
    lists for glibc's version, or None where it lists no such version."""
    for fields in deb822.paragraphs(index):
        if fields.get("Package") == "glibc" and fields.get("Version") == version:
            return pieces_of(fields)
    return None


def fetch(dist, release, records, apt):
    """Fetches into dist, with apt (an apt.Apt), the source of every glibc
    the records name, and writes toohot-VERSION-sources.txt there."""
    versions = versions_in(records)
    logs, index = {}, ""
    if versions:
        apt.update()
        for version in versions:
            # apt-get fails where a piece is missing, having fetched the others.
            logs[version], _ = apt.run("source", "--download-only", f"glibc={version}", cwd=dist)
        # What the archive's signed Sources index, which apt has checked,
        # says of every version, for those whose .dsc it does not serve.
        index, _ = apt.run("showsrc", "glibc", tool="apt-cache")
    account(dist, release, versions, logs, index)


# In a folder of pieces given, the archive's Sources index of glibc, as
# apt-cache showsrc prints it.
INDEX = "showsrc.txt"


def fetched(dist, release, records, given):
    """As fetch, but with no apt: the pieces are those that were fetched
    and checked before into the folder given, with the archive's index of
    them in its INDEX, so that a rebuild needs no network."""
    for piece in sorted(given.iterdir()):
        if piece.name != INDEX and piece.is_file() and not piece.is_symlink():
            shutil.copyfile(piece, dist / piece.name)
    index = given / INDEX
    account(dist, release, versions_in(records), {},
            index.read_text(encoding="utf-8") if index.is_file() else "")


def account(dist, release, versions, logs, index):
    """Writes toohot-VERSION-sources.txt of the pieces in dist: each piece
    of each version's .dsc, in the release or, where the archive did not
    serve it, named with the checksum the .dsc records. Where the archive
    served no .dsc, the pieces are those that the Sources index lists for
    the version (index, as apt-cache showsrc prints it). Fails only where
    the index does not list the version either, showing what apt-get said
    (logs, by version)."""
    lines = [
        "The Debian source of each GNU C Library in the static executables of",
        f"toohot {release}, fetched with apt-get source from Debian's archive as this",
        "release was made. Each piece is named with its SHA-256; those in this",
        "release are listed in SHA256SUMS too.",
    ]
    for version in versions:
        dsc = dist / f"glibc_{version.split(':', 1)[-1]}.dsc"
        lines += ["", f"glibc {version}:"]
        if dsc.is_file():
            lines.append(f"  {dsc.name}  {hashes.of_file(dsc)}  in this release")
            pieces, recorder = dsc_pieces(dsc), dsc.name
        else:
            pieces, recorder = indexed_pieces(index, version), "the archive's Sources index"
            if pieces is None:
                raise ReleaseError(f"{logs.get(version, '')}\nrelease/run: apt-get source "
                                   f"glibc={version} fetched no .dsc, and the archive's Sources "
                                   "index does not list that version")
        for digest, name in pieces:
            piece = dist / name
            if not piece.is_file():
                lines.append(f"  {name}  {digest}  as {recorder} records it; Debian's "
                             "archive does not serve it")
            elif hashes.of_file(piece) == digest:
                lines.append(f"  {name}  {digest}  in this release")
            else:
                raise ReleaseError(f"release/run: {name} is not the one {recorder} records")
    (dist / project.sources_list(release)).write_text("".join(line + "\n" for line in lines),
                                                       encoding="utf-8")
