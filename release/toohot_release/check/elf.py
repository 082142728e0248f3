"""The checks of each Linux binary's program headers and sections, as
readelf reads them: what the kernel would load beside it, and what it
carries that users have no use for."""

import re

from ..findings import Finding
from .base import check

# Sections of symbols and of debugging information, which strip removes.
UNSTRIPPED = re.compile(r"^\.(symtab|strtab|z?debug.*)$")


def read(context, names, option):
    """What readelf OPTION says of the toohot of a target's tarball; None
    where there is no ELF file to read (the files and elf checks say why)."""
    if not context.readable(names.tarball):
        return None
    binary = context.binary(names.tarball)
    if binary is None or binary[:4] != b"\x7fELF":
        return None
    path = context.scratch / f"readelf-{names.tarball}"
    path.write_bytes(binary)
    status, out = context.tool(["readelf", "-W", option, path])
    return None if status else out


@check("elf-interp")
def check_elf_interp(context, started):
    """No Linux binary asks for a program interpreter (PT_INTERP): the kernel runs it alone."""
    findings = []
    for target, names in context.linux():
        headers = read(context, names, "-l")
        if headers is not None and re.search(r"^\s*INTERP\s", headers, re.M):
            findings.append(Finding(names.tarball, "elf-interp", "its toohot asks for a program "
                                    "interpreter (PT_INTERP)"))
    return findings


@check("elf-stripped")
def check_elf_stripped(context, started):
    """Each Linux binary is stripped: no symbol table, no debugging sections."""
    findings = []
    for target, names in context.linux():
        sections = read(context, names, "-S")
        if sections is None:
            continue
        found = [name for name in re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", sections, re.M)
                 if UNSTRIPPED.match(name)]
        if found:
            findings.append(Finding(names.tarball, "elf-stripped", "its toohot is not stripped: "
                                    + ", ".join(found)))
    return findings
