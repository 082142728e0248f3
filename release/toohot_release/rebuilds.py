"""The rebuilds that release/verify keeps in a folder of its user's
(--reuse DIR), so that a second verify whose rebuild would be made of
exactly the same inputs takes its result from there, without a root and
a rebuild of its own.

A rebuild is kept under the SHA-256 of everything that decides it: the
trusted source tarball's SHA-256; the targets it rebuilds; the tooling
that verify copies into the root, each file's path and bytes; what
mmdebstrap is given (the packages it installs, the pins of the recorded
versions, the machine's sources of the archive and its apt options) and
mmdebstrap's version and mode; the SHA-256 of each of the archive's
signed indexes (InRelease) that apt checked; and the C libraries and
pieces of glibc's source fetched for the rebuild, each file's path and
bytes. Of the pins, only those that change what apt takes are given to
mmdebstrap at all (verify.changing_pins): apt cannot take a version that
no index lists, and takes its candidate without a pin.

A result is kept only where the root's own apt read the very indexes of
the key (the archive did not move while the root was made) and the
rebuild succeeded; it holds the versions that the root held, which the
verify that takes it compares with its own build record. The folder is
trusted as the checkout is: whoever may write it decides what verify
compares the download with.
"""

import hashlib
import json
import os
import shutil
from pathlib import Path

from . import hashes

# The files of a kept rebuild, as the customize hook leaves them.
KEPT = ("installed.txt", "indexes.json", "not-regular.json", "rebuild.status", "rebuild.log")
# What it was made of, beside them.
INPUTS = "inputs.json"


def indexes(lists):
    """The SHA-256 of each signed index (InRelease) in apt's folder of
    lists, by its name there."""
    return {path.name: hashes.of_file(path) for path in sorted(Path(lists).glob("*InRelease"))}


def tree(folder):
    """Each file's path in folder and its SHA-256, in order."""
    folder = Path(folder)
    return [(str(path.relative_to(folder)), hashes.of_file(path))
            for path in sorted(folder.rglob("*")) if path.is_file()]


def key(inputs):
    """The key of a rebuild whose inputs (a dict of what decides it, as
    verify gives them) are these."""
    return hashlib.sha256(json.dumps(inputs, sort_keys=True).encode()).hexdigest()


def nearest(folder, inputs):
    """The inputs in which the kept rebuild nearest to inputs differs from
    them, by name, sorted (say, only the archive's indexes, where it moved
    since that was kept); None where folder keeps none."""
    wanted, best = json.loads(json.dumps(inputs)), None
    for path in sorted(Path(folder).glob(f"*/{INPUTS}")):
        kept = json.loads(path.read_text(encoding="utf-8")) or {}
        differ = sorted(name for name in wanted.keys() | kept.keys()
                        if wanted.get(name) != kept.get(name))
        if best is None or len(differ) < len(best):
            best = differ
    return best


def find(folder, name):
    """The kept rebuild of the key name in folder, or None."""
    kept = Path(folder) / name
    return kept if all((kept / part).is_file() for part in KEPT) and \
        (kept / "rebuilt").is_dir() else None


def keep(folder, name, out, inputs=None):
    """Keeps the hook's findings out (a successful rebuild) in folder
    under name, with the inputs it was made of: written aside and then
    renamed, so that a kept rebuild is whole or not there."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    if find(folder, name):
        return
    aside = folder / f".{name}.{os.getpid()}"
    shutil.copytree(out, aside)
    (aside / INPUTS).write_text(json.dumps(inputs, sort_keys=True), encoding="utf-8")
    try:
        os.rename(aside, folder / name)
    except OSError:
        # Another verify kept the same rebuild first.
        shutil.rmtree(aside)


def take(kept, out):
    """Copies the kept rebuild into out, where the hook's findings go."""
    shutil.copytree(kept, out)
