#!/usr/bin/env python3
"""Rewrites .tar.gz, .zip and .deb packages in place so that their bytes
depend only on what they hold and on SOURCE_DATE_EPOCH.

usage: normalize-packages.py [--field "NAME: VALUE"...] [PATH...] -- PACKAGE...

An .rpm is only checked: rpmbuild makes it reproducible itself.

Each --field is added to the control file of a .deb, before its Description:
fields that CPack 3.25 has no variable for.

Each PATH is a file that every PACKAGE must hold below its top folder (for
a .deb, in its data); one that lacks any fails, named with what it lacks.

CPack 3.25 already dates the entries of its archives by SOURCE_DATE_EPOCH,
and a .deb's are root's and sorted. What it leaves to this script, measured:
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

EPOCH = int(os.environ["SOURCE_DATE_EPOCH"]) if os.environ.get("SOURCE_DATE_EPOCH") else None


def mode_of(mode, is_dir):
    return 0o755 if is_dir or mode & 0o100 else 0o644


FIELDS = []


def with_fields(control):
    """The control file control, with FIELDS added before its Description."""
    lines = control.decode().splitlines(keepends=True)
    at = next(i for i, line in enumerate(lines) if line.startswith("Description:"))
    return "".join(lines[:at] + [field + "\n" for field in FIELDS] + lines[at:]).encode()


def normal_tar(data, names, control=False):
    """The bytes of the uncompressed tar archive data, normalised; adds the
    names of its entries to names. In a .deb's control archive, control
    says so: its control file gains FIELDS."""
    out = io.BytesIO()
    with tarfile.open(fileobj=io.BytesIO(data)) as source, \
            tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as target:
        for member in sorted(source.getmembers(), key=lambda m: m.name):
            names.append(member.name)
            content = source.extractfile(member) if member.isfile() else None
            if control and member.name in ("control", "./control") and FIELDS:
                body = with_fields(content.read())
                member.size = len(body)
                content = io.BytesIO(body)
            member.uid = member.gid = 0
            member.uname = member.gname = "root"
            if not member.issym():
                member.mode = mode_of(member.mode, member.isdir())
            member.pax_headers = {}
            target.addfile(member, content)
    return out.getvalue()


def gzipped(data, mtime):
    out = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, compresslevel=9,
                       mtime=mtime) as stream:
        stream.write(data)
    return out.getvalue()


def normal_tar_gz(data, names, control=False):
    header_time = int.from_bytes(data[4:8], "little")
    return gzipped(normal_tar(gzip.decompress(data), names, control),
                   EPOCH if EPOCH is not None else header_time)


def normal_zip(data, names):
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as source, \
            zipfile.ZipFile(out, "w") as target:
        for info in sorted(source.infolist(), key=lambda i: i.filename):
            names.append(info.filename)
            is_dir = info.is_dir()
            date_time = time.gmtime(EPOCH)[:6] if EPOCH is not None else info.date_time
            entry = zipfile.ZipInfo(info.filename, date_time=date_time)
            entry.create_system = 3  # Unix, so that the modes below count
            entry.external_attr = ((0o040000 if is_dir else 0o100000)
                                   | mode_of(info.external_attr >> 16, is_dir)) << 16
            if is_dir:
                entry.external_attr |= 0x10  # the MS-DOS folder flag
            entry.compress_type = zipfile.ZIP_STORED if is_dir else zipfile.ZIP_DEFLATED
            target.writestr(entry, source.read(info), compresslevel=9)
    return out.getvalue()


def normal_deb(data, names):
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
            body = normal_tar_gz(body, listed, control)
        elif name.endswith(".tar"):
            body = normal_tar(body, listed, control)
        elif name != "debian-binary":
            raise ValueError(f"cannot normalise the member {name}")
        members.append((name, body))
    out = bytearray(b"!<arch>\n")
    mtime = EPOCH if EPOCH is not None else 0
    for name, body in members:  # dpkg wants them in the order they came
        out += f"{name:<16}{mtime:<12}{0:<6}{0:<6}{0o100644:<8o}{len(body):<10}`\n".encode()
        out += body + (b"\n" if len(body) % 2 else b"")
    return bytes(out)


def listed_rpm(data, names):
    """An .rpm is left as it is, made reproducible by rpmbuild's own macros;
    rpm lists what it holds."""
    listing = subprocess.run(["rpm", "-qp", "--qf", "[%{FILENAMES}\n]", "/dev/stdin"],
                             input=data, stdout=subprocess.PIPE, check=True)
    names.extend(listing.stdout.decode().splitlines())
    return data


NORMALISERS = {".tar.gz": normal_tar_gz, ".zip": normal_zip, ".deb": normal_deb,
               ".rpm": listed_rpm}


def holds(names, wanted):
    """Whether an entry of names is wanted, below the package's top folder."""
    return any(name.rstrip("/") == wanted or name.rstrip("/").endswith("/" + wanted)
               for name in names)


def main(argv):
    if "--" not in argv or argv.index("--") == len(argv) - 1:
        sys.exit(__doc__)
    split = argv.index("--")
    wanted, paths = argv[:split], argv[split + 1:]
    while wanted[:1] == ["--field"] and len(wanted) > 1:
        FIELDS.append(wanted[1])
        wanted = wanted[2:]
    for path in paths:
        for ending, normalise in NORMALISERS.items():
            if path.endswith(ending):
                names = []
                with open(path, "rb") as file:
                    data = normalise(file.read(), names)
                missing = [want for want in wanted if not holds(names, want)]
                if missing:
                    sys.exit(f"normalize-packages.py: {os.path.realpath(path)} lacks {', '.join(missing)}; "
                             f"it holds {len(names)} entries")
                with open(path, "wb") as file:
                    file.write(data)
                break
        else:
            sys.exit(f"normalize-packages.py: {path}: not a .tar.gz, .zip, .deb or .rpm")


if __name__ == "__main__":
    main(sys.argv[1:])
