"""Rewrites .tar.gz, .zip and .deb packages in place so that their bytes
depend only on what they hold and on SOURCE_DATE_EPOCH.

usage: normalize [--record FILE] [PATH...] -- PACKAGE...

An .rpm is only checked: rpmbuild makes it reproducible itself. The kind of
each PACKAGE is read from its first bytes, not from its name.

With --record, the record of what a static toohot is linked with
(components.json), the fields that name the code of others in it
(fields.deb_fields) are added to the control file of a .deb, before its
Description: fields that CPack 3.25 has no variable for.

Each PATH is a file that every PACKAGE must hold below its top folder (for
a .deb, in its data). A package that lacks any is removed, and named with
what it lacks: cpack would otherwise leave it beside the others, as if made.

CPack 3.25 already dates the entries of its archives by SOURCE_DATE_EPOCH,
and a .deb's are root's and sorted. What it leaves to this, measured:
- a .tar.gz's entries belong to whoever ran cpack and come in the order the
  file system lists them: here they are sorted by name and owned by root
  (0/0), and the gzip header is dated by SOURCE_DATE_EPOCH;
- in every kind, folders take their mode from the umask: here they get 755,
  and files 755 when their owner may run them, 644 otherwise (a .deb is an ar
  archive of tar members, each normalised the same way);
- a .zip's times are local times, which follow the time zone: here they are
  SOURCE_DATE_EPOCH in UTC.
Where SOURCE_DATE_EPOCH is not set, times stay as they are.
"""

import gzip
import io
import os
import subprocess
import sys
import tarfile
import time
import zipfile

from . import fields as package_fields


def mode_of(mode, is_dir):
    return 0o755 if is_dir or mode & 0o100 else 0o644


def with_fields(control, fields):
    """The control file control, with fields added before its Description."""
    lines = control.decode().splitlines(keepends=True)
    at = next(i for i, line in enumerate(lines) if line.startswith("Description:"))
    return "".join(lines[:at] + [field + "\n" for field in fields] + lines[at:]).encode()


class Normaliser:
    """Normalises packages by one SOURCE_DATE_EPOCH (None where it is not
    set), adding fields to a .deb's control file."""

    def __init__(self, epoch=None, fields=()):
        self.epoch = epoch
        self.fields = list(fields)

    def tar(self, data, names, control=False):
        """The bytes of the uncompressed tar archive data, normalised; adds
        the names of its entries to names. In a .deb's control archive,
        control says so: its control file gains the fields."""
        out = io.BytesIO()
        with tarfile.open(fileobj=io.BytesIO(data)) as source, \
                tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as target:
            for member in sorted(source.getmembers(), key=lambda m: m.name):
                names.append(member.name)
                content = source.extractfile(member) if member.isfile() else None
                if control and member.name in ("control", "./control") and self.fields:
                    body = with_fields(content.read(), self.fields)
                    member.size = len(body)
                    content = io.BytesIO(body)
                member.uid = member.gid = 0
                member.uname = member.gname = "root"
                if not member.issym():
                    member.mode = mode_of(member.mode, member.isdir())
                member.pax_headers = {}
                target.addfile(member, content)
        return out.getvalue()

    def tar_gz(self, data, names, control=False):
        header_time = int.from_bytes(data[4:8], "little")
        return gzipped(self.tar(gzip.decompress(data), names, control),
                       self.epoch if self.epoch is not None else header_time)

    def zip(self, data, names):
        out = io.BytesIO()
        with zipfile.ZipFile(io.BytesIO(data)) as source, zipfile.ZipFile(out, "w") as target:
            for info in sorted(source.infolist(), key=lambda i: i.filename):
                names.append(info.filename)
                is_dir = info.is_dir()
                date_time = time.gmtime(self.epoch)[:6] if self.epoch is not None \
                    else info.date_time
                entry = zipfile.ZipInfo(info.filename, date_time=date_time)
                entry.create_system = 3  # Unix, so that the modes below count
                entry.external_attr = ((0o040000 if is_dir else 0o100000)
                                       | mode_of(info.external_attr >> 16, is_dir)) << 16
                if is_dir:
                    entry.external_attr |= 0x10  # the MS-DOS folder flag
                entry.compress_type = zipfile.ZIP_STORED if is_dir else zipfile.ZIP_DEFLATED
                target.writestr(entry, source.read(info), compresslevel=9)
        return out.getvalue()

    def deb(self, data, names):
        if not data.startswith(b"!<arch>\n"):
            raise ValueError("not an ar archive")
        members = []
        offset = 8
        while offset < len(data):
            header = data[offset:offset + 60]
            name = header[:16].decode().rstrip().rstrip("/")
            size = int(header[48:58])
            body = data[offset + 60:offset + 60 + size]
            offset += 60 + size + size % 2
            # Only the data member holds what is installed.
            listed = names if name.startswith("data.") else []
            control = name.startswith("control.")
            if name.endswith(".tar.gz"):
                body = self.tar_gz(body, listed, control)
            elif name.endswith(".tar"):
                body = self.tar(body, listed, control)
            elif name != "debian-binary":
                raise ValueError(f"cannot normalise the member {name}")
            members.append((name, body))
        out = bytearray(b"!<arch>\n")
        mtime = self.epoch if self.epoch is not None else 0
        for name, body in members:  # dpkg wants them in the order they came
            out += f"{name:<16}{mtime:<12}{0:<6}{0:<6}{0o100644:<8o}{len(body):<10}`\n".encode()
            out += body + (b"\n" if len(body) % 2 else b"")
        return bytes(out)

    def rpm(self, data, names):
        """An .rpm is left as it is, made reproducible by rpmbuild's own
        macros; rpm lists what it holds."""
        listing = subprocess.run(["rpm", "-qp", "--qf", "[%{FILENAMES}\n]", "/dev/stdin"],
                                 input=data, stdout=subprocess.PIPE, check=True)
        names.extend(listing.stdout.decode().splitlines())
        return data

    def kind_of(self, data):
        """The normaliser of a package's bytes, by what they begin with,
        whatever cpack named the file; None for another kind."""
        for magic, normalise in ((b"\x1f\x8b", self.tar_gz), (b"PK\x03\x04", self.zip),
                                 (b"!<arch>\n", self.deb), (b"\xed\xab\xee\xdb", self.rpm)):
            if data.startswith(magic):
                return normalise
        return None


def gzipped(data, mtime):
    out = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, compresslevel=9,
                       mtime=mtime) as stream:
        stream.write(data)
    return out.getvalue()


def holds(names, wanted):
    """Whether an entry of names is wanted, below the package's top folder."""
    return any(name.rstrip("/") == wanted or name.rstrip("/").endswith("/" + wanted)
               for name in names)


def normalise(path, wanted, normaliser):
    """Rewrites the package path normalised; where it lacks a wanted file,
    removes it instead and says what it lacks."""
    with open(path, "rb") as file:
        data = file.read()
    normalise_kind = normaliser.kind_of(data)
    if normalise_kind is None:
        return f"{path}: not a .tar.gz, .zip, .deb or .rpm"
    names = []
    data = normalise_kind(data, names)
    missing = [want for want in wanted if not holds(names, want)]
    if missing:
        shown = os.path.realpath(path)
        os.remove(path)
        return (f"{shown} lacks {', '.join(missing)}; it holds {len(names)} entries, and is "
                f"removed")
    with open(path, "wb") as file:
        file.write(data)
    return None


def main(argv):
    if "--" not in argv or argv.index("--") == len(argv) - 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    split = argv.index("--")
    wanted, paths = argv[:split], argv[split + 1:]
    fields = []
    if wanted[:1] == ["--record"] and len(wanted) > 1:
        fields = package_fields.deb_fields(package_fields.read(wanted[1]))
        wanted = wanted[2:]
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    normaliser = Normaliser(int(epoch) if epoch else None, fields)
    faults = [fault for fault in (normalise(path, wanted, normaliser) for path in paths)
              if fault]
    for fault in faults:
        print(f"normalize: {fault}", file=sys.stderr)
    return 1 if faults else 0
