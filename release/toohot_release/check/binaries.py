"""The checks of what each toohot is: the ELF file of its Linux target, the
Windows executable, and one binary in all of a target's packages."""

import re
import struct

from .. import project
from ..findings import Finding
from .base import check, present, tarball_binary


def elf_findings(context, target, names, path):
    """What readelf says of the toohot at path against its target's row."""
    findings = []
    status, header = context.tool(["readelf", "-h", path])
    if status:
        return [Finding(names.tarball, "elf", f"its toohot is not an ELF file: {header}")]
    fields = dict(re.findall(r"^\s*(Class|Machine|Flags):\s*(.*?)\s*$", header, re.M))
    if (fields.get("Class") != target.elf_class or fields.get("Machine") != target.machine
            or target.flag and target.flag not in fields.get("Flags", "")):
        wanted = f"{target.elf_class} {target.machine}" + (
            f" (flag {target.flag})" if target.flag else "")
        findings.append(Finding(names.tarball, "elf", f"its toohot is not {wanted}: "
                                + ", ".join(f"{key} {value}" for key, value in fields.items())))
    status, dynamic = context.tool(["readelf", "-d", path])
    needed = [line.strip() for line in dynamic.splitlines() if "(NEEDED)" in line]
    if needed:
        findings.append(Finding(names.tarball, "elf", "its toohot needs shared libraries: "
                                + "; ".join(needed)))
    return findings


@check("elf")
def check_elf(context, started):
    """Each Linux toohot is static, and of its target's ELF class, machine and flag."""
    findings = []
    for target, names in context.linux():
        binary = tarball_binary(context, names)
        if binary is None:
            continue
        path = context.scratch / f"elf-{target.name}"
        path.write_bytes(binary)
        findings += elf_findings(context, target, names, path)
    return findings


def is_x86_64_pe(exe):
    """Whether exe is a PE file whose machine is x86-64 (0x8664)."""
    if len(exe) < 0x40 or exe[:2] != b"MZ":
        return False
    pe = struct.unpack_from("<I", exe, 0x3c)[0]
    return (len(exe) >= pe + 6 and exe[pe:pe + 4] == b"PE\0\0"
            and struct.unpack_from("<H", exe, pe + 4)[0] == 0x8664)


@check("pe")
def check_pe(context, started):
    """toohot.exe is an x86-64 Windows executable."""
    names = context.artefacts().get(project.windows().name)
    if names is None or not context.readable(names.zip):
        return []
    exe = context.binary(names.zip)
    if exe is None or not is_x86_64_pe(exe):
        return [Finding(names.zip, "pe", "its toohot.exe is not an x86-64 Windows executable")]
    return []


@check("same-binary")
def check_same_binary(context, started):
    """The .deb and the RPM hold the bytes of the toohot of their target's tarball."""
    findings = []
    for target, names in context.linux():
        binary = tarball_binary(context, names)
        if binary is None:
            continue
        for other in present(context, [names.deb, names.rpm]):
            if context.readable(other) and context.binary(other) != binary:
                findings.append(Finding(other, "same-binary",
                                        f"its toohot is not the one in {names.tarball}"))
    return findings
