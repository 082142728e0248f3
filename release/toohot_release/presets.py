"""CMakePresets.json: the presets that are kept by hand, read from the file
itself, then a configure, a build and a test preset linux-TARGET for each
row of cmake/linux-targets.table, in its order, written from the table.

usage: presets            writes CMakePresets.json
       presets --check    fails, showing the difference, unless
                          CMakePresets.json is what presets would write

A preset whose name starts with linux- is the table's: presets replaces
every such preset, and one kept by hand takes another name (as the hidden
linux preset, which the generated configure presets inherit).
"""

import difflib
import json
import sys

from . import project
from .errors import ReleaseError

FILE = "CMakePresets.json"
PREFIX = "linux-"
KINDS = ("configurePresets", "buildPresets", "testPresets")
# A value goes on one line where it fits in this many columns, with its
# indentation, its key and its comma; otherwise one member a line.
WIDTH = 120


def target_presets(name):
    """The configure, build and test presets of the target name, by kind."""
    preset = f"{PREFIX}{name}"
    return {
        "configurePresets": {"name": preset, "inherits": "linux",
                             "cacheVariables": {"TOOHOT_TARGET": name}},
        "buildPresets": {"name": preset, "inherits": "release", "configurePreset": preset},
        "testPresets": {"name": preset, "inherits": "release", "configurePreset": preset},
    }


def generated(text, targets):
    """The presets of the text, less those of the table, then the table's."""
    try:
        presets = json.loads(text)
        for kind in KINDS:
            presets[kind] = [preset for preset in presets[kind]
                             if not preset["name"].startswith(PREFIX)]
    except (ValueError, KeyError, TypeError) as error:
        raise ReleaseError(f"{FILE} is not a presets file with {', '.join(KINDS)}: "
                           f"{error!r}") from error
    for name in targets:
        for kind, preset in target_presets(name).items():
            presets[kind].append(preset)
    return presets


def layout(value, indent=0, key=""):
    """The JSON of value, at indent columns, its first line after key (the
    indentation and the member's name)."""
    flat = json.dumps(value, ensure_ascii=False)
    if not isinstance(value, (dict, list)) or len(f"{key}{flat},") <= WIDTH:
        return key + flat
    pad = " " * (indent + 2)
    if isinstance(value, dict):
        members = [layout(item, indent + 2, f"{pad}{json.dumps(name)}: ")
                   for name, item in value.items()]
    else:
        members = [layout(item, indent + 2, pad) for item in value]
    brackets = "{}" if isinstance(value, dict) else "[]"
    return f"{key}{brackets[0]}\n" + ",\n".join(members) + f"\n{' ' * indent}{brackets[1]}"


def expected(text):
    """What CMakePresets.json must hold, given what it holds."""
    return layout(generated(text, project.linux_targets())) + "\n"


def main(argv):
    if argv in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    if argv not in ([], ["--check"]):
        print(__doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    path = project.TOP / FILE
    text = path.read_text(encoding="utf-8")
    wanted = expected(text)
    if not argv:
        if wanted != text:
            path.write_text(wanted, encoding="utf-8")
        return 0
    if wanted == text:
        return 0
    print(f"{FILE} is not what {project.TABLE.relative_to(project.TOP)} gives; "
          "PYTHONPATH=release python3 -B -m toohot_release presets writes it:", file=sys.stderr)
    sys.stderr.writelines(difflib.unified_diff(
        text.splitlines(keepends=True), wanted.splitlines(keepends=True),
        f"{FILE} (as it is)", f"{FILE} (as the table gives it)"))
    return 1
