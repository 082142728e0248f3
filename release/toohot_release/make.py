"""Makes the release of the checked-out commit in dist/.

usage: release/run [--no-tests] [--only TARGET... | --source TARBALL] [--buildinfo FILE]
                   [--glibc-source FOLDER]
                   [--authenticode FILE [--authenticode-timestamp URL]] [--authenticode-ca FILE]
  --no-tests  build and pack only, neither tested nor checked (configured
              with BUILD_TESTING=OFF, so no emulator is needed): for a second
              build of a commit whose checked release it must equal, byte for
              byte
  --source    in an unpacked source tarball, the tarball it was unpacked
              from, which the release then holds and names as git's would
  --only      build, test, pack and check only these targets (windows, or a
              target of cmake/linux-targets.table), without the source
              tarball: a try of a target, not a release; with --no-tests,
              without the C library's source too
  --buildinfo the build record of a release of the same commit, whose C
              libraries it links with: each fetched from its path in the
              archive and checked against the SHA-256 the record gives, with
              no read of the archive's indexes for them
  --glibc-source
              a folder of the pieces of glibc's source, fetched and checked
              before, and the archive's index of them (showsrc.txt, as
              apt-cache showsrc prints it): the release takes them from
              there, with no apt, where it would fetch them
  --authenticode
              a code-signing certificate with its key (PKCS#12 without a
              password, or PEM holding the certificate, its chain and the
              key): toohot.exe is signed with it (osslsigncode, SHA-256,
              dated SOURCE_DATE_EPOCH) into toohot-VERSION-win64-signed.zip,
              which the manifests then name; without it nothing is signed
  --authenticode-timestamp
              a timestamp server (RFC 3161) that dates the signature instead
  --authenticode-ca
              the CA that release/check verifies the signature against,
              where it is not one that the system trusts

It makes, VERSION being the one of project(), or VERSION+bN where the
newest entry of CHANGELOG.md is the Nth rebuild of it (its RPM's release
then N + 1, not 1):
  toohot-VERSION.tar.gz        the source: exactly the commit's files
  toohot-VERSION-Linux-PROCESSOR.tar.gz, toohot_VERSION_ARCH.deb and
  toohot-VERSION-1.ARCH.rpm    the install tree, the Debian package and,
                               where RPM distributions build for it, the RPM
                               package of each Linux target
  toohot-VERSION-win64.zip     toohot.exe for 64-bit Windows
  toohot-VERSION-win64-signed.zip
                               the same, its toohot.exe signed, where
                               --authenticode is given
  Toohot.Toohot.yaml, Toohot.Toohot.installer.yaml and
  Toohot.Toohot.locale.en-US.yaml
                               winget's manifests of the zip
  toohot.json                  Scoop's manifest of the zip
  toohot-VERSION.cdx.json      the bill of materials of the binary artefacts,
                               the source tarball and the build record
  toohot_VERSION_ARCH.buildinfo
                               the build record: the Debian packages, the
                               environment and the checksums of the build
  glibc_*.dsc, glibc_*.tar.xz  the Debian source of each GNU C Library that
                               the Linux executables hold, as far as Debian's
                               archive still serves it
  toohot-VERSION-sources.txt   each piece of that source, and any that
                               Debian's archive does not serve
  SHA256SUMS                   their checksums, in sha256sum's format

Each target is configured from its preset in a fresh build-PRESET folder,
built and tested (under qemu or Wine where this machine cannot run it) with
the command BUILDING.md gives for presets, and packed, as many side by side
as there are cores; each writes build-release/PRESET.log, shown when it
fails. The tests run with TOOHOT_REQUIRE_ALL=1, and each target must
register every test of the build for this machine: no target is packed with
fewer. Last, release/check checks every artefact. The same commit gives the
same bytes, whoever builds it and wherever.

In an unpacked source tarball, where there is no git, it makes all but the
source tarball, with the same bytes as the release made from git; given the
tarball with --source, it makes the whole release.

With TOOHOT_OPENPGP_KEY naming a file outside the checkout that holds the
maintainer's OpenPGP secret key (as gpg --export-secret-keys --armor
writes it), it signs SHA256SUMS with it: SHA256SUMS.asc, a detached,
armoured signature. Without it, it says that the release is unsigned.
With the key, it also makes repository/, the signed apt and dnf
repositories of the release (the repository command, whose --help tells
more), and release/check checks them; without it, it says in one line that
it makes none.

It removes build-release/, dist/, repository/ and the build-PRESET folders
it builds in, and installs the Debian packages it misses (so it needs root
then).
"""

import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

from . import apt as apt_module
from . import (authenticode, bom, buildinfo, check, deb822, debian, glibc_source, manifests,
               project, repository, signing, sysroot, vex)
from .errors import ReleaseError

USAGE = ("usage: release/run [--no-tests] [--only TARGET... | --source TARBALL] "
         "[--buildinfo FILE]\n                   [--authenticode FILE "
         "[--authenticode-timestamp URL]] [--authenticode-ca FILE]")


def usage():
    print(f"{USAGE}\n  TARGET: {' '.join(project.target_names())}", file=sys.stderr)
    return 2


def parse(argv):
    """The options, or None where the arguments are bad."""
    tests, only, source, record, glibc = True, [], None, None, None
    names = project.target_names()
    at = 0
    while at < len(argv):
        if argv[at] == "--no-tests":
            tests = False
            at += 1
        elif argv[at] == "--source" and at + 1 < len(argv) and source is None:
            source = Path(argv[at + 1]).resolve()
            at += 2
        elif argv[at] == "--buildinfo" and at + 1 < len(argv) and record is None:
            record = Path(argv[at + 1]).resolve()
            at += 2
        elif argv[at] == "--glibc-source" and at + 1 < len(argv) and glibc is None:
            glibc = Path(argv[at + 1]).resolve()
            at += 2
        elif argv[at] == "--only":
            at += 1
            start = len(only)
            while at < len(argv) and not argv[at].startswith("-"):
                if argv[at] not in names:
                    return None
                only.append(argv[at])
                at += 1
            if len(only) == start:
                return None
        else:
            return None
    if source and only:
        return None
    return tests, only, source, record, glibc


def build_folder(target):
    return f"build-{preset(target)}"


def preset(target):
    return project.targets()[target].preset


def package(target, tests, dist, log, root=None):
    """Builds, tests and packs one target in its build folder, linked with
    the C library in root where one is given; the packages go to dist.
    Returns whether it worked."""
    command = project.preset_command(preset(target))
    if not tests:
        # Without its tests a cross build needs no emulator, which only
        # they use.
        configure = f"cmake --preset {preset(target)}"
        command = command.split(" && ctest ")[0].replace(configure, f"{configure} "
                                                         "-DBUILD_TESTING=OFF", 1)
    folder = project.TOP / build_folder(target)
    shutil.rmtree(folder, ignore_errors=True)
    # The command is the docs' own line, with the preset's name in it; the
    # presets take the root from the environment.
    env = {**os.environ, "TOOHOT_SYSROOT": str(root) if root else ""}
    if subprocess.run(command, shell=True, cwd=project.TOP, stdout=log, stderr=log,
                      env=env).returncode:
        return False
    # CPack cannot stage every kind of package under every path: it packs in
    # a temporary folder, whose path is a plain one.
    with tempfile.TemporaryDirectory() as packed:
        if subprocess.run(["cpack", "-B", packed], cwd=folder, stdout=log, stderr=log).returncode:
            return False
        made = sorted(path for path in Path(packed).iterdir() if path.is_file()
                      and path.name.startswith(("toohot-", "toohot_"))
                      and path.name.endswith((".tar.gz", ".deb", ".rpm", ".zip")))
        if not made:
            print(f"cpack made no package of {folder.name}", file=log, flush=True)
            return False
        for path in made:
            shutil.move(path, dist / path.name)
    return True


def reference(target, log):
    """Configures this machine's target alone, for the list of its tests."""
    folder = project.TOP / build_folder(target)
    shutil.rmtree(folder, ignore_errors=True)
    return subprocess.run(["cmake", "--preset", preset(target)], cwd=project.TOP,
                          stdout=log, stderr=log).returncode == 0


def registered(folder):
    """The names of the tests that a build folder registers."""
    listing = subprocess.run(["ctest", "--test-dir", str(folder), "-N"], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
    return {line.split(": ", 1)[1] for line in listing.splitlines()
            if line.strip().startswith("Test") and ": " in line}


def archive(commit, release, out, top=project.TOP):
    """Writes the source tarball of commit, in the checkout top, to out:
    the one way the release's is made, and release/verify's is checked."""
    subprocess.run(["git", "-c", f"safe.directory={top}", "-c", "tar.umask=0022", "archive",
                    "--format=tar.gz",
                    f"--prefix={project.top_folder(project.source_tarball(release))}/",
                    f"--output={out}", commit], cwd=top, check=True)


def source_tarball(dist, release):
    """Makes the source tarball of HEAD with git archive; fails unless it
    holds exactly the commit's files."""
    tarball = dist / project.source_tarball(release)
    prefix = f"toohot-{release}/"
    archive("HEAD", release, tarball)
    listed = subprocess.run(["tar", "-tzf", str(tarball)], check=True, stdout=subprocess.PIPE,
                            text=True).stdout.splitlines()
    listed = sorted(name[len(prefix):] for name in listed
                    if name.startswith(prefix) and not name.endswith("/"))
    tracked = sorted(subprocess.run(
        ["git", "-c", "core.quotePath=false", "ls-tree", "-r", "--name-only", "-z", "HEAD"],
        cwd=project.TOP, check=True, stdout=subprocess.PIPE, text=True).stdout.split("\0")[:-1])
    if listed != tracked:
        raise ReleaseError(f"release/run: {tarball.name} does not hold exactly the commit's files: "
                           f"only in the tarball {sorted(set(listed) - set(tracked))}, "
                           f"only in the commit {sorted(set(tracked) - set(listed))}")


def cached(folders, name):
    """The value of the CMake cache variable name in the first of the build
    folders whose CMakeCache.txt has it, or None."""
    for folder in folders:
        cache = folder / "CMakeCache.txt"
        if not cache.is_file():
            continue
        for line in cache.read_text(encoding="utf-8", errors="replace").splitlines():
            key, found, value = line.partition("=")
            if found and key.split(":")[0] == name:
                return value
    return None


def given_source(dist, release, tarball):
    """Puts into dist the source tarball that this tree was unpacked from;
    fails unless it is of this tree's commit."""
    name = project.source_tarball(release)
    if tarball.name != name or not tarball.is_file():
        raise ReleaseError(f"release/run: --source takes {name}, not {tarball}")
    with tarfile.open(tarball) as source:
        member = source.extractfile(f"{project.top_folder(name)}/cmake/source-commit")
        commit = member.read().decode().strip() if member else ""
    if commit != project.source_commit():
        raise ReleaseError(f"release/run: {tarball} is of commit {commit or 'none'}, and this tree "
                           f"of {project.source_commit()}")
    shutil.copyfile(tarball, dist / name)


def write_sums(dist):
    """Writes SHA256SUMS, with sha256sum, of every other file of dist."""
    names = sorted(path.name for path in dist.iterdir()
                   if path.name not in ("SHA256SUMS", "SHA256SUMS" + signing.SIGNATURE))
    with open(dist / "SHA256SUMS", "wb") as sums:
        subprocess.run(["sha256sum", "--", *names], cwd=dist, stdout=sums, check=True)


# The environment variable that names the maintainer's OpenPGP key.
KEY_VARIABLE = "TOOHOT_OPENPGP_KEY"


def sign_sums(dist):
    """Signs SHA256SUMS with the key that KEY_VARIABLE names, or says in
    one line that the release is unsigned."""
    key = os.environ.get(KEY_VARIABLE)
    if not key:
        print(f"release/run: unsigned: {KEY_VARIABLE} names no key, so SHA256SUMS has no "
              "signature")
        return
    debian.need(debian.needs_of(["sign"]))
    signed = signing.sign(signing.secret_key(key), dist / "SHA256SUMS")
    print(f"release/run: {signed.name} signs SHA256SUMS")


# glibc's Debian changelog, as libc6 installs it.
CHANGELOG = "/usr/share/doc/libc6/changelog.Debian.gz"


def newest_changelog(paths):
    """Of the changelogs of glibc that exist, the one of the newest glibc:
    each holds every entry of the older ones."""
    found = [(len(vex.entries(vex.read_changelog(path))), str(path)) for path in paths
             if Path(path).is_file()]
    return Path(max(found)[1]) if found else None


# The package whose folder under /usr/share/doc holds the Debian changelog
# of each kind of code but glibc, for the source package it is of.
CHANGELOG_PACKAGES = {"gcc": "{source}-base", "mingw-w64": "mingw-w64-common"}


def toolchain_changelogs(records):
    """The Debian changelogs, as this machine's packages install them, of
    the compiler's runtime and MinGW-w64 that the records name."""
    sources = {(part["kind"], part["source"]) for path in records if path.is_file()
               for part in json.loads(path.read_text(encoding="utf-8"))["components"]}
    paths = [Path("/usr/share/doc") / CHANGELOG_PACKAGES[kind].format(source=source) /
             "changelog.Debian.gz" for kind, source in sorted(sources)
             if kind in CHANGELOG_PACKAGES]
    return [path for path in paths if path.is_file()]


def windows_extras(dist, release, targets, codesigning, epoch, homepage, maintainer):
    """Where Windows is a target: its zip signed, where a certificate is
    given, and the manifests of the zip that users install (the signed one,
    where there is one). The manifests' paths and the signed zip's."""
    if project.windows().name not in targets:
        return [], None
    signed = None
    if "--authenticode" in codesigning:
        signed = authenticode.sign(dist, release, Path(codesigning["--authenticode"]).resolve(),
                                   epoch, homepage, codesigning.get("--authenticode-timestamp"))
        print(f"release/run: toohot.exe signed (Authenticode), in {signed.name}")
    else:
        print("release/run: no --authenticode certificate given, so toohot.exe is not signed")
    return manifests.write(dist, release, homepage, maintainer,
                           signed.name if signed else None), signed


# The signed apt and dnf repositories, beside dist/.
REPOSITORIES = "repository"


def publish(dist, epoch, homepage=None):
    """Makes the repositories of the release in dist, signed with the key
    that KEY_VARIABLE names, or says in one line that there are none; the
    folder, or None."""
    key = os.environ.get(KEY_VARIABLE)
    if not key:
        print(f"release/run: no repository: {KEY_VARIABLE} names no key to sign one with")
        return None
    out = project.TOP / REPOSITORIES
    fingerprint = repository.make(out, [dist], signing.secret_key(key), repository.url(homepage),
                                  epoch)
    print(f"release/run: {REPOSITORIES}/ holds the apt and dnf repositories, signed by "
          f"{fingerprint}")
    return out


def check_repositories(out, dist):
    """release/check's checks of the repositories, against the public key
    they carry, which is the signing key's own."""
    if out is None:
        return 0
    return check.main(["--repository", str(out), str(out / repository.ARMORED), str(dist)])


def main(argv):
    if argv in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    argv, codesigning, well_formed = authenticode.options(argv)
    parsed = parse(argv) if well_formed else None
    if parsed is None:
        return usage()
    tests, only, source, record, glibc = parsed
    targets = only or project.target_names()
    os.chdir(project.TOP)
    # UTF-8, so that the tools take paths with any letters in them.
    os.environ["LC_ALL"] = "C.UTF-8"

    git = (project.TOP / ".git").exists()
    if git and source:
        print("release/run: a checkout makes its own source tarball; --source is for an "
              "unpacked one", file=sys.stderr)
        return 2
    debian.need(debian.release_needs(targets, tests, git))
    if "--authenticode" in codesigning:
        debian.need(debian.needs_of(["sign"]))
    if tests:
        debian.need_comma_locale()
        # This machine now has everything the suite can use, so a skip is a
        # lost test unless it cannot apply to the target's system.
        os.environ["TOOHOT_REQUIRE_ALL"] = "1"

    if git:
        changed = subprocess.run(["git", "status", "--porcelain"], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout
        if changed:
            print(changed, end="", file=sys.stderr)
            print("release/run: the tree has changes that are not committed; a release is made "
                  "of a commit", file=sys.stderr)
            return 1
    logs, dist = project.TOP / "build-release", project.TOP / "dist"
    shutil.rmtree(project.TOP / REPOSITORIES, ignore_errors=True)
    for folder in (logs, dist):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
    # The cores it may run on, which a container or taskset can make fewer
    # than the machine's.
    jobs = len(os.sched_getaffinity(0))
    os.environ.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(jobs))
    os.environ.setdefault("CTEST_PARALLEL_LEVEL", str(jobs))

    release = project.identity()
    if only:
        print(f"release/run: --only {' '.join(only)}: not a release, and no source tarball")
    elif git:
        source_tarball(dist, release)
    elif source:
        given_source(dist, release, source)
    else:
        print("release/run: this is not a git checkout, so the source tarball is not made")

    native = project.native_target().name
    recorded = None
    if record:
        if not record.is_file():
            print(f"release/run: --buildinfo takes a build record, not {record}", file=sys.stderr)
            return 2
        recorded = buildinfo.fetched(deb822.fields(record.read_text(encoding="utf-8")))
    # The recorded C libraries need no index of their architectures; the
    # check, which asks whether each is the newest, does.
    apt = apt_module.Apt(logs / "apt", [] if recorded and not tests
                         else sysroot.architectures(targets))
    fetching = [target.name for target in sysroot.archive_targets(targets)]
    started = time.monotonic()
    failed = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        # The C libraries are fetched while the targets that need none build.
        if recorded:
            roots = pool.submit(sysroot.fetch_recorded, apt.source_uris(), logs / "sysroots",
                                targets, recorded)
        else:
            roots = pool.submit(sysroot.fetch, apt, logs / "sysroots", targets)

        def packed(target, log):
            root = roots.result()[project.linux_targets()[target].debian] \
                if target in fetching else None
            return package(target, tests, dist, log, root)

        work = [(target, packed) for target in sorted(targets, key=lambda name: name in fetching)]
        if tests and native not in targets:
            work.append((native, reference))

        def run(target, job):
            begun = time.monotonic()
            with open(logs / f"{preset(target)}.log", "w", encoding="utf-8") as log:
                done = job(target, log)
            return target, done, time.monotonic() - begun

        running = [pool.submit(run, target, job) for target, job in work]
        for future in concurrent.futures.as_completed(running):
            target, done, took = future.result()
            if done:
                print(f"--- {preset(target)} done in {took:.0f}s, at "
                      f"{time.monotonic() - started:.0f}s", flush=True)
            else:
                failed.append(target)
                print(f"--- {preset(target)} FAILED, its log:", flush=True)
                print((logs / f"{preset(target)}.log").read_text(encoding="utf-8",
                                                                 errors="replace"), flush=True)
    if failed:
        print(f"release/run: failed: {' '.join(preset(target) for target in failed)}",
              file=sys.stderr)
        return 1

    if tests:
        expected = registered(build_folder(native))
        for target in targets:
            lacking = sorted(expected - registered(build_folder(target)))
            if lacking:
                print(f"release/run: {target} was tested without these tests of "
                      f"{build_folder(native)}: {' '.join(lacking)}", file=sys.stderr)
                return 1
        print(f"release/run: every target ran the {len(expected)} tests of {build_folder(native)}")

    records = {target: project.TOP / build_folder(target) / "components.json" for target in targets}
    listed = [argument for target in targets
              for name in project.artefacts(target, release).names()
              for argument in ("--artefact", str(dist / name), str(records[target]))]
    # The bill names whom the build was configured to name: the native
    # build's, or, in a try without it, any target's.
    folders = [project.TOP / build_folder(target) for target in [native, *targets]]
    # A try of some targets, neither tested nor checked, is only built and
    # packed: nothing reads the C library's source there.
    if glibc:
        glibc_source.fetched(dist, release, records.values(), glibc)
    elif tests or not only:
        glibc_source.fetch(dist, release, records.values(), apt)
    homepage = cached(folders, "TOOHOT_HOMEPAGE")
    maintainer = cached(folders, "TOOHOT_MAINTAINER")
    epoch = os.environ.get("SOURCE_DATE_EPOCH") or str(project.source_time())
    made, signed = windows_extras(dist, release, targets, codesigning, epoch, homepage, maintainer)
    if signed:
        listed += ["--artefact", str(signed), str(records[project.windows().name])]
    record = buildinfo.write(dist, release, project.source_commit(),
                             sorted({project.targets()[target].debian for target in targets}
                                    - {None}),
                             {command: package for command, package
                              in debian.needs_of(["build", "pack", *(["sign"] if signed else [])],
                                                 targets).items()
                              if command not in debian.emulator_needs(targets)},
                             records.values(),
                             {"LC_ALL": os.environ["LC_ALL"], "SOURCE_DATE_EPOCH": epoch})
    source = dist / project.source_tarball(release)
    changelog = newest_changelog([root / CHANGELOG.lstrip("/") for root in roots.result().values()]
                                 + [Path(CHANGELOG)])
    bom.main(["--version", release, "--commit", project.source_commit(),
              "--epoch", epoch, "--buildinfo", str(record),
              "--out", str(dist / project.bill(release)),
              "--maintainer", maintainer, "--homepage", homepage,
              *[argument for path in made for argument in ("--manifest", str(path))],
              *(["--source", str(source)] if source.is_file() else []),
              *(["--changelog", str(changelog)] if changelog else []),
              *[argument for path in toolchain_changelogs(records.values())
                for argument in ("--changelog", str(path))], *listed])

    write_sums(dist)
    sign_sums(dist)
    repositories = publish(dist, int(epoch), homepage)

    if not tests:
        print("release/run: built and packed without tests or checks; its SHA256SUMS must be "
              "that of a checked release of the same commit")
        return 0
    status = check.main([str(dist), *only, *(["--authenticode-ca", codesigning["--authenticode-ca"]]
                                             if "--authenticode-ca" in codesigning else [])], apt)
    status = status or check_repositories(repositories, dist)
    if only:
        print(f"release/run: made only {' '.join(only)}, which is not a release")
    return status
