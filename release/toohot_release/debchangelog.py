"""The changelogs of the packages, and the names of the release, from
CHANGELOG.md: what CMake's configure takes from it.

usage: changelogs --maintainer NAME --out FOLDER

Writes into FOLDER:
- changelog, the Debian changelog of a native package: each entry of
  CHANGELOG.md (project.changelog) an entry, each "- " item below its
  heading a "  * " item and each line that continues one indented by four;
- rpm-changelog, the same entries as an RPM %changelog has them, each
  "* DATE NAME - VERSION-RELEASE" with the items as they are;
- release.cmake, which sets TOOHOT_RELEASE to the release, VERSION or a
  rebuild's VERSION+bN, that names the packages and is the Debian
  package's version, TOOHOT_RPM_RELEASE to its RPM release, and
  TOOHOT_RELEASE_DATE to the date of the version's own entry, which dates
  the manual page.
Each entry is dated at midnight UTC of its heading's day, as RFC 2822
gives it. Like every command that names the release, it refuses a
CHANGELOG.md whose newest entry is not of project()'s VERSION, or a
rebuild that does not say why.
"""

import argparse
import datetime
import email.utils
import os
from pathlib import Path

from . import cmakevalues, project

NAME = "toohot"
VALUES = "release.cmake"


def rfc2822(date):
    """The day date (YYYY-MM-DD) at midnight UTC, as RFC 2822 dates it:
    Sun, 10 Jan 2027 00:00:00 +0000."""
    day = datetime.datetime.combine(datetime.date.fromisoformat(date), datetime.time(),
                                    datetime.timezone.utc)
    return email.utils.format_datetime(day)


def rpm_date(date):
    """The day date as an RPM %changelog dates it: Sun Jan 10 2027."""
    weekday, day, month, year = rfc2822(date).replace(",", "").split()[:4]
    return f"{weekday} {month} {day} {year}"


def items(text):
    """The lines of an entry's text that are items, "- ", or continue one,
    indented by two blanks or more: all that either changelog keeps."""
    return [line for line in text.splitlines() if line.startswith(("- ", "  "))]


def debian_entry(entry, maintainer):
    lines = [f"{NAME} ({entry.release}) unstable; urgency=medium", ""]
    for line in items(entry.text):
        lines.append(f"  * {line[2:]}" if line.startswith("- ") else f"    {line.lstrip(' ')}")
    lines += ["", f" -- {maintainer}  {rfc2822(entry.date)}", ""]
    return "\n".join(lines)


def rpm_entry(entry, maintainer):
    version = f"{entry.version}-{project.rpm_release(entry.release)}"
    heading = f"* {rpm_date(entry.date)} {maintainer} - {version}"
    return "\n".join([heading, *items(entry.text), ""])


def debian_changelog(entries, maintainer):
    return "\n".join(debian_entry(entry, maintainer) for entry in entries)


def rpm_changelog(entries, maintainer):
    return "\n".join(rpm_entry(entry, maintainer) for entry in entries)


def release_values(newest):
    """What release.cmake sets, from the newest version's entries (project.
    rebuilds): newest first, the version's own last."""
    return {"TOOHOT_RELEASE": newest[0].release,
            "TOOHOT_RPM_RELEASE": project.rpm_release(newest[0].release),
            "TOOHOT_RELEASE_DATE": newest[-1].date}


def write(out, maintainer):
    newest = project.rebuilds()
    entries = project.changelog()
    for name, text in (("changelog", debian_changelog(entries, maintainer)),
                       ("rpm-changelog", rpm_changelog(entries, maintainer))):
        temporary = out / f"{name}.new"
        temporary.write_text(text, encoding="utf-8")
        os.replace(temporary, out / name)
    cmakevalues.write(out / VALUES, release_values(newest))


def main(argv):
    parser = argparse.ArgumentParser(prog="changelogs", usage=__doc__)
    parser.add_argument("--maintainer", required=True)
    parser.add_argument("--out", required=True, type=Path)
    args = parser.parse_args(argv)
    write(args.out, args.maintainer)
    return 0
