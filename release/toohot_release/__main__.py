"""python3 -m toohot_release COMMAND [ARGUMENT...]; COMMAND --help tells more.

  run        makes the release of the checked-out commit in dist/
  verify     rebuilds a downloaded release and compares the bytes
  verify-hook
             the part of verify that runs in mmdebstrap's hooks
  verify-report
             prints one fact of the report that verify --report wrote
  tamper     makes a release that is not what its source makes, for the
             proof that verify tells them apart
  check      checks the artefacts of a release
  repository makes the signed apt and dnf repositories of releases
  try-repository
             tries the repositories as users do, over the loopback
  try-repository-hook
             the part of try-repository that runs in mmdebstrap's hook
  stale      says whether Debian has fixed the glibc of a release since
  rebuild-entry
             adds to CHANGELOG.md the entry of a rebuild, as stale prints it
  sysroot    fetches the C library that a release links with, for a preset
  changelogs writes the packages' changelogs and the release's names from
             CHANGELOG.md, for CMake's configure
  libc       says which GNU C Library a build links with, for CMake's
             configure
  record     records what a static toohot is linked with
  package-fields
             writes the RPM's fields that name the code of others in a
             static toohot, from its record, for cpack
  notices    writes the third-party notices of a record
  bom        writes the bill of materials of a release
  normalize  makes cpack's packages reproducible, and checks what they hold
  need       installs the Debian packages that stages need
  docs       checks the docs against the table of targets
  presets    writes the targets' presets of CMakePresets.json from the
             tables of targets (--check: fails unless the file is so)
  lint       compiles every Python file, to find syntax errors
  throwaway-ca
             makes a CA and a code-signing certificate of its own, for a
             run of CI
  throwaway-key
             makes an OpenPGP key of its own, for a run of CI
  command    prints a command that the docs give, or the version (test,
             preset NAME, version)
"""

import importlib
import sys

from .errors import ReleaseError

COMMANDS = {"run": "make", "verify": "verify", "verify-hook": "verify",
            "verify-report": "verdicts", "tamper": "tamper",
            "check": "check", "changelogs": "debchangelog", "libc": "libc",
            "record": "record", "package-fields": "fields", "sysroot": "sysroot",
            "notices": "notices",
            "bom": "bom", "normalize": "normalize", "need": "debian", "docs": "docs",
            "presets": "presets",
            "command": "docs", "lint": "lint", "throwaway-ca": "authenticode",
            "throwaway-key": "signing", "repository": "repository", "try-repository": "trial",
            "try-repository-hook": "trial", "stale": "stale", "rebuild-entry": "stale"}


def main(argv):
    """The command's exit status. An expected failure (ReleaseError) is its
    message and status 1; anything else escapes, a traceback."""
    if not argv or argv[0] not in COMMANDS:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        module = importlib.import_module(f"toohot_release.{COMMANDS[argv[0]]}")
        if argv[0] == "command":
            return module.command_main(argv[1:])
        if argv[0] in ("verify-hook", "try-repository-hook"):
            return module.hook_main(argv[1:])
        if argv[0] == "rebuild-entry":
            return module.entry_main(argv[1:])
        return module.main(argv[1:])
    except ReleaseError as error:
        print(error, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
