"""The checks of each archive's modes and folders: which file may run, and
no folder that holds nothing."""

from .. import project
from ..artefact import TOP_FOLDERED, ZIPS
from ..findings import Finding
from .base import check

# The paths of toohot in each kind of archive: the one file that runs.
BINARIES = ("bin/toohot", "./usr/bin/toohot", "/usr/bin/toohot", "toohot.exe")


def archives(context):
    return [name for name in context.binaries() if context.readable(name)]


def wrong_modes(entries, zip_file):
    """The files whose permissions are not theirs: 755 for toohot, 644 for
    every other; a zip records a folder with no mode of its own."""
    wrong = []
    for entry in entries:
        if entry.kind != "file" or zip_file and not entry.mode:
            continue
        wanted = 0o755 if entry.path in BINARIES else 0o644
        if entry.mode & 0o7777 != wanted:
            wrong.append(f"{entry.path} ({entry.mode & 0o7777:o}, not {wanted:o})")
    return wrong


@check("modes")
def check_modes(context, started):
    """toohot is 755 and every other file 644, in each archive that records modes."""
    findings = []
    for name in archives(context):
        wrong = wrong_modes(context.archive(name).entries,
                            context.kind(name) in ZIPS)
        if wrong:
            findings.append(Finding(name, "modes", "files with another mode than theirs: "
                                    + ", ".join(wrong)))
    return findings


def empty_folders(entries, top):
    """The folders under which the archive holds nothing; top, the folder
    that everything is in, and the root are not looked at."""
    paths = [entry.path.rstrip("/") for entry in entries]
    return sorted(entry.path for entry in entries if entry.kind == "dir"
                  and entry.path.rstrip("/") not in ("", ".", top)
                  and not any(path.startswith(entry.path.rstrip("/") + "/") for path in paths))


@check("empty-folders")
def check_empty_folders(context, started):
    """No archive holds a folder with nothing in it."""
    findings = []
    for name in archives(context):
        top = project.top_folder(name) if context.kind(name) in TOP_FOLDERED else None
        empty = empty_folders(context.archive(name).entries, top)
        if empty:
            findings.append(Finding(name, "empty-folders", "holds folders with nothing in "
                                    "them: " + ", ".join(empty)))
    return findings
