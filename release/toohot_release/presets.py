"""CMakePresets.json: the presets that are kept by hand, read from the file
itself, then a configure, a build and a test preset for each row of
cmake/linux-targets.table (linux-TARGET) and of cmake/windows-targets.table
(TARGET), in their order, written from the tables.

usage: presets            writes CMakePresets.json
       presets --check    fails, showing the difference, unless
                          CMakePresets.json is what presets would write

A preset whose name starts with linux-, or is a target of the Windows
table, is the tables': presets replaces every such preset, and one kept by
hand takes another name (as the hidden linux and base presets, which the
generated configure presets inherit).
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


def configure_preset(target):
    """A Linux target's inherits the linux preset, whose toolchain file
    reads the row that TOOHOT_TARGET names; another has a toolchain file of
    its own."""
    if target.system == "Linux":
        return {"name": target.preset, "inherits": "linux",
                "cacheVariables": {"TOOHOT_TARGET": target.name}}
    return {"name": target.preset, "inherits": "base", "displayName": target.display,
            "toolchainFile": f"${{sourceDir}}/cmake/{target.toolchain}"}


def target_presets(target):
    """The configure, build and test presets of the target, by kind."""
    preset = target.preset
    return {
        "configurePresets": configure_preset(target),
        "buildPresets": {"name": preset, "inherits": "release", "configurePreset": preset},
        "testPresets": {"name": preset, "inherits": "release", "configurePreset": preset},
    }


def generated(text, targets):
    """The presets of the text, less those of the tables, then the tables'."""
    names = {target.preset for target in targets}
    try:
        presets = json.loads(text)
        for kind in KINDS:
            presets[kind] = [preset for preset in presets[kind]
                             if not preset["name"].startswith(PREFIX)
                             and preset["name"] not in names]
    except (ValueError, KeyError, TypeError) as error:
        raise ReleaseError(f"{FILE} is not a presets file with {', '.join(KINDS)}: "
                           f"{error!r}") from error
    for target in targets:
        for kind, preset in target_presets(target).items():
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
    return layout(generated(text, project.targets().values())) + "\n"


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
    tables = " and ".join(str(table.relative_to(project.TOP))
                          for table in (project.TABLE, project.WINDOWS_TABLE))
    print(f"{FILE} is not what {tables} give; "
          "PYTHONPATH=release python3 -B -m toohot_release presets writes it:", file=sys.stderr)
    sys.stderr.writelines(difflib.unified_diff(
        text.splitlines(keepends=True), wanted.splitlines(keepends=True),
        f"{FILE} (as it is)", f"{FILE} (as the tables give it)"))
    return 1
