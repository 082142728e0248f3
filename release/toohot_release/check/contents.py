"""The checks of what the release and each of its archives hold: names,
checksums, files, owners, the binary, the control data and the notices."""

import os
import re
import shutil
import struct
import subprocess
from pathlib import Path

from .. import project
from ..artefact import Kind
from ..findings import Finding
from .base import check, components_of, held_by, read_bill

# What each kind of package must hold, exactly (files, not folders).
TARBALL_FILES = ["bin/toohot", "share/doc/toohot/LICENSE", "share/doc/toohot/README.md",
                 "share/doc/toohot/THIRD-PARTY-NOTICES", "share/man/man1/toohot.1.gz"]
DEB_FILES = ["./usr/bin/toohot", "./usr/share/doc/toohot/README.md.gz",
             "./usr/share/doc/toohot/changelog.gz", "./usr/share/doc/toohot/THIRD-PARTY-NOTICES.gz",
             "./usr/share/doc/toohot/copyright", "./usr/share/lintian/overrides/toohot",
             "./usr/share/man/man1/toohot.1.gz"]
# rpm -qpl names the package's own folder too.
RPM_FILES = ["/usr/bin/toohot", "/usr/share/doc/toohot", "/usr/share/doc/toohot/LICENSE",
             "/usr/share/doc/toohot/README.md", "/usr/share/doc/toohot/THIRD-PARTY-NOTICES",
             "/usr/share/man/man1/toohot.1.gz"]
ZIP_FILES = ["LICENSE.txt", "README.md", "THIRD-PARTY-NOTICES.txt", "toohot.exe"]

QUESTION = "What is the temperature out?"
# The replies nearest the boundary: 100 is not too hot, anything above is.
BOUNDARY = [("100", "It's not too hot, let's go outside"), ("100.5", "It's too hot!")]
LGPL = Path("/usr/share/common-licenses/LGPL-2.1")


def present(context, names):
    return [name for name in names if name and context.has(name)]


def archives(context):
    """Every archive of the targets checked that the release holds."""
    return present(context, context.binaries())


@check("present")
def check_present(context, started):
    findings = [Finding(name, "present", "is missing")
                for name in sorted(context.expected()) if not context.has(name)]
    if not context.named:
        allowed = context.expected() | {"SHA256SUMS", "SHA256SUMS.asc", context.source_tarball()}
        findings += [Finding(path.name, "present", "is not an artefact of the release")
                     for path in sorted(context.dist.iterdir())
                     if path.is_file() and path.name not in allowed]
    return findings


@check("sha256sums")
def check_sha256sums(context, started):
    if not context.has("SHA256SUMS"):
        return [Finding("SHA256SUMS", "sha256sums", "is missing")]
    findings = []
    status, out = context.tool(["sha256sum", "--strict", "-c", "SHA256SUMS"])
    for line in out.splitlines():
        failed = re.match(r"^(.*): FAILED( open or read)?$", line)
        if failed and failed.group(2):
            findings.append(Finding(failed.group(1), "sha256sums",
                                    "is in SHA256SUMS, and sha256sum -c cannot read it"))
        elif failed:
            findings.append(Finding(failed.group(1), "sha256sums",
                                    "does not have the SHA-256 that SHA256SUMS gives it"))
    if status and not findings:
        findings.append(Finding("SHA256SUMS", "sha256sums", f"sha256sum -c fails:\n{out}"))
    text = context.path("SHA256SUMS").read_text(encoding="utf-8", errors="replace")
    listed = {line[66:] for line in text.splitlines() if re.match(r"^[0-9a-f]{64}  ", line)}
    wanted = context.expected() | ({context.source_tarball()}
                                   if context.has(context.source_tarball()) else set())
    findings += [Finding(name, "sha256sums", "is not in SHA256SUMS")
                 for name in sorted(wanted - listed)]
    if not context.named:
        findings += [Finding("SHA256SUMS", "sha256sums", f"lists {name}, which is not in the release")
                     for name in sorted(listed - wanted)]
    return findings


@check("files")
def check_files(context, started):
    findings = []
    for name in archives(context):
        if not context.readable(name):
            findings.append(Finding(name, "files", "cannot be read as the archive it is named"))
            continue
        kind = context.kind(name)
        wanted = {Kind.TARBALL: TARBALL_FILES, Kind.DEB: DEB_FILES,
                  Kind.RPM: RPM_FILES}.get(kind, ZIP_FILES)
        held = context.archive(name).files()
        if kind == Kind.RPM:
            held = context.rpm_query(name, "[%{FILENAMES}\n]").split()
        missing = sorted(set(wanted) - set(held))
        extra = sorted(set(held) - set(wanted))
        if missing or extra:
            findings.append(Finding(name, "files", "does not hold exactly the files it should: "
                                    f"missing {missing}, not wanted {extra}"))
    return findings


def odd_entries(entries, by_number=True):
    """The entries not root's or with modes other than 644 and 755 (folders
    755, links 777)."""
    odd = []
    for entry in entries:
        modes = {"file": (0o644, 0o755), "dir": (0o755,), "link": (0o777,)}[entry.kind]
        named = (entry.user, entry.group) in (("root", "root"), ("", ""))
        if entry.mode not in modes or not named or by_number and (entry.uid, entry.gid) != (0, 0):
            odd.append(f"{entry.path} ({entry.mode:o} {entry.user or entry.uid}/"
                       f"{entry.group or entry.gid})")
    return odd


@check("owners")
def check_owners(context, started):
    findings = []
    for name in archives(context):
        if not context.readable(name):
            continue
        entries = context.archive(name).entries
        if name.endswith(".zip"):
            # A zip has no owners; a folder is one without a mode of its own.
            odd = [f"{entry.path} ({entry.mode:o})" for entry in entries
                   if entry.kind == "file" and entry.mode not in (0o100644, 0o100755)]
        else:
            odd = odd_entries(entries, by_number=not name.endswith(".rpm"))
        if odd:
            findings.append(Finding(name, "owners", "entries not root's with modes 644 or 755: "
                                    + ", ".join(odd)))
    return findings


def tarball_binary(context, names):
    if not context.readable(names.tarball):
        return None
    return context.binary(names.tarball)


@check("elf")
def check_elf(context, started):
    findings = []
    for target, names in context.linux():
        binary = tarball_binary(context, names)
        if binary is None:
            continue
        path = context.scratch / f"elf-{target.name}"
        path.write_bytes(binary)
        status, header = context.tool(["readelf", "-h", path])
        if status:
            findings.append(Finding(names.tarball, "elf", f"its toohot is not an ELF file: {header}"))
            continue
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


def is_x86_64_pe(exe):
    """Whether exe is a PE file whose machine is x86-64 (0x8664)."""
    if len(exe) < 0x40 or exe[:2] != b"MZ":
        return False
    pe = struct.unpack_from("<I", exe, 0x3c)[0]
    return (len(exe) >= pe + 6 and exe[pe:pe + 4] == b"PE\0\0"
            and struct.unpack_from("<H", exe, pe + 4)[0] == 0x8664)


@check("pe")
def check_pe(context, started):
    names = context.artefacts().get(project.WINDOWS)
    if names is None or not context.readable(names.zip):
        return []
    exe = context.binary(names.zip)
    if exe is None or not is_x86_64_pe(exe):
        return [Finding(names.zip, "pe", "its toohot.exe is not an x86-64 Windows executable")]
    return []


@check("same-binary")
def check_same_binary(context, started):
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


def wine_env(context):
    return {**context.env, "WINEPREFIX": str(context.scratch / "wine"), "WINEDEBUG": "-all"}


def start_wine(context):
    """Wine's first start makes its prefix, which takes a while: it is done
    once, while the other checks run."""
    names = context.artefacts().get(project.WINDOWS)
    if names is None or not context.has(names.zip):
        return None
    return subprocess.Popen(["wine", "wineboot", "--init"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=wine_env(context))


def answers(context, command, env, newline, replies=BOUNDARY, cwd=None):
    """What is wrong with the answers of command to the replies (those at
    the boundary unless others are given), one text a reply."""
    wrong = []
    for reply, answer in replies:
        wanted = f"{QUESTION}{newline}{answer}{newline}".encode()
        try:
            done = subprocess.run(command, input=f"{reply}\n".encode(), stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env, timeout=120, cwd=cwd)
        except (OSError, subprocess.TimeoutExpired) as error:
            wrong.append(f"it does not run for the reply {reply}: {error}")
            continue
        if done.stdout != wanted or done.returncode:
            wrong.append(f"it answers the reply {reply} with {done.stdout!r} and exit status "
                         f"{done.returncode}, not {wanted!r} and 0")
    return wrong


@check("boundary", start=start_wine)
def check_boundary(context, started):
    findings = []
    runs = []
    for target, names in context.linux():
        binary = tarball_binary(context, names)
        if binary is not None:
            # A static binary needs no -L: the emulator runs it as it is.
            emulator = [] if target.processor == context.machine else [f"qemu-{target.qemu}"]
            runs.append((names.tarball, binary, "toohot", emulator, context.env, "\n"))
    names = context.artefacts().get(project.WINDOWS)
    if names is not None and context.readable(names.zip):
        exe = context.binary(names.zip)
        if exe is not None:
            if started is not None:
                started.wait()
            runs.append((names.zip, exe, "toohot.exe", ["wine"], wine_env(context), "\r\n"))
    for artefact, binary, file_name, emulator, env, newline in runs:
        folder = context.scratch / "boundary" / artefact
        folder.mkdir(parents=True)
        path = folder / file_name
        path.write_bytes(binary)
        os.chmod(path, 0o755)
        findings += [Finding(artefact, "boundary", text)
                     for text in answers(context, [*emulator, str(path)], env, newline)]
    if any(emulator == ["wine"] for _, _, _, emulator, _, _ in runs) and shutil.which("wineserver"):
        # Wine's server stays for seconds after the last program ends,
        # writing its prefix in the scratch folder as that is removed: it is
        # stopped, and -k returns once it has gone.
        subprocess.run(["wineserver", "-k"], env=wine_env(context), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return findings


@check("deb-fields")
def check_deb_fields(context, started):
    findings = []
    for target, names in context.linux():
        if not context.readable(names.deb):
            continue
        fields = context.deb_fields(names.deb)
        for field, value in (("Package", "toohot"), ("Version", context.version),
                             ("Architecture", target.debian)):
            if fields.get(field) != value:
                findings.append(Finding(names.deb, "deb-fields",
                                        f"its {field} is {fields.get(field)!r}, not {value!r}"))
        if not fields.get("Homepage"):
            findings.append(Finding(names.deb, "deb-fields", "has no Homepage"))
    return findings


def licence_terms(expression):
    return {term.strip() for term in expression.split(" AND ")}


def bundled(context, name):
    """The bundled() that an RPM provides: each name, with its version."""
    provides = context.output(["rpm", "-qp", "--provides", name]).decode()
    return dict(re.findall(r"^bundled\((\S+)\) = (\S+)$", provides, re.M))


@check("rpm-fields")
def check_rpm_fields(context, started):
    findings = []
    for target, names in context.linux():
        if not names.rpm or not context.readable(names.rpm):
            continue
        rpm = names.rpm

        def wrong(text):
            findings.append(Finding(rpm, "rpm-fields", text))
        values = context.rpm_query(rpm, "%{NAME}\n%{VERSION}\n%{RELEASE}\n%{ARCH}\n%{LICENSE}\n"
                                        "%{PREFIXES}\n")
        name, version, release, arch, licence, prefixes = values.split("\n")[:6]
        for field, value, wanted in (("NAME", name, "toohot"),
                                     ("VERSION", version, project.upstream(context.version)),
                                     ("RELEASE", release, project.rpm_release(context.version)),
                                     ("ARCH", arch, target.rpm)):
            if value != wanted:
                wrong(f"its {field} is {value!r}, not {wanted!r}")
        notices = context.notices(rpm)
        held = set().union(*(licence_terms(line) for line in re.findall(
            r"^  licence:  (.*)$", notices or "", re.M)))
        if not licence.startswith("MIT AND ") or not held <= licence_terms(licence):
            wrong(f"its License is not that of all it holds ({', '.join(sorted(held))}): {licence}")
        if "glibc" not in bundled(context, rpm):
            wrong("does not say that it bundles glibc")
        if prefixes != "(none)":
            wrong(f"is relocatable: {prefixes}")
        licences = context.output(["rpm", "-qpL", rpm]).decode().split("\n")
        if "/usr/share/doc/toohot/LICENSE" not in licences:
            wrong("does not mark /usr/share/doc/toohot/LICENSE as its licence")
    return findings


def listing(versions):
    """Source packages and their versions, as one reads them."""
    return ", ".join(f"{source} {version}" for source, version in sorted(versions.items())) \
        or "none"


def built_using(fields, field="Static-Built-Using"):
    """The source packages and versions that a field of a .deb names."""
    return dict(re.findall(r"(\S+) \(= ([^)]+)\)", fields.get(field, "")))


@check("built-using")
def check_built_using(context, started):
    """Built-Using names glibc alone, whose licence asks for its source;
    Static-Built-Using every source linked in, glibc too, sorted, so
    that a security update of any of them calls for a rebuild."""
    findings = []
    for target, names in context.linux():
        if not context.readable(names.deb):
            continue
        deb = names.deb
        fields = context.deb_fields(deb)
        static = fields.get("Static-Built-Using", "")
        if not re.fullmatch(r"gcc-[0-9]+ \(= [^)]+\), glibc \(= [^)]+\)", static):
            findings.append(Finding(deb, "built-using", "its Static-Built-Using does not name the "
                                    f"GCC and the glibc it holds, sorted: {static!r}"))
        inside = {source: part.version
                  for source, part in components_of(context.notices(deb) or "").items()}
        for field, wanted in (("Static-Built-Using", inside),
                              ("Built-Using", {"glibc": inside.get("glibc")})):
            if built_using(fields, field) != wanted:
                findings.append(Finding(deb, "built-using", f"its {field} names "
                                        f"{listing(built_using(fields, field))}, its notices "
                                        f"{listing(wanted)}"))
    return findings


@check("notices")
def check_notices(context, started):
    findings = []
    lgpl = LGPL.read_text(encoding="utf-8")
    for name in archives(context):
        if not context.readable(name):
            continue
        notices = context.notices(name)
        windows = name.endswith(".zip")
        component = "MinGW-w64 runtime" if windows else "GNU C Library"
        if notices is None:
            findings.append(Finding(name, "notices", "holds no third-party notices"))
            continue
        at = notices.find(f"\n{component}\n")
        if at < 0 or "/copyright\n" not in notices[at:]:
            findings.append(Finding(name, "notices", f"its third-party notices do not give "
                                    f"{component} and its copyright"))
        if not windows and lgpl not in notices:
            findings.append(Finding(name, "notices", f"its third-party notices do not hold the "
                                    f"text of {LGPL}"))
    return findings


def bill_components(context):
    """The libraries that the bill says each artefact depends on, by source
    package; None where there is no bill to read."""
    if not context.has(context.bill()):
        return None
    try:
        _, files, code, depends, _ = read_bill(
            context.path(context.bill()).read_text(encoding="utf-8"))
        return {name: {library["name"]: library.get("version")
                       for library in held_by(files, code, depends, name)}
                for name in files}
    except (ValueError, KeyError, TypeError, AttributeError):
        return None


def upstream(version):
    """Upstream's version: Debian's, less its revision."""
    return version.rsplit("-", 1)[0]


@check("components-agree")
def check_components_agree(context, started):
    """Every view of a target's artefacts names the same components with the
    same versions as the notices of its tarball (of the zip for Windows)."""
    findings = []
    in_bill = bill_components(context)
    for target, names in context.artefacts().items():
        first = names.zip or names.tarball
        if not context.readable(first):
            continue
        parts = components_of(context.notices(first) or "")
        wanted = {source: part.version for source, part in parts.items()}
        views = []
        for name in present(context, names.names()):
            if not context.readable(name):
                continue
            if name != first:
                views.append((name, "its notices",
                              {source: part.version for source, part in
                               components_of(context.notices(name) or "").items()}))
            if name.endswith(".deb"):
                views.append((name, "its Static-Built-Using",
                              built_using(context.deb_fields(name))))
            if in_bill is not None and name in in_bill:
                views.append((context.bill(), f"its entry of {name}", in_bill[name]))
        for artefact, view, named in views:
            if named != wanted:
                findings.append(Finding(artefact, "components-agree", f"{view} name "
                                        f"{listing(named)}, the notices of {first} "
                                        f"{listing(wanted)}"))
        if names.rpm and context.readable(names.rpm):
            findings += bundled_agree(context, names.rpm, parts, first)
    return findings


def bundled_agree(context, rpm, parts, first):
    """An RPM's bundled() names each component, by its source package or a
    library its name gives in brackets, at its upstream version."""
    findings = []
    named = set()
    for library, version in bundled(context, rpm).items():
        owners = [part for part in parts.values() if library == part.source
                  or library in re.findall(r"[^\s(),]+", part.name.partition("(")[2])]
        if not owners:
            findings.append(Finding(rpm, "components-agree", f"bundles {library}, which the "
                                    f"notices of {first} do not name"))
        elif upstream(owners[0].version) != version:
            findings.append(Finding(rpm, "components-agree", f"bundles {library} {version}, the "
                                    f"notices of {first} {owners[0].version}"))
        named.update(part.source for part in owners)
    findings += [Finding(rpm, "components-agree", f"bundles nothing of {source}, which the "
                         f"notices of {first} name")
                 for source in sorted(set(parts) - named)]
    return findings
