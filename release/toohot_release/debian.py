"""What each job needs from Debian, in one table, and the installing of
what this machine lacks of it."""

import os
import shutil
import subprocess
import sys

from . import buildinfo, project
from .errors import ReleaseError

# Each stage's commands, and the Debian packages that bring each. A command
# with a slash is a path to look for. (localedef is on every Debian system,
# but its character maps come with locales, as locale-gen does.)
NEEDS = {
    "build": {"cmake": "cmake", "make": "make", "g++": "g++", "python3": "python3",
              "gzip": "gzip"},
    "tests": {"groff": "groff-base", "locale-gen": "locales", "wine": "wine64 wine",
              "ninja": "ninja-build"},
    "lint": {"clang-format": "clang-format", "shellcheck": "shellcheck", "reuse": "reuse",
             "git": "git"},
    "analysis": {"clang++": "clang", "clang-tidy": "clang-tidy", "cppcheck": "cppcheck",
                 "valgrind": "valgrind"},
    "pack": {"readelf": "binutils", "rpmbuild": "rpm", "git": "git"},
    "check": {"readelf": "binutils", "lintian": "lintian", "rpm": "rpm", "rpmlint": "rpmlint",
              "rpmspec": "rpm", "rpm2cpio": "rpm", "cpio": "cpio",
              "dpkg-parsechangelog": "dpkg-dev", "dpkg-buildflags": "dpkg-dev",
              "hardening-check": "devscripts", "man": "man-db", "node": "nodejs", "npm": "npm",
              "rpmbuild": "rpm"},
    "verify": {"mmdebstrap": "mmdebstrap", "diffoscope": "diffoscope-minimal", "gpgv": "gpgv",
               "gpg": "gpg", "newuidmap": "uidmap",
               # mmdebstrap only recommends it, and mounts nothing in its root
               # without it: no /proc there.
               "mount": "mount"},
    "sign": {"gpg": "gpg", "gpgconf": "gpgconf", "osslsigncode": "osslsigncode"},
    "repository": {"apt-ftparchive": "apt-utils", "createrepo_c": "createrepo-c",
                   "rpmsign": "rpm", "rpm": "rpm", "gpg": "gpg", "gpgv": "gpgv"},
    "repository-try": {"dnf": "dnf", "zypper": "zypper", "mmdebstrap": "mmdebstrap"},
    "bench": {"valgrind": "valgrind", "/usr/bin/time": "time", "cc": "gcc", "strip": "binutils"},
}


def emulator_package(command):
    """The packages that bring an emulator of the tables: qemu-user each
    qemu-ARCH, and wine, which the tests use too, what they need."""
    return "qemu-user" if command.startswith("qemu-") else NEEDS["tests"][command]


def target_needs(names):
    """The compiler of each target named and, where its programs do not run
    on this machine as they are, its emulator."""
    needs = {}
    for name, target in project.targets().items():
        if name not in names:
            continue
        if target.runs_here():
            needs[f"{target.triplet}-g++"] = "g++"
        else:
            needs[f"{target.triplet}-g++"] = target.compiler
            needs[target.emulator] = emulator_package(target.emulator)
    return needs


def emulator_needs(names):
    """What runs the binaries of the targets named on this machine: the
    emulators of those whose programs do not run here as they are."""
    emulators = {target.emulator for name, target in project.targets().items() if name in names}
    return {command: package for command, package in target_needs(names).items()
            if command in emulators}


def has(command):
    """Whether the command is installed: on the path, or where Debian's
    packages put commands, since a user's path may lack the sbin folders
    (locale-gen is in /usr/sbin)."""
    if "/" in command:
        return os.path.exists(command)
    return any(shutil.which(command, path=path) for path in (None, buildinfo.DEBIAN_PATH))


_updated = False


def apt_get(*arguments):
    """apt-get, as root; fails naming the command where it failed."""
    done = subprocess.run(["apt-get", *arguments], check=False,
                          env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
    if done.returncode:
        raise ReleaseError(f"release: apt-get {' '.join(arguments)} failed "
                           f"(exit status {done.returncode})")


def need(needs):
    """Installs the packages whose commands are missing, then fails naming
    any that is still missing: a package may install and not bring it.
    Another user than root cannot install: it fails naming what to install."""
    global _updated
    missing = sorted({package for command, packages in needs.items() if not has(command)
                      for package in packages.split()})
    if not missing:
        return
    if os.geteuid() != 0:
        lacking = ", ".join(f"{command} (from {packages})" for command, packages in needs.items()
                            if not has(command))
        raise ReleaseError(f"release: this machine lacks {lacking}; as root, install them "
                           f"with: apt-get install --no-install-recommends {' '.join(missing)}")
    if not _updated:
        apt_get("update", "-q")
        _updated = True
    apt_get("install", "-y", "-q", "--no-install-recommends", *missing)
    still = [f"{command} (from {package})" for command, package in needs.items() if not has(command)]
    if still:
        raise ReleaseError(f"still missing after apt-get install: {', '.join(still)}")


def current(needs):
    """Brings the installed packages that the commands of needs run with,
    and every package they need, to the versions the archive serves now:
    the versions a fresh machine gets, and a rebuilder too."""
    names = buildinfo.closure_of(needs)
    apt_get("update", "-q")
    apt_get("install", "-y", "-q", "--no-install-recommends", "--only-upgrade", *names)


def needs_of(stages, targets=()):
    needs = {}
    for stage in stages:
        needs.update(NEEDS[stage])
    needs.update(target_needs(targets))
    return needs


def release_needs(targets, tests=True, checkout=True):
    """What release/run needs for the targets: without tests no emulator,
    which only they use, and outside a checkout no git, which makes the
    source tarball there."""
    stages = ["build", "pack"] + (["tests", "check"] if tests else [])
    return {command: package for command, package in needs_of(stages, targets).items()
            if (tests or command not in emulator_needs(targets))
            and (checkout or command != "git")}


def need_comma_locale():
    """Makes a locale with a decimal comma, for the test that toohot ignores
    the locale, unless this machine has one."""
    listed = subprocess.run(["locale", "-a"], stdout=subprocess.PIPE, text=True, check=True).stdout
    if any(name.lower() in ("de_de.utf8", "de_de.utf-8") for name in listed.split()):
        return
    need({"locale-gen": "locales"})
    subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", "de_DE.UTF-8"], check=True)


def main(argv):
    """need [--current] STAGE...: installs what the stages need; the stage
    targets is every target's compiler and emulator. With --current, it
    then brings what they run to the archive's current versions."""
    upgrade = argv[:1] == ["--current"]
    argv = argv[1:] if upgrade else argv
    stages = [stage for stage in argv if stage != "targets"]
    targets = project.target_names() if "targets" in argv else []
    if not argv or any(stage not in NEEDS for stage in stages):
        print(f"usage: need [--current] STAGE...\n  STAGE: targets {' '.join(NEEDS)}",
              file=sys.stderr)
        return 2
    need(needs_of(stages, targets))
    if upgrade:
        current(needs_of(stages, targets))
    if "tests" in stages:
        need_comma_locale()
    return 0
