"""The checks of the source tarball, built as packagers build it: with the
lines that BUILDING.md gives them, and with rpmbuild -ta."""

import shutil
import subprocess
import tarfile

from .. import project
from ..findings import Finding
from .base import SPEC, check, from_tar, odd_entries, rpmlint


@check("source-owners")
def check_source_owners(context, started):
    """The source tarball's entries are root's, with modes 644 and 755."""
    name = context.source_tarball()
    if not context.has(name):
        return []
    try:
        with open(context.path(name), "rb") as file:
            odd = odd_entries(from_tar(file).entries)
    except (OSError, tarfile.TarError) as error:
        return [Finding(name, "source-owners", f"cannot be read: {error}")]
    if odd:
        return [Finding(name, "source-owners", "entries not root's with modes 644 or 755: "
                        + ", ".join(odd))]
    return []


def unpacked_source(context, folder):
    """The source tarball unpacked into a folder of the scratch folder; None
    where it cannot be."""
    folder = context.scratch / folder
    folder.mkdir()
    if subprocess.run(["tar", "-xzf", context.path(context.source_tarball()), "-C", folder],
                      env=context.env).returncode:
        return None
    return folder / project.top_folder(context.source_tarball())


def packager_script():
    """The packager's lines of BUILDING.md as they stand there, with
    warnings made errors after the CXXFLAGS line, then hardening-check."""
    lines = []
    for line in project.PACKAGER_LINES[1]:
        lines.append(project.doc_command(project.PACKAGER_LINES[0], line))
        if line.startswith("export CXXFLAGS="):
            lines.append('CXXFLAGS="$CXXFLAGS -Werror"')
    # PIE, stack protector, read-only relocations and immediate binding
    # must say yes. Fortify may say "unknown": toohot calls no function that
    # it protects. Control-flow protection is not among Debian 12's
    # hardening flags.
    lines.append("hardening-check --nocfprotection staging/usr/bin/toohot")
    return "\n".join(lines) + "\n"


def tail(log):
    """The end of a build's log, where it says why it failed."""
    return "\n".join(log.splitlines()[-20:])


def start_packager_build(context):
    if not context.has(context.source_tarball()):
        return None
    folder = unpacked_source(context, "packager")
    if folder is None:
        return None
    log = open(context.scratch / "packager.log", "wb")
    with log:
        return subprocess.Popen(["sh", "-e", "-c", packager_script()], cwd=folder,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                env=context.env)


@check("packager-build", start=start_packager_build)
def check_packager_build(context, started):
    """The packager's build of BUILDING.md passes, with its hardening."""
    name = context.source_tarball()
    if not context.has(name):
        return []
    if started is None:
        return [Finding(name, "packager-build", "cannot be unpacked")]
    if started.wait():
        log = (context.scratch / "packager.log").read_text(encoding="utf-8", errors="replace")
        return [Finding(name, "packager-build", "the packager's build of BUILDING.md fails, or "
                        f"hardening-check does:\n{tail(log)}")]
    return []


def start_rpmbuild(context):
    if not context.has(context.source_tarball()):
        return None
    log = open(context.scratch / "rpmbuild.log", "wb")
    # rpmbuild writes the tarball's path into the shell scripts it runs: a
    # copy in the scratch folder has a plain one.
    shutil.copyfile(context.path(context.source_tarball()),
                    context.scratch / context.source_tarball())
    # --nodeps: this machine's rpm database does not know Debian's packages,
    # so the BuildRequires of toohot.spec cannot be checked here.
    with log:
        return subprocess.Popen(["rpmbuild", "-ta", "--nodeps", "--define",
                                 f"_topdir {context.scratch / 'rpmbuild'}",
                                 context.source_tarball()],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                cwd=context.scratch, env=context.env)


@check("rpmbuild", start=start_rpmbuild)
def check_rpmbuild(context, started):
    """rpmbuild -ta builds the source tarball, and rpmlint passes what it makes."""
    name = context.source_tarball()
    if started is None:
        return []
    if started.wait():
        log = (context.scratch / "rpmbuild.log").read_text(encoding="utf-8", errors="replace")
        return [Finding(name, "rpmbuild", f"rpmbuild -ta fails:\n{tail(log)}")]
    made = sorted(str(path) for path in (context.scratch / "rpmbuild").glob("*RPMS/**/*.rpm"))
    status, out = context.tool([*rpmlint(), str(project.TOP / SPEC), *made])
    if status:
        return [Finding(name, "rpmbuild", f"rpmlint on what rpmbuild -ta makes: {out}")]
    return []
