"""The docs against the facts they repeat, and the commands they give.

usage: docs                   checks BUILDING.md's platforms table against
                              cmake/linux-targets.table, and CONTRIBUTING.md's
                              table of the release's files against
                              package-contents.table and its list of the
                              checks of release/check against their
                              descriptions
       command test           prints the README's test command
       command preset NAME    prints BUILDING.md's preset command for NAME
       command version        prints the version of project()
       command native         prints the target of this machine's processor
       command cross          prints the first target cross-built here
       command artefacts NAME prints the artefacts of target NAME, one a line
       command glibc DEB      prints the glibc that the .deb DEB holds
                              (Built-Using), as stale reads it
       command contents KIND  prints what a package of KIND (tarball, deb,
                              rpm or zip) holds, one path a line
"""

import os
import re
import sys
from pathlib import Path

from . import project, stale
from .check import base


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


# The rows of CONTRIBUTING.md's table of the release's files that say what
# a package holds, by the kind of package of package-contents.table.
CONTENTS_ROWS = {"tarball": "toohot-VERSION-Linux-PROCESSOR.tar.gz",
                 "deb": "toohot_VERSION_ARCH.deb", "rpm": "toohot-VERSION-1.ARCH.rpm",
                 "zip": "toohot-VERSION-win64.zip"}


def contents_findings(text, contents):
    """What CONTRIBUTING.md's table of files says that a package holds
    otherwise than contents, the paths of each kind of package."""
    rows = {}
    for line in text.splitlines():
        cells = line.split(" | ")
        if line.startswith("| `toohot") and len(cells) == 2:
            rows[cells[0].strip("| `")] = re.findall(r"`([^`]+)`", cells[1])
    wrong = []
    for kind, name in CONTENTS_ROWS.items():
        if name not in rows:
            wrong.append(f"CONTRIBUTING.md's table of files has no row for {name}")
            continue
        # The RPM's row names the table of targets too.
        listed = [item for item in rows[name] if kind != "rpm" or item.startswith("/")]
        if sorted(listed) != sorted(contents[kind]):
            wrong.append(f"CONTRIBUTING.md's row for {name} lists {sorted(listed)}, "
                         f"{project.CONTENTS.name} {sorted(contents[kind])}")
    return wrong


def check_items(text):
    """The items of CONTRIBUTING.md's list of the checks of release/check,
    each an id and its text as one line, in their order."""
    section = text.partition("\n## Checking a release: release/check\n")[2].partition("\n## ")[0]
    items, current = [], None
    for line in section.splitlines():
        item = re.match(r"^- `([^`]+)`: (.*)$", line)
        if item:
            current = [item.group(1), item.group(2)]
            items.append(current)
        elif current and line.startswith("  "):
            current[1] += " " + line.strip()
        else:
            current = None
    return items


def plain(text):
    """Text as one reads it: without code marks, its blanks single, its
    first letter small (an item goes on from a sentence of its own)."""
    text = " ".join(text.replace("`", "").split())
    return text[:1].lower() + text[1:]


def begins_with(item, description):
    """Whether the item begins with the description, whose full stop may be
    a colon, a semicolon, a comma or brackets where the item goes on."""
    item, description = plain(item), plain(description).removesuffix(".")
    rest = item[len(description):]
    return item.startswith(description) and (rest[:1] in ("", ".", ":", ";", ",")
                                              or rest.startswith(" ("))


def check_findings(text, checks):
    """What CONTRIBUTING.md's list of the checks says otherwise than the
    checks, by id in the order they run: each an item of its own, which
    begins with the check's description."""
    items = check_items(text)
    listed = [id for id, _ in items]
    wrong = [f"CONTRIBUTING.md's list of the checks lacks {id}"
             for id in checks if id not in listed]
    wrong += [f"CONTRIBUTING.md's list of the checks names {id}, which release/check does not have"
              for id in listed if id not in checks]
    if not wrong and listed != list(checks):
        wrong.append("CONTRIBUTING.md's list of the checks is not in the order they run: "
                     + ", ".join(listed))
    for id, item in items:
        if id not in checks:
            continue
        doc = (checks[id].run.__doc__ or "").strip().split("\n\n")[0]
        if not checks[id].description or "\n" in doc:
            wrong.append(f"the check {id} has no description of one line (its docstring's first)")
        elif not begins_with(item, checks[id].description):
            wrong.append(f"CONTRIBUTING.md's item of {id} does not begin with its description: "
                         f"{checks[id].description}")
    return wrong


def main(argv):
    if argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    text = (project.TOP / "BUILDING.md").read_text(encoding="utf-8")
    wrong = platform_findings(text, project.linux_targets(), os.uname().machine)
    text = (project.TOP / "CONTRIBUTING.md").read_text(encoding="utf-8")
    wrong += contents_findings(text, project.package_contents())
    wrong += check_findings(text, base.CHECKS)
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
    elif len(argv) == 2 and argv[0] == "contents" and argv[1] in project.PACKAGE_KINDS:
        print("\n".join(project.package_contents()[argv[1]]))
    elif len(argv) == 2 and argv[0] == "glibc" and not argv[1].startswith("-"):
        print(stale.held(Path(argv[1]))[1] or "")
    else:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    return 0
