"""The checks of toohot.exe's import table and version resource, read from
its PE headers as Windows reads them."""

import struct

from .. import project
from ..findings import Finding
from .base import check

# The DLLs that every Windows ships and toohot.exe may import, as the
# linker names them; Windows matches their names whatever the case.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}
RT_VERSION = 16
FIXED_SIGNATURE = 0xFEEF04BD


class Pe:
    """The sections and data directories of a PE file; ValueError where its
    headers cannot be read."""

    def __init__(self, data):
        self.data = data
        try:
            pe, = struct.unpack_from("<I", data, 0x3c)
            count, = struct.unpack_from("<H", data, pe + 6)
            optional_size, = struct.unpack_from("<H", data, pe + 20)
            optional = pe + 24
            magic, = struct.unpack_from("<H", data, optional)
            directories = optional + (112 if magic == 0x20b else 96)
            self.directories = [struct.unpack_from("<II", data, directories + 8 * index)
                                for index in range(struct.unpack_from("<I", data,
                                                                      directories - 4)[0])]
            table = optional + optional_size
            # Each section's size in memory, address, size in the file and
            # place in it.
            self.sections = [struct.unpack_from("<8xIIII", data, table + 40 * index)
                             for index in range(count)]
        except struct.error as error:
            raise ValueError(f"its PE headers cannot be read: {error}") from error

    def offset(self, rva):
        """Where in the file the address rva is."""
        for size, address, raw_size, raw in self.sections:
            if address <= rva < address + max(size, raw_size):
                return rva - address + raw
        raise ValueError(f"the address {rva:#x} is in no section")

    def directory(self, index):
        """The file offset and size of a data directory; None where the file
        has none."""
        if index >= len(self.directories) or not self.directories[index][0]:
            return None
        rva, size = self.directories[index]
        return self.offset(rva), size

    def text(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii", "replace")

    def imports(self):
        """The names of the DLLs that the import table names."""
        place = self.directory(1)
        if place is None:
            return []
        names, at = [], place[0]
        while True:
            descriptor = struct.unpack_from("<IIIII", self.data, at)
            if not any(descriptor):
                return names
            names.append(self.text(descriptor[3]))
            at += 20

    def resource(self, kind):
        """The bytes of the first resource of kind; None where there is none."""
        place = self.directory(2)
        if place is None:
            return None
        base = at = place[0]
        wanted = kind
        while True:
            named, numbered = struct.unpack_from("<HH", self.data, at + 12)
            entries = [struct.unpack_from("<II", self.data, at + 16 + 8 * index)
                       for index in range(named + numbered)]
            chosen = [child for name, child in entries if wanted is None or name == wanted]
            if not chosen:
                return None
            wanted = None  # below the type, its first name and language
            if not chosen[0] & 0x80000000:
                rva, size = struct.unpack_from("<II", self.data, base + chosen[0])
                return self.data[self.offset(rva):self.offset(rva) + size]
            at = base + (chosen[0] & 0x7FFFFFFF)


def align(at):
    return (at + 3) & ~3


def version_blocks(data, at=0, end=None):
    """The blocks of a version resource (VS_VERSIONINFO and those it
    holds, in order): each key, its value's bytes and its type (1 text)."""
    end = len(data) if end is None else end
    blocks = []
    while at + 6 <= end:
        length, value_length, kind = struct.unpack_from("<HHH", data, at)
        key_end = at + 6
        while data[key_end:key_end + 2] not in (b"\0\0", b""):
            key_end += 2
        value_at = align(key_end + 2)
        value_end = value_at + value_length * (2 if kind == 1 else 1)
        blocks.append((data[at + 6:key_end].decode("utf-16-le", "replace"),
                       data[value_at:value_end], kind))
        if length < 6:
            break
        blocks += version_blocks(data, align(value_end), at + length)
        at = align(at + length)
    return blocks


def versions(resource):
    """The versions that a version resource gives: its fixed file and
    product versions, as a.b.c.d, and its strings FileVersion and
    ProductVersion."""
    blocks = version_blocks(resource)
    said = {}
    if blocks and blocks[0][0] == "VS_VERSION_INFO" and len(blocks[0][1]) >= 24:
        signature, _, *parts = struct.unpack_from("<IIIIII", blocks[0][1])
        if signature == FIXED_SIGNATURE:
            for name, high, low in (("FILEVERSION", *parts[:2]), ("PRODUCTVERSION", *parts[2:])):
                said[name] = f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}"
    for key, value, kind in blocks[1:]:
        if kind == 1 and key in ("FileVersion", "ProductVersion"):
            said[key] = value.decode("utf-16-le", "replace").rstrip("\0")
    return said


def exe_of(context):
    """The zip and its toohot.exe read as a Pe; None where there is none
    whose headers can be read (the files and pe checks name it, and
    boundary, as Wine cannot run it)."""
    names = context.artefacts().get(project.windows().name)
    if names is None or not context.readable(names.zip):
        return None
    exe = context.binary(names.zip)
    try:
        return None if exe is None else (names.zip, Pe(exe))
    except ValueError:
        return None


def read_part(context, check_id, what, read):
    """The zip's name, what read takes from its toohot.exe, and the finding
    that it cannot be read where it cannot; (None, None, []) where there is
    no toohot.exe whose headers can be read."""
    found = exe_of(context)
    if found is None:
        return None, None, []
    name, exe = found
    try:
        return name, read(exe), []
    except (ValueError, struct.error) as error:
        return name, None, [Finding(name, check_id,
                                    f"its toohot.exe's {what} cannot be read: {error}")]


@check("pe-imports")
def check_pe_imports(context, started):
    """toohot.exe imports only from KERNEL32.dll and msvcrt.dll, which every Windows has."""
    name, imported, unreadable = read_part(context, "pe-imports", "import table", Pe.imports)
    if name is None or unreadable:
        return unreadable
    foreign = [dll for dll in imported if dll.lower() not in SYSTEM_DLLS]
    if foreign or not imported:
        return [Finding(name, "pe-imports", "its toohot.exe imports from DLLs other than "
                        f"{' and '.join(sorted(SYSTEM_DLLS))}: {', '.join(foreign) or 'none'}")]
    return []


@check("pe-version")
def check_pe_version(context, started):
    """toohot.exe's version resource gives this release's version, fixed and as text."""
    name, resource, unreadable = read_part(context, "pe-version", "resources",
                                           lambda exe: exe.resource(RT_VERSION))
    if name is None or unreadable:
        return unreadable
    upstream = project.upstream(context.version)
    wanted = {"FILEVERSION": f"{upstream}.0", "PRODUCTVERSION": f"{upstream}.0",
              "FileVersion": upstream, "ProductVersion": upstream}
    said = versions(resource or b"")
    wrong = [f"{key} {said.get(key, 'missing')}" for key, value in wanted.items()
             if said.get(key) != value]
    if wrong:
        return [Finding(name, "pe-version", f"its toohot.exe's version resource does not give "
                        f"{upstream}: {', '.join(wrong)}")]
    return []
