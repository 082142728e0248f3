#!/usr/bin/env python3
"""Checks the version strings of a Windows executable.

usage: version_info.py EXE KEY=VALUE...

Reads the VERSIONINFO resource of EXE, which Windows shows under the file's
Properties, Details, and fails unless its string table holds exactly the
KEY=VALUE pairs given.
"""

import struct
import sys

RT_VERSION = 16


def resource_section(image):
    """The .rsrc section's bytes and its virtual address."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    table = pe + 24 + optional_size
    for index in range(sections):
        name, _size, address, raw_size, raw_offset = struct.unpack_from(
            "<8sIIII", image, table + 40 * index)
        if name.rstrip(b"\0") == b".rsrc":
            return image[raw_offset:raw_offset + raw_size], address
    raise ValueError("no .rsrc section")


def entries(rsrc, offset):
    """(id, offset, is_directory) for each entry of the directory at offset."""
    named, numbered = struct.unpack_from("<12xHH", rsrc, offset)
    for index in range(named + numbered):
        ident, target = struct.unpack_from("<II", rsrc, offset + 16 + 8 * index)
        yield ident, target & 0x7FFFFFFF, bool(target & 0x80000000)


def version_resource(image):
    rsrc, address = resource_section(image)
    for ident, offset, _ in entries(rsrc, 0):
        if ident == RT_VERSION:
            # The first name, then the first language, then the data entry.
            for _ in range(2):
                _, offset, _ = next(entries(rsrc, offset))
            data_address, size = struct.unpack_from("<II", rsrc, offset)
            start = data_address - address
            return rsrc[start:start + size]
    raise ValueError("no VERSIONINFO resource")


def blocks(data, offset, end):
    """(key, value bytes, children start, block end) of each block in data[offset:end]."""
    while offset < end:
        length, value_length, kind = struct.unpack_from("<HHH", data, offset)
        if length == 0:
            return
        key_end = data.index(b"\0\0", offset + 6)
        while (key_end - offset - 6) % 2:
            key_end = data.index(b"\0\0", key_end + 1)
        key = data[offset + 6:key_end].decode("utf-16-le")
        value_start = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        value = data[value_start:value_start + value_size]
        children = (value_start + value_size + 3) & ~3
        yield key, value, children, offset + length
        offset = (offset + length + 3) & ~3


def strings(data):
    found = {}
    for key, _, children, end in blocks(data, 0, len(data)):
        if key != "VS_VERSION_INFO":
            continue
        for info, _, table_start, info_end in blocks(data, children, end):
            if info != "StringFileInfo":
                continue
            for _lang, _, pairs, table_end in blocks(data, table_start, info_end):
                for name, value, _, _ in blocks(data, pairs, table_end):
                    found[name] = value.decode("utf-16-le").rstrip("\0")
    return found


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    with open(argv[0], "rb") as file:
        found = strings(version_resource(file.read()))
    wanted = dict(pair.split("=", 1) for pair in argv[1:])
    for key, value in sorted(found.items()):
        print(f"{key}: {value}")
    if found != wanted:
        for key in sorted(set(found) | set(wanted)):
            if found.get(key) != wanted.get(key):
                print(f"FAILED: {key}: expected {wanted.get(key)!r}, got {found.get(key)!r}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
