"""A release that is not what its source makes, for the proof that
release/verify tells the two apart.

usage: tamper DIST OUT
       tamper --unserved PACKAGE DIST OUT

OUT becomes a copy of the release in DIST whose toohot for this machine
answers "It's too hot!" at the threshold too: built from the release's own
source with >= in place of >, linked with the C library its build record
names, and packed as the release packs it, in the tarball, the Debian
package and the RPM alike. SHA256SUMS and the build record's checksums are
made to match, as a careful forger would make them, so that nothing but a
rebuild from the source shows it. With --unserved, OUT is a copy of DIST
whose build record names a version of PACKAGE that no archive serves, and
nothing else is changed but the checksums.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from . import deb822, hashes, make, project
from .errors import ReleaseError

USAGE = "usage: tamper [--unserved PACKAGE] DIST OUT"
COMPARISON = "reading > threshold"
ALGORITHMS = {"Checksums-Md5": "md5", "Checksums-Sha256": "sha256"}
# A version no archive has: apt sorts ~ before anything.
NEVER = "~unserved"


def main(argv):
    unserved = None
    if argv[:1] == ["--unserved"] and len(argv) == 4:
        unserved, argv = argv[1], argv[2:]
    if len(argv) != 2 or any(argument.startswith("-") for argument in argv):
        print(USAGE, file=sys.stderr)
        return 2
    dist, out = Path(argv[0]).resolve(), Path(argv[1]).resolve()
    records = sorted(dist.glob("toohot_*.buildinfo"))
    if len(records) != 1 or out.exists():
        print(f"{USAGE}\n  DIST holds a release and its build record; OUT does not exist yet",
              file=sys.stderr)
        return 2
    shutil.copytree(dist, out)
    record = out / records[0].name
    release = deb822.fields(record.read_text(encoding="utf-8"))["Version"]
    native = project.native_target().name
    swapped = [] if unserved else project.artefacts(native, release).names()
    if swapped:
        swap(dist, records[0], out, release, native)
    lines, field = [], None
    for line in record.read_text(encoding="utf-8").splitlines():
        if not line.startswith(" "):
            field = line.partition(":")[0]
        cells = line.split()
        if field in ALGORITHMS and len(cells) == 3 and cells[2] in swapped:
            path = out / cells[2]
            line = f" {hashes.of_file(path, ALGORITHMS[field])} {path.stat().st_size} {cells[2]}"
        lines.append(line)
    text = "".join(line + "\n" for line in lines)
    if unserved:
        text, count = re.subn(rf"^( {re.escape(unserved)}:\S+ \(= )([^)]+)\)",
                              rf"\g<1>\g<2>{NEVER})", text, count=1, flags=re.M)
        if not count:
            raise ReleaseError(f"tamper: the build record names no {unserved}")
    record.write_text(text, encoding="utf-8")
    make.write_sums(out)
    print(f"tamper: {out} holds a build record that names {unserved} at a version no archive "
          "serves" if unserved else f"tamper: {out} holds {', '.join(swapped)} built with >= "
          "for >")
    return 0


def swap(dist, record, out, release, native):
    """Builds and packs the target native from the release's source with
    >= for >, into out."""
    with tempfile.TemporaryDirectory() as scratch:
        subprocess.run(["tar", "-xzf", str(dist / project.source_tarball(release)), "-C", scratch],
                       check=True)
        top = Path(scratch) / project.top_folder(project.source_tarball(release))
        source = top / "src" / "toohot.cpp"
        text = source.read_text(encoding="utf-8")
        if text.count(COMPARISON) != 1:
            raise ReleaseError(f"tamper: {source.name} does not hold {COMPARISON} once")
        source.write_text(text.replace(COMPARISON, COMPARISON.replace(">", ">="), 1),
                          encoding="utf-8")
        subprocess.run([*project.PYTHON, "-m", "toohot_release", "run", "--no-tests",
                        "--only", native, "--buildinfo", str(record)], cwd=top, check=True,
                       env={**os.environ, "PYTHONPATH": str(top / "release")},
                       stdout=subprocess.DEVNULL)
        for name in project.artefacts(native, release).names():
            shutil.copyfile(top / "dist" / name, out / name)
