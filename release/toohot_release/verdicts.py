"""release/verify's report as data (--report FILE): what it found, for a
program to read in place of its sentences.

usage: verify-report FILE FACT
  FILE  a report that release/verify --report wrote
  FACT  status       the exit status
        signature    good, bad, or none (no --key)
        identical    each file that the rebuild made bit for bit, a line each
        differs      each file that differs, from SHA256SUMS or in the rebuild
        not-compared each file that was not compared, with why
        not-had      each recorded package whose version could not be had,
                     as PACKAGE VERSION
        reason       why nothing was verified, where status is 4
        rebuild      how the rebuild came: made; made and kept (--reuse);
                     made, not kept (the archive moved while its root was
                     made); or taken (a kept one of the same inputs)
        rebuild-differs
                     where it was made with --reuse: each input in which
                     the nearest kept rebuild differs (none kept: nothing)

Prints the fact, a line each; status 0, or 2 for bad usage or a FILE that
is not such a report.
"""

import json
import sys
from pathlib import Path

from .errors import ReleaseError

# The report's form: a version of its own, so that a reader can tell.
FORM = 1
FACTS = ("status", "signature", "identical", "differs", "not-compared", "not-had", "reason",
         "rebuild", "rebuild-differs")


class Report:
    """What release/verify found, as its report gives it."""

    def __init__(self):
        self.signature = "none"
        self.release = None
        # Each file's verdict (identical, differs) and what it was compared
        # with (SHA256SUMS, the rebuild); and the files not compared, with
        # why.
        self.files = {}
        self.skipped = []
        self.not_had = []
        self.reason = None
        # How the rebuild came (made, made and kept, made and not kept,
        # taken), and the inputs in which the nearest kept one differs.
        self.rebuild = None
        self.rebuild_differs = None

    def file(self, name, verdict, against="the rebuild"):
        self.files[name] = (verdict, against)

    def document(self, status):
        return {"form": FORM, "status": status, "release": self.release,
                "signature": self.signature,
                "files": [{"name": name, "verdict": verdict, "against": against}
                          for name, (verdict, against) in sorted(self.files.items())]
                + [{"name": name, "verdict": "not compared", "why": why}
                   for name, why in self.skipped],
                "not_had": [{"package": package, "recorded": version, "held": held}
                            for package, version, held in self.not_had],
                "reason": self.reason,
                "rebuild": {"how": self.rebuild, "differs": self.rebuild_differs}}

    def write(self, path, status):
        """Writes the report of status to path, whole or not at all."""
        path = Path(path)
        partial = path.with_name(path.name + ".partial")
        partial.write_text(json.dumps(self.document(status), indent=2, ensure_ascii=False)
                           + "\n", encoding="utf-8")
        partial.replace(path)


def read(path):
    """A report as release/verify wrote it; ReleaseError where it is not."""
    try:
        document = json.loads(Path(path).read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as error:
        raise ReleaseError(f"verify-report: {path} is no report: {error}") from None
    if not isinstance(document, dict) or document.get("form") != FORM:
        raise ReleaseError(f"verify-report: {path} is no report of form {FORM}")
    return document


def fact(document, name):
    """The lines of one fact of a report."""
    files = document.get("files", [])
    if name == "status":
        return [str(document.get("status"))]
    if name in ("signature", "reason"):
        return [str(document.get(name) or "")]
    if name == "rebuild":
        return [str((document.get("rebuild") or {}).get("how") or "")]
    if name == "rebuild-differs":
        return list((document.get("rebuild") or {}).get("differs") or [])
    if name == "not-had":
        return [f"{entry['package']} {entry['recorded']}" for entry in document.get("not_had", [])]
    verdict = name.replace("-", " ")
    return [f"{entry['name']} ({entry['why']})" if verdict == "not compared" else entry["name"]
            for entry in files if entry.get("verdict") == verdict]


def main(argv):
    if argv in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    if len(argv) != 2 or argv[1] not in FACTS or argv[0].startswith("-"):
        print(__doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    try:
        document = read(argv[0])
    except ReleaseError as error:
        print(error, file=sys.stderr)
        return 2
    for line in fact(document, argv[1]):
        print(line)
    return 0
