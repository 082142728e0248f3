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
fewer. Last, release/check checks every artefact. It says each stage (the
source tarball, the C libraries, build, pack, the manifests, the glibc
source, the build record, the bill, the sums, the repositories, the check)
as it starts and as it ends, with its time; the C libraries are fetched
beside the stages after it, while the targets that need none build. The same commit gives the same
bytes, whoever builds it and wherever.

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
import dataclasses
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
from pathlib import Path

from . import apt as apt_module
from . import (artefact, authenticode, bom, buildinfo, check, deb822, debian, glibc_source,
               manifests, project, repository, signing, sysroot, vex)
from .artefact import Kind
from .errors import ReleaseError

USAGE = ("usage: release/run [--no-tests] [--only TARGET... | --source TARBALL] "
         "[--buildinfo FILE]\n                   [--authenticode FILE "
         "[--authenticode-timestamp URL]] [--authenticode-ca FILE]")


# What release/run says goes out a whole line at a time: a stage that runs
# beside the others says its end from a thread of its own.
SAYING = threading.Lock()


def say(text):
    with SAYING:
        sys.stdout.write(f"{text}\n")
        sys.stdout.flush()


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


def build(target, tests, log, root=None):
    """Configures, builds and, with tests, tests one target in its build
    folder, linked with the C library in root where one is given. Returns
    whether it worked."""
    command = project.preset_command(preset(target))
    if not tests:
        # Without its tests a cross build needs no emulator, which only
        # they use.
        configure = f"cmake --preset {preset(target)}"
        command = command.split(" && ctest ")[0].replace(configure, f"{configure} "
                                                         "-DBUILD_TESTING=OFF", 1)
    shutil.rmtree(project.TOP / build_folder(target), ignore_errors=True)
    # The command is the docs' own line, with the preset's name in it; the
    # presets take the root from the environment.
    env = {**os.environ, "TOOHOT_SYSROOT": str(root) if root else ""}
    return subprocess.run(command, shell=True, cwd=project.TOP, stdout=log, stderr=log,
                          env=env).returncode == 0


def generators(folder):
    """The cpack generators that a build folder's cpack configuration
    names, in its order."""
    text = (folder / "CPackConfig.cmake").read_text(encoding="utf-8")
    found = re.search(r'^set\(CPACK_GENERATOR "([^"]*)"\)$', text, re.M)
    return found.group(1).split(";") if found else []


def pack(target, dist, log):
    """Packs one built target, one cpack generator at a time, into dist:
    its artefacts, each of the kind of the generator that made it, or None
    where cpack failed or made nothing."""
    folder = project.TOP / build_folder(target)
    made = []
    # CPack cannot stage every kind of package under every path: it packs in
    # a temporary folder, whose path is a plain one.
    with tempfile.TemporaryDirectory() as packed:
        for generator in generators(folder):
            out = Path(packed) / generator
            if subprocess.run(["cpack", "-G", generator, "-B", str(out)], cwd=folder,
                              stdout=log, stderr=log).returncode:
                return None
            if generator not in artefact.GENERATORS:
                raise ReleaseError(f"release/run: {folder.name} names cpack's {generator} "
                                   "generator, whose packages are of no kind the release has")
            for path in sorted(path for path in out.iterdir() if path.is_file()):
                shutil.move(path, dist / path.name)
                made.append(artefact.made(dist / path.name, artefact.GENERATORS[generator],
                                          target, folder / "components.json"))
    if not made:
        print(f"cpack made no package of {folder.name}", file=log, flush=True)
        return None
    return made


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
    return tarball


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
    return dist / name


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
        say(f"release/run: unsigned: {KEY_VARIABLE} names no key, so SHA256SUMS has no "
            "signature")
        return
    debian.need(debian.needs_of(["sign"]))
    signed = signing.sign(signing.secret_key(key), dist / "SHA256SUMS")
    say(f"release/run: {signed.name} signs SHA256SUMS")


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


# The signed apt and dnf repositories, beside dist/.
REPOSITORIES = "repository"


def publish(dist, epoch, homepage=None):
    """Makes the repositories of the release in dist, signed with the key
    that KEY_VARIABLE names, or says in one line that there are none; the
    folder, or None."""
    key = os.environ.get(KEY_VARIABLE)
    if not key:
        say(f"release/run: no repository: {KEY_VARIABLE} names no key to sign one with")
        return None
    out = project.TOP / REPOSITORIES
    fingerprint = repository.make(out, [dist], signing.secret_key(key), repository.url(homepage),
                                  epoch)
    say(f"release/run: {REPOSITORIES}/ holds the apt and dnf repositories, signed by "
        f"{fingerprint}")
    return out


def check_repositories(out, dist):
    """release/check's checks of the repositories, against the public key
    they carry, which is the signing key's own."""
    from .check import repository as repositories_check  # checks of their own
    return repositories_check.checked(out, out / repository.ARMORED, dist)


@dataclasses.dataclass(frozen=True)
class Options:
    """What release/run was asked for."""
    tests: bool
    only: list
    source: Path
    record: Path
    glibc: Path
    codesigning: dict


@dataclasses.dataclass
class Release:
    """One run of release/run: its options, what its stages work with, and
    the list of the artefacts that they have made, in the order they made
    them."""
    options: Options
    targets: list
    identity: str
    git: bool
    jobs: int
    epoch: str
    homepage: str
    maintainer: str
    recorded: list = None
    dist: Path = project.TOP / "dist"
    logs: Path = project.TOP / "build-release"
    apt: object = None
    fetching: concurrent.futures.Future = None
    artefacts: list = dataclasses.field(default_factory=list)
    manifests: list = dataclasses.field(default_factory=list)
    buildinfo: Path = None
    repositories: Path = None

    def binaries(self):
        """The artefacts that hold a toohot: every one but the source."""
        return [made for made in self.artefacts if made.kind != Kind.SOURCE]

    def records(self):
        """The records of the builds of the artefacts, each once."""
        return list(dict.fromkeys(made.record for made in self.binaries()))

    def source(self):
        return next(iter(artefact.of_kind(self.artefacts, Kind.SOURCE)), None)

    def roots(self):
        """The fetched C libraries' roots, by Debian architecture, once the
        fetch that runs beside the stages is done."""
        return self.fetching.result() if self.fetching else {}


def side_by_side(release, work, mode):
    """Runs job(target, log) for each (target, job) of work, as many at a
    time as there are cores, each writing its log (opened with mode); what
    each job gave, by target. Fails naming those whose job gave nothing."""
    started, failed, results = time.monotonic(), [], {}

    def run(target, job):
        begun = time.monotonic()
        with open(release.logs / f"{preset(target)}.log", mode, encoding="utf-8") as log:
            done = job(target, log)
        return target, done, time.monotonic() - begun

    with concurrent.futures.ThreadPoolExecutor(release.jobs) as pool:
        running = [pool.submit(run, target, job) for target, job in work]
        for future in concurrent.futures.as_completed(running):
            target, done, took = future.result()
            if done:
                results[target] = done
                say(f"--- {preset(target)} done in {took:.0f}s, at "
                    f"{time.monotonic() - started:.0f}s")
            else:
                failed.append(target)
                say(f"--- {preset(target)} FAILED, its log:")
                say((release.logs / f"{preset(target)}.log").read_text(
                    encoding="utf-8", errors="replace"))
    if failed:
        raise ReleaseError(f"release/run: failed: {' '.join(preset(name) for name in failed)}")
    return results


# The stages, each a function of the Release, in the order they run.

def make_source(release):
    """The source tarball: git's, the one given, or none."""
    made = None
    if release.options.only:
        say(f"release/run: --only {' '.join(release.options.only)}: not a release, and no "
            "source tarball")
    elif release.git:
        made = source_tarball(release.dist, release.identity)
    elif release.options.source:
        made = given_source(release.dist, release.identity, release.options.source)
    else:
        say("release/run: this is not a git checkout, so the source tarball is not made")
    if made:
        release.artefacts.append(artefact.made(made, Kind.SOURCE))


def fetch_libraries(release):
    """The C libraries of the targets that link with the archive's, fetched
    beside the stages after it: the targets that need none build
    meanwhile. The future of their roots."""
    folder = release.logs / "sysroots"
    pool = concurrent.futures.ThreadPoolExecutor(1)
    if release.recorded:
        release.fetching = pool.submit(sysroot.fetch_recorded, release.apt.source_uris(), folder,
                                       release.targets, release.recorded)
    else:
        release.fetching = pool.submit(sysroot.fetch, release.apt, folder, release.targets)
    pool.shutdown(wait=False)
    return release.fetching


def build_and_test(release):
    """Every target built and, with tests, tested with every test of this
    machine's build."""
    fetching = [target.name for target in sysroot.archive_targets(release.targets)]
    tests, native = release.options.tests, project.native_target().name

    def built(target, log):
        root = release.roots()[project.targets()[target].debian] \
            if target in fetching else None
        return build(target, tests, log, root)

    # Those that need no fetched C library first, while it is fetched.
    work = [(target, built) for target in sorted(release.targets, key=fetching.__contains__)]
    if tests and native not in release.targets:
        work.append((native, reference))
    side_by_side(release, work, "w")
    if tests:
        every_test_ran(release.targets, native)


def every_test_ran(targets, native):
    expected = registered(build_folder(native))
    for target in targets:
        lacking = sorted(expected - registered(build_folder(target)))
        if lacking:
            raise ReleaseError(f"release/run: {target} was tested without these tests of "
                               f"{build_folder(native)}: {' '.join(lacking)}")
    say(f"release/run: every target ran the {len(expected)} tests of {build_folder(native)}")


def pack_targets(release):
    """The packages of every target, as cpack makes them."""
    made = side_by_side(release, [(target, lambda target, log: pack(target, release.dist, log))
                                  for target in release.targets], "a")
    for target in release.targets:
        release.artefacts += made[target]


def windows_extras(release):
    """The zip signed, where a certificate is given, and the manifests of
    the zip that users install (the signed one, where there is one)."""
    zipped = [made for made in artefact.of_kind(release.artefacts, Kind.ZIP)
              if made.target == project.windows().name]
    if len(zipped) != 1:
        raise ReleaseError(f"release/run: Windows was packed into {len(zipped)} zips, not one")
    installed, codesigning = zipped[0], release.options.codesigning
    if "--authenticode" in codesigning:
        signed = authenticode.sign(release.dist, release.identity,
                                   Path(codesigning["--authenticode"]).resolve(), release.epoch,
                                   release.homepage, codesigning.get("--authenticode-timestamp"))
        say(f"release/run: toohot.exe signed (Authenticode), in {signed.name}")
        installed = artefact.made(signed, Kind.SIGNED_ZIP, project.windows().name,
                                  installed.record)
        release.artefacts.append(installed)
    else:
        say("release/run: no --authenticode certificate given, so toohot.exe is not signed")
    release.manifests = manifests.write(release.dist, release.identity, release.homepage,
                                        release.maintainer, installed.name)


def fetch_glibc_source(release):
    """The source of each glibc that the artefacts hold."""
    if release.options.glibc:
        glibc_source.fetched(release.dist, release.identity, release.records(),
                             release.options.glibc)
    else:
        glibc_source.fetch(release.dist, release.identity, release.records(), release.apt)


def write_record(release):
    """The build record of everything the build ran with."""
    signs = ["sign"] if artefact.of_kind(release.artefacts, Kind.SIGNED_ZIP) else []
    needs = {command: package for command, package
             in debian.needs_of(["build", "pack", *signs], release.targets).items()
             if command not in debian.emulator_needs(release.targets)}
    release.buildinfo = buildinfo.write(
        release.dist, release.identity, project.source_commit(),
        sorted({project.targets()[made.target].debian for made in release.binaries()} - {None}),
        needs, release.records(),
        {"LC_ALL": os.environ["LC_ALL"], "SOURCE_DATE_EPOCH": release.epoch})


def write_bill(release):
    """The bill of materials of the artefacts, the build record and the
    manifests."""
    glibc = newest_changelog([root / CHANGELOG.lstrip("/") for root in release.roots().values()]
                             + [Path(CHANGELOG)])
    changelogs = [*([glibc] if glibc else []), *toolchain_changelogs(release.records())]
    bom.write(release.dist / project.bill(release.identity), bom.bill(
        release.identity, project.source_commit(), int(release.epoch),
        bom.with_records(release.binaries()), release.maintainer, release.homepage,
        release.source(), bom.changelogs_of(changelogs) if changelogs else None,
        release.buildinfo, release.manifests))


def sums(release):
    """SHA256SUMS, and its signature where there is a key."""
    write_sums(release.dist)
    sign_sums(release.dist)


def repositories(release):
    release.repositories = publish(release.dist, int(release.epoch), release.homepage)


def check_release(release):
    """release/check's checks of what the stages made; its exit status."""
    ca = release.options.codesigning.get("--authenticode-ca")
    status = check.checked(release.dist, release.options.only, release.apt, ca)
    if release.repositories is not None:
        status = status or check_repositories(release.repositories, release.dist)
    return status


def stages(release):
    """The stages of this release, by name, in order."""
    tests, only = release.options.tests, release.options.only
    chosen = [("source tarball", make_source), ("fetch the C libraries", fetch_libraries),
              ("build and test" if tests else "build", build_and_test), ("pack", pack_targets)]
    if project.windows().name in release.targets:
        chosen.append(("Windows signing and manifests", windows_extras))
    # A try of some targets, neither tested nor checked, is only built and
    # packed: nothing reads the C library's source there.
    if release.options.glibc or tests or not only:
        chosen.append(("glibc source", fetch_glibc_source))
    chosen += [("build record", write_record), ("bill", write_bill), ("sums", sums),
               ("repositories", repositories)]
    return chosen + ([("check", check_release)] if tests else [])


def said_when_done(name, begun):
    """What says, as a stage that runs beside the others ends, how it
    ended and its time."""
    def done(future):
        ended = "failed after" if future.exception() else "done in"
        say(f"release/run: [{name}] {ended} {time.monotonic() - begun:.1f} s")
    return done


def run_stage(name, stage, release, beside):
    """Runs one stage, said as it starts and as it ends, with its time; its
    exit status. A stage that gives a future goes on beside the stages
    after it (added to beside), and is said when it ends."""
    say(f"release/run: [{name}] started")
    begun = time.monotonic()
    try:
        status = stage(release)
    except BaseException:
        say(f"release/run: [{name}] failed after {time.monotonic() - begun:.1f} s")
        raise
    if isinstance(status, concurrent.futures.Future):
        say(f"release/run: [{name}] goes on beside the stages after it")
        status.add_done_callback(said_when_done(name, begun))
        beside.append(status)
        return 0
    took = time.monotonic() - begun
    say(f"release/run: [{name}] {'failed after' if status else 'done in'} {took:.1f} s")
    return status


def run_stages(release):
    """Runs the stages in order; the exit status of the first that gives
    one, or 0. Each that went on beside the others has ended, and has not
    failed, before it returns."""
    beside = []
    try:
        for name, stage in stages(release):
            status = run_stage(name, stage, release, beside)
            if status:
                return status
    finally:
        concurrent.futures.wait(beside)
    for future in beside:
        future.result()
    return 0


def options_of(argv):
    """The Options of argv, or None where they are bad."""
    argv, codesigning, well_formed = authenticode.options(argv)
    parsed = parse(argv) if well_formed else None
    return Options(*parsed, codesigning) if parsed else None


def prepare(options, git):
    """Installs what the release needs and sets the environment it runs
    in; fails where the tree has changes."""
    targets = options.only or project.target_names()
    debian.need(debian.release_needs(targets, options.tests, git))
    if "--authenticode" in options.codesigning:
        debian.need(debian.needs_of(["sign"]))
    if options.tests:
        debian.need_comma_locale()
        # This machine now has everything the suite can use, so a skip is a
        # lost test unless it cannot apply to the target's system.
        os.environ["TOOHOT_REQUIRE_ALL"] = "1"
    if git:
        changed = subprocess.run(["git", "status", "--porcelain"], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout
        if changed:
            print(changed, end="", file=sys.stderr)
            raise ReleaseError("release/run: the tree has changes that are not committed; a "
                               "release is made of a commit")


def release_of(options, git):
    """The Release to make, in fresh folders, with what it starts from."""
    targets = options.only or project.target_names()
    # The cores it may run on, which a container or taskset can make fewer
    # than the machine's.
    jobs = len(os.sched_getaffinity(0))
    os.environ.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(jobs))
    os.environ.setdefault("CTEST_PARALLEL_LEVEL", str(jobs))
    release = Release(options, targets, project.identity(), git, jobs,
                      os.environ.get("SOURCE_DATE_EPOCH") or str(project.source_time()),
                      project.default_homepage(), project.default_maintainer())
    if options.record:
        release.recorded = buildinfo.fetched(deb822.fields(
            options.record.read_text(encoding="utf-8")))
    shutil.rmtree(project.TOP / REPOSITORIES, ignore_errors=True)
    for folder in (release.logs, release.dist):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
    # The recorded C libraries need no index of their architectures; the
    # check, which asks whether each is the newest, does.
    release.apt = apt_module.Apt(release.logs / "apt", [] if release.recorded and not options.tests
                                 else sysroot.architectures(targets))
    return release


def main(argv):
    if argv in (["--help"], ["-h"]):
        say(__doc__.strip())
        return 0
    options = options_of(argv)
    if options is None:
        return usage()
    os.chdir(project.TOP)
    # UTF-8, so that the tools take paths with any letters in them.
    os.environ["LC_ALL"] = "C.UTF-8"
    git = (project.TOP / ".git").exists()
    if git and options.source:
        print("release/run: a checkout makes its own source tarball; --source is for an "
              "unpacked one", file=sys.stderr)
        return 2
    if options.record and not options.record.is_file():
        print(f"release/run: --buildinfo takes a build record, not {options.record}",
              file=sys.stderr)
        return 2
    prepare(options, git)
    release = release_of(options, git)
    status = run_stages(release)
    if status == 0 and not options.tests:
        say("release/run: built and packed without tests or checks; its SHA256SUMS must be "
            "that of a checked release of the same commit")
    if options.only:
        say(f"release/run: made only {' '.join(options.only)}, which is not a release")
    return status
