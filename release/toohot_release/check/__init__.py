"""Checks the artefacts of a release as their users and the distributions
would, with each ecosystem's own tools, and names every artefact that is
wrong, the check that finds it and what is wrong with it. release/run runs
it on what it makes; CI runs nothing else on the artefacts.

usage: release/check DIST [TARGET...] [--authenticode-ca FILE]
       release/check --repository REPO KEY [DIST]
  TARGET  windows, or a target of cmake/linux-targets.table: only these
          targets' artefacts are expected and checked, and a release may
          hold others beside them; without any, the release must hold every
          target's artefacts and nothing else
  --authenticode-ca
          the CA that the signature of a signed toohot.exe must chain to,
          where it is not one that the system trusts
  --repository  checks the signed repositories in REPO instead
                (release/check --repository --help tells more)

Each check has an id that stays (CHECKS, in the order they run); a finding
is printed as ARTEFACT: [ID] what is wrong. Exit status 0 is a release
without findings, 1 one with findings, 2 bad usage.
"""

import sys
import tempfile
import traceback
from pathlib import Path

from .. import authenticode, debian, project
from ..errors import ReleaseError
from ..findings import Finding
from .base import CHECKS, Context
# Each adds its checks.
from . import (presence, entries, binaries, boundary, fields, components,  # noqa: F401
               tools, bill, libc, record, source, windows)
from . import buildrecord, documents, elf, exe, modes, statements, tree  # noqa: F401


def usage():
    print(__doc__.split("\n\n")[1].strip(), file=sys.stderr)
    print(f"  TARGET: {' '.join(project.target_names())}", file=sys.stderr)
    return 2


def run(dist, targets=(), only=None, apt=None, ca=None):
    """The findings of the checks (those whose ids are in only, where it is
    given) on the release in dist, sorted; apt, an apt.Apt, asks the
    archive where the caller has one."""
    unknown = set(only or ()) - set(CHECKS)
    if unknown:
        raise ValueError(f"no check is named {', '.join(sorted(unknown))}")
    chosen = [item for item in CHECKS.values() if only is None or item.id in only]
    findings = []
    with tempfile.TemporaryDirectory(prefix="toohot-check-") as scratch:
        context = Context(dist, targets, scratch, apt, ca)
        started = {}
        try:
            for item in chosen:
                if item.start is not None:
                    try:
                        started[item.id] = item.start(context)
                    except ReleaseError:  # stops the check, as it stops any command
                        raise
                    except Exception as error:  # reported by the check, which then cannot run
                        started[item.id] = error
            for item in chosen:
                try:
                    if isinstance(started.get(item.id), Exception):
                        raise started[item.id]
                    findings += item.run(context, started.get(item.id))
                except ReleaseError:
                    raise
                except Exception as error:  # a check that cannot finish is a finding too
                    findings.append(Finding(context.dist.name, item.id, "the check could not "
                                            f"finish: {error!r}\n{traceback.format_exc()}"))
        finally:
            for process in started.values():
                if hasattr(process, "poll") and process.poll() is None:
                    process.kill()
                    process.wait()
    return sorted(set(findings))


def report(dist, findings):
    """Prints the findings, one a line, or that there are none; the exit
    status."""
    for finding in findings:
        # One a line, however many lines a tool's report has.
        print(" | ".join(str(finding).splitlines()))
    if findings:
        print(f"release/check: {dist} is not as it should be: {len(findings)} findings",
              file=sys.stderr)
        return 1
    print(f"release/check: every artefact in {dist} is as it should be")
    return 0


def main(argv, apt=None):
    if argv[:1] == ["--repository"]:
        from . import repository  # checks of their own, on another folder
        return repository.main(argv[1:])
    argv, values, well_formed = authenticode.options(argv, ["--authenticode-ca"])
    if not well_formed or not argv or argv[0].startswith("-"):
        return usage()
    dist, targets = argv[0], argv[1:]
    if any(target not in project.target_names() for target in targets):
        return usage()
    if not Path(dist).is_dir():
        print(f"release/check: {dist} is not a folder", file=sys.stderr)
        return usage()
    return checked(dist, targets, apt, values.get("--authenticode-ca"))


def checked(dist, targets=(), apt=None, ca=None):
    """Checks the release in dist, with what the checks need installed,
    and reports the findings; the exit status."""
    debian.need(debian.needs_of(["check"]))
    debian.need(debian.emulator_needs(targets or project.target_names()))
    if (Path(dist) / project.source_tarball()).is_file():
        debian.need(debian.needs_of(["build"]))
    if (Path(dist) / project.signed_zip()).is_file():
        debian.need(debian.needs_of(["sign"]))
    return report(dist, run(dist, targets, apt=apt, ca=ca))
