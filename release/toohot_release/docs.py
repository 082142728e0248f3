"""The docs against the facts they repeat, and the commands they give.

usage: docs                   checks BUILDING.md's platforms table against
                              cmake/linux-targets.table
       command test           prints the README's test command
       command preset NAME    prints BUILDING.md's preset command for NAME
       command version        prints the version of project()
       command native         prints the target of this machine's processor
       command cross          prints the first target cross-built here
       command artefacts NAME prints the artefacts of target NAME, one a line
       command glibc DEB      prints the glibc that the .deb DEB holds
                              (Built-Using), as stale reads it
"""

import os
import sys
from pathlib import Path

from . import project, stale


# What the platforms table says of each kind of glibc of the table of targets.
GLIBC_WORDS = {
    "archive": "| the newest Debian 12 serves |",
    "cross": "| the cross compiler's, which gets no security updates |",
}


def platform_rows(text):
    """The Linux rows of BUILDING.md's platforms table."""
    return [line for line in text.splitlines()
            if line.startswith("| ") and " | `Linux-" in line and ".tar.gz`" in line]


def platform_findings(text, targets, machine):
    """What the platforms table says otherwise than the table of targets."""
    rows = platform_rows(text)
    wrong = []
    if len(rows) != len(targets):
        wrong.append(f"BUILDING.md's platforms table has {len(rows)} Linux rows, and "
                     f"cmake/linux-targets.table {len(targets)} targets")
    for target in targets.values():
        start = f"| `Linux-{target.processor}.tar.gz`, `{target.debian}.deb`"
        row = next((row for row in rows if start in row), None)
        if row is None:
            wrong.append(f"BUILDING.md has no platforms row for {target.name}")
            continue
        words = [f"`{target.rpm}.rpm`"] if target.rpm else []
        words.append(GLIBC_WORDS[target.glibc])
        if target.processor != machine:
            words += [f"| g++-{target.triplet.replace('_', '-')} |", f"| qemu-{target.qemu} |"]
        wrong += [f"BUILDING.md's row for {target.name} lacks {word}: {row}"
                  for word in words if word not in row]
        if not target.rpm and ".rpm" in row:
            wrong.append(f"BUILDING.md's row for {target.name} names an RPM: {row}")
    return wrong


def main(argv):
    if argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    text = (project.TOP / "BUILDING.md").read_text(encoding="utf-8")
    wrong = platform_findings(text, project.linux_targets(), os.uname().machine)
    for line in wrong:
        print(line, file=sys.stderr)
    return 1 if wrong else 0


def command_main(argv):
    if argv == ["test"]:
        print(project.doc_command(*project.TEST_COMMAND))
    elif argv == ["version"]:
        print(project.identity())
    elif len(argv) == 2 and argv[0] == "preset":
        print(project.preset_command(argv[1]))
    elif argv == ["native"]:
        print(project.native_target().name)
    elif argv == ["cross"]:
        print(project.cross_target().name)
    elif len(argv) == 2 and argv[0] == "artefacts" and argv[1] in project.target_names():
        print("\n".join(project.artefacts(argv[1]).names()))
    elif len(argv) == 2 and argv[0] == "glibc" and not argv[1].startswith("-"):
        print(stale.held(Path(argv[1]))[1] or "")
    else:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    return 0
