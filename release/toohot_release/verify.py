"""Rebuilds a downloaded release from the source you trust and its build
record, and compares the bytes.

usage: release/verify DIST [--only TARGET...] [--source FILE] [--key KEYFILE]
                      [--report FILE] [--reuse DIR]
  DIST      the folder of the release: its SHA256SUMS, its source tarball, its
            build record (toohot_VERSION_ARCH.buildinfo) and its artefacts
  --only    rebuild and compare only these targets' artefacts (windows, or a
            target of cmake/linux-targets.table); without it, every file of
            SHA256SUMS
  --source  a source tarball you trust, which DIST's must be byte for byte;
            without it, DIST's must be byte for byte git archive of the
            record's commit in the checkout release/verify runs from
  --key     the project's OpenPGP public key: SHA256SUMS.asc must be a good
            signature of SHA256SUMS by it (checked with sqv, or gpgv where
            the machine has no sqv) before anything else is read, or the
            status is 1; without it, it says that it checked no signature
  --report  also writes what it found to FILE as JSON, for a program to read
            (verify-report FILE FACT prints one fact of it): its status,
            the signature, each file's verdict and each file not compared
            with why, each recorded version that could not be had, and why
            nothing was verified where nothing was
  --reuse   a folder of yours where it keeps each rebuild that succeeded,
            under the digest of everything that decided it (rebuilds.py,
            VERIFYING.md): a later verify whose rebuild would have exactly
            the same inputs takes the rebuilt files from there, and makes
            neither the root nor the rebuild; whoever may write DIR decides
            what the download is compared with

Run it from your own clone at a tag you trust, never from the download it
checks: the download's author controls every byte of it, and each field
is data, checked against its syntax before it is used (a line that is not
stops it, with status 4, naming the line). It reads SHA256SUMS with one
parser, which takes only the lines release/run writes, and checks each
file it lists against it; a file of DIST that it does not list is named,
and not compared.

Then mmdebstrap makes a fresh Debian root of the machine's Debian release
from the machine's sources of Debian's archive, with apt checking the
archive's signatures, and the build record's package versions pinned:
where the archive no longer serves a recorded version, the root takes the
one it serves, and the report names it. (Only the pins that change what
apt takes are given: of a version that the archive serves, other than the
one apt takes anyway.) Packages that the machine's apt cache holds are
taken from there. In the root, a user who is not root
unpacks the trusted source at another path with another umask and time
zone, and makes the release again without its tests (release/run
--no-tests), with the C libraries the record names where the archive still
serves them (else the newest it serves), in namespaces of its own (pids,
mounts, IPC, and no network), so that nothing it starts outlives it: those
libraries, and for the whole release the pieces of glibc's source, which
must have the SHA-256 that toohot-VERSION-sources.txt gives, are fetched
and checked before it starts. Only the regular files it makes are read, without
following links; anything else is a finding. Each is compared with
SHA256SUMS, and the report names every file it did not compare, and why.
The root goes with mmdebstrap, and this leaves nothing behind but what it
prints.

Its exit status:
  0  every artefact compared came out bit for bit the same: the release is
     what the trusted source makes, whatever versions the tools had; the
     files not compared are named
  1  the files do not match SHA256SUMS, or an artefact differs although the
     root held exactly the recorded versions: the release is not what its
     source and its tools make (diffoscope's report of each shows how)
  2  bad usage
  3  an artefact differs, and some recorded version could not be had: the
     difference may be the release's or that of the other tools; it names
     both
  4  nothing was verified: a field or line of DIST is not of its syntax, a
     listed file is missing, the source is not the one you trust, it was not
     run as root nor by a user who may make a user namespace, the root or
     the rebuild failed (its log shows why), or a tool failed, or the
     tooling itself (its traceback shows where: "the tooling failed")

It needs mmdebstrap and diffoscope, and root for mmdebstrap's root mode or,
as any other user, its unshare mode: newuidmap (uidmap) and ranges of ids
for the user in /etc/subuid and /etc/subgid.
"""

import concurrent.futures
import filecmp
import json
import os
import shutil
import subprocess
import sys
import tempfile
import traceback
from pathlib import Path
from urllib.parse import unquote

from . import apt as apt_module
from . import (buildinfo, deb822, debian, download, glibc_source, hashes, make, project,
               rebuilds, signing, sysroot, verdicts)
from .errors import ReleaseError

USAGE = ("usage: release/verify DIST [--only TARGET...] [--source FILE] [--key KEYFILE]\n"
         "                      [--report FILE] [--reuse DIR]")
VERIFIED, DIFFERS, USAGE_STATUS, UNSURE, NOT_VERIFIED = 0, 1, 2, 3, 4

# The rebuild's user, folder, umask and time zone: none of them the
# release's, as a rebuilder's would not be.
USER = "65534:65534"
HOME = "/home/rebuilder"
FOLDER = "c++ (build) [x] & 'it' $HOME été"
UMASK = 0o027
TIME_ZONE = "America/St_Johns"

# mmdebstrap's hooks that merge /usr as debootstrap does.
MERGED_USR = "/usr/share/mmdebstrap/hooks/merged-usr"

# The longest list of packages that mmdebstrap's command line takes: one
# argument holds at most 128 KiB.
MAX_INCLUDE = 64 << 10

# Where the root holds what the hook leaves for release/verify, which
# mmdebstrap copies out, as the user who runs it.
OUT = "/toohot-out"

# Where the root holds the C libraries fetched for it.
FETCHED = "/srv/toohot-recorded"

# Where apt keeps the packages it downloaded.
APT_CACHE = Path("/var/cache/apt/archives")


def say(text):
    print(f"release/verify: {text}", flush=True)


def usage():
    print(f"{USAGE}\n  TARGET: {' '.join(project.target_names())}", file=sys.stderr)
    return USAGE_STATUS


def parse(argv):
    """The options (dist, targets, source, key), or None where the
    arguments are bad."""
    if not argv or argv[0].startswith("-"):
        return None
    options = {"dist": Path(argv[0]), "only": [], "source": None, "key": None, "report": None,
               "reuse": None}
    at = 1
    while at < len(argv):
        if argv[at] in ("--source", "--key", "--report", "--reuse") and at + 1 < len(argv) and \
                options[argv[at][2:]] is None:
            options[argv[at][2:]] = Path(argv[at + 1])
            at += 2
        elif argv[at] == "--only" and not options["only"]:
            at += 1
            while at < len(argv) and not argv[at].startswith("-"):
                options["only"].append(argv[at])
                at += 1
            if not options["only"]:
                return None
        else:
            return None
    only = options["only"]
    if any(name not in project.target_names() for name in only) or len(set(only)) != len(only):
        return None
    return options


def bare(package, host):
    """A package as apt takes it: NAME for one of the machine's or of every
    architecture, NAME:ARCH for another's."""
    name, _, arch = package.partition(":")
    return name if arch in (host, "all") else package


def preferences(recorded, host):
    """apt's preferences that pin every recorded package of the machine's
    architecture (and of all) to its recorded version: where the archive
    has it, apt takes it, whatever else it serves."""
    return "".join(f"Package: {bare(package, host)}\nPin: version {version}\n"
                   "Pin-Priority: 1001\n\n"
                   for package, version in recorded if version
                   and bare(package, host) == package.partition(":")[0])


def changing_pins(recorded, host, apt):
    """Of the recorded packages, those whose pin changes what apt takes:
    of a version that the archive serves, other than the one apt takes
    without a pin. Neither a pin of a version no index lists nor one of
    the version apt takes anyway changes the root, so that two records
    that differ only so make the same root, with the same pins."""
    pinned = [(package, version) for package, version in recorded if version
              and bare(package, host) == package.partition(":")[0]]
    if not pinned:
        return []
    asked = [package.replace(":all", f":{host}") for package, _ in pinned]
    served = apt.served([package for package, _ in pinned])
    taken = apt.candidates(asked)
    return [(package, version) for (package, version), name in zip(pinned, asked)
            if version in served[package] and version != taken[name]]


def machine_options():
    """The machine's apt options that decide whether the archive's indexes
    are taken at all (a machine whose clock or archive is set back turns off
    the check of their dates), for the root's apt: the signatures are
    checked all the same."""
    dumped = subprocess.run(["apt-config", "dump"], check=True, stdout=subprocess.PIPE,
                            text=True).stdout
    options = []
    for line in dumped.splitlines():
        key, _, value = line.partition(" ")
        if key in ("Acquire::Check-Valid-Until", "Acquire::Check-Date"):
            options.append(f"{key} {value.rstrip(';')}")
    return options


def hook_main(argv):
    """verify-hook ROOT: the work of release/verify inside mmdebstrap's
    root, by the plan that TOOHOT_VERIFY_PLAN names; the hook it is is
    MMDEBSTRAP_HOOK."""
    root = Path(argv[0])
    with open(os.environ["TOOHOT_VERIFY_PLAN"], encoding="utf-8") as file:
        plan = json.load(file)
    if os.environ.get("MMDEBSTRAP_HOOK") == "setup":
        (root / "etc/apt/preferences.d").mkdir(parents=True, exist_ok=True)
        shutil.copyfile(plan["preferences"], root / "etc/apt/preferences.d/recorded")
        cache = root / "var/cache/apt/archives"
        cache.mkdir(parents=True, exist_ok=True)
        wanted = set(plan["names"])
        for deb in sorted(APT_CACHE.glob("*.deb")) if APT_CACHE.is_dir() else []:
            try:
                os.link(deb, cache / deb.name)
            except OSError:
                # Elsewhere than the machine's cache, only what it may use
                # is copied.
                if deb.name.split("_")[0] in wanted:
                    shutil.copyfile(deb, cache / deb.name)
        return 0
    return rebuild_hook(root, plan)


def rebuild_hook(root, plan):
    """The customize hook: rebuilds in the root, sealed off, and copies
    the regular files the rebuild made into the root's OUT, which the
    rebuild's user may not write, for mmdebstrap to copy out."""
    work = root / OUT.lstrip("/")
    work.mkdir(mode=0o755)
    installed = subprocess.run(["chroot", str(root), "dpkg-query", "-W", "-f", buildinfo.QUERY],
                               check=True, stdout=subprocess.PIPE, text=True).stdout
    (work / "installed.txt").write_text(installed, encoding="utf-8")
    (work / "indexes.json").write_text(json.dumps(rebuilds.indexes(root / "var/lib/apt/lists")),
                                       encoding="utf-8")
    place = root / HOME.lstrip("/") / FOLDER
    place.mkdir(parents=True)
    shutil.copyfile(plan["tarball"], place / plan["tarball_name"])
    offer_fetched(root, plan["fetched"])
    shutil.copyfile(plan["record"], place / Path(plan["record"]).name)
    if plan.get("glibc"):
        shutil.copytree(plan["glibc"], place / "glibc")
    uid, gid = (int(part) for part in USER.split(":"))
    for path in [root / HOME.lstrip("/"), *(root / HOME.lstrip("/")).rglob("*")]:
        os.chown(path, uid, gid, follow_symlinks=False)
    top = place / project.top_folder(plan["tarball_name"])
    rebuild = rebuild_command(plan)
    with open(work / "rebuild.log", "w", encoding="utf-8") as log:
        status = subprocess.run(sealed(root, place, "tar", "-xzf", plan["tarball_name"]),
                                stdout=log, stderr=log, umask=UMASK).returncode
        if status == 0:
            print(f"$ {' '.join(rebuild)}", file=log, flush=True)
            status = subprocess.run(sealed(root, top, *rebuild), stdout=log,
                                    stderr=log, umask=UMASK).returncode
    (work / "rebuilt").mkdir()
    others = []
    if status == 0:
        try:
            others = copy_regular(root, top.relative_to(root) / "dist", work / "rebuilt")
        except OSError as error:
            with open(work / "rebuild.log", "a", encoding="utf-8") as log:
                print(f"the rebuild's dist is not a folder: {error}", file=log)
            status = 1
    (work / "not-regular.json").write_text(json.dumps(others), encoding="utf-8")
    (work / "rebuild.status").write_text(str(status), encoding="utf-8")
    return 0


def rebuild_command(plan):
    """release/run's command line in the root, by the plan: what it
    rebuilds, and the C libraries and glibc's source fetched for it."""
    rebuild = ["release/run", "--no-tests"]
    if plan["only"]:
        rebuild += ["--only", *plan["only"]]
    else:
        rebuild += ["--source", f"../{plan['tarball_name']}"]
    if plan.get("glibc"):
        rebuild += ["--glibc-source", "../glibc"]
    return [*rebuild, "--buildinfo", f"../{Path(plan['record']).name}"]


def sealed(root, folder, *command):
    """command, run in folder of root as the rebuild's user, in namespaces
    of its own: its own pids, so that all it starts ends with it, its own
    mounts with a /proc of its pids, and no network."""
    return ["unshare", "--pid", "--fork", "--kill-child", "--mount",
            f"--mount-proc={root / 'proc'}", "--ipc", "--uts", "--net",
            "chroot", f"--userspec={USER}", str(root), "env", "-i",
            f"--chdir=/{folder.relative_to(root)}", f"HOME={HOME}",
            f"PATH={buildinfo.DEBIAN_PATH}", f"TZ={TIME_ZONE}", *command]


def copy_regular(root, folder, into):
    """Copies each regular file of the folder (a path relative to root)
    into into, each step of the path opened without following links: the
    names of the folder's entries that are not regular files, which are
    not copied."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for part in folder.parts:
            step = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                           dir_fd=fd)
            os.close(fd)
            fd = step
        others = []
        for name in sorted(os.listdir(fd)):
            try:
                with download.open_regular(fd, name) as source, \
                        open(into / name, "xb") as copy:
                    shutil.copyfileobj(source, copy)
            except download.Refused:
                others.append(name)
        return others
    finally:
        os.close(fd)


def installed_versions(text):
    """What dpkg-query -W -f buildinfo.QUERY listed, as NAME:ARCH -> version."""
    packages, _ = buildinfo.parse_installed(text)
    return {f"{name}:{arch}": version for name, entries in packages.items()
            for version, arch, _ in entries}


def not_had(recorded, installed, every):
    """The recorded packages the root does not hold at their recorded
    version, as (NAME:ARCH, recorded, held or None): of every one where
    every is true, else of those it holds."""
    return [(package, version, installed.get(package)) for package, version in recorded
            if installed.get(package) != version and (every or package in installed)]


def compare(rebuilt, names, listed):
    """(same, differing) of the artefacts names."""
    same, differing = [], []
    for name in names:
        made = rebuilt / name
        if made.is_file() and hashes.of_file(made) == listed[name]:
            same.append(name)
        else:
            differing.append(name)
    return same, differing


def unsigned(names, release, record):
    """Of names, those that a rebuild without the maintainer's key makes:
    not the signed zip, nor the files that name it or its checksum."""
    signed = project.signed_zip(release)
    left = [signed, *project.manifests(), project.bill(release), record, "SHA256SUMS"]
    dropped = sorted(set(left) & set(names))
    say(f"{signed} is signed, and a rebuild has no key: it compares the unsigned "
        f"{project.artefacts(project.windows().name, release).zip}, whose toohot.exe is the signed one "
        "less its signature (release/check shows it)"
        + (f", and not {', '.join(dropped)}, which name the signed zip" if dropped else ""))
    return [name for name in names if name not in left]


def main(argv):
    if argv in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    options = parse(argv)
    if options is None:
        return usage()
    dist = options["dist"].resolve()
    if not os.path.lexists(dist / "SHA256SUMS"):
        print(f"release/verify: {dist} holds no SHA256SUMS: DIST is the folder of a release",
              file=sys.stderr)
        return usage()
    os.environ["LC_ALL"] = "C.UTF-8"
    found = verdicts.Report()
    status = checked(dist, options, found)
    if options["report"] is not None:
        found.write(options["report"], status)
    return status


def not_verified(found, reason):
    """Says why nothing was verified: the status that says so."""
    say(f"not verified: {reason}")
    found.reason = reason
    return NOT_VERIFIED


def checked(dist, options, found):
    """verified, with the failures that verify nothing: the exit status."""
    try:
        return verified(dist, options, found)
    except (ReleaseError, subprocess.CalledProcessError) as error:
        # A field that is not of its syntax (download.Refused), or a tool
        # that failed.
        return not_verified(found, str(error))
    except Exception:
        # Neither the release's fault nor a tool's, but this code's: its
        # traceback, and a status that claims nothing of the release.
        traceback.print_exc()
        return not_verified(found, "the tooling failed")


def read_sums(dist):
    """SHA256SUMS, read by its one parser, and the files it lists checked
    against it: (listed, differing, unlisted), the last the names of the
    folder's other entries. Refused where a listed file is missing or is
    not a regular file."""
    folder = os.open(dist, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        listed = download.sums(download.read_text(folder, "SHA256SUMS", download.MAX_SUMS_BYTES))
        differing = []
        for name, expected in listed.items():
            try:
                with download.open_regular(folder, name) as file:
                    if hashes.of_stream(file) != expected:
                        differing.append(name)
            except FileNotFoundError:
                raise download.Refused(f"the release lacks {name}, which SHA256SUMS lists, "
                                       "so nothing was verified") from None
        unlisted = sorted(set(os.listdir(folder)) - set(listed) - {"SHA256SUMS"})
    finally:
        os.close(folder)
    return listed, differing, unlisted


SIGNATURE = "SHA256SUMS" + signing.SIGNATURE


def signed(dist, key):
    """Checks SHA256SUMS's signature with the public key in the file key,
    before anything else of dist is read; whether it may go on."""
    if key is None:
        say(f"no signature was checked: --key KEYFILE checks {SIGNATURE} with the project's key")
        return True
    if not key.is_file():
        raise download.Refused(f"--key {key} is not a file")
    if not (dist / "SHA256SUMS").is_file() or (dist / "SHA256SUMS").is_symlink():
        raise download.Refused("SHA256SUMS is not a regular file")
    good, said = signing.verified(key, dist / "SHA256SUMS")
    print(said, end="" if said.endswith("\n") or not said else "\n")
    if not good:
        say(f"{SIGNATURE} is not a good signature of SHA256SUMS by the key in {key}: this is not "
            "the release that key signed")
        return False
    say(f"{SIGNATURE} is a good signature of SHA256SUMS by the key in {key}")
    return True


def the_record(dist, listed):
    """The name of the release's one build record, and what verify takes
    of it (download.record)."""
    records = [name for name in listed if name.startswith("toohot_") and
               name.endswith(".buildinfo")]
    if len(records) != 1:
        raise download.Refused(f"the release has {len(records)} build records, and one is "
                               "needed")
    folder = os.open(dist, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        text = download.read_text(folder, records[0], download.MAX_RECORD_BYTES)
    finally:
        os.close(folder)
    return records[0], download.record(text, records[0])


def verified(dist, options, found):
    """Checks the release in dist, and rebuilds it, saying what it finds in
    found: the exit status."""
    only = options["only"]
    good = signed(dist, options["key"])
    found.signature = "none" if options["key"] is None else "good" if good else "bad"
    if not good:
        return DIFFERS
    listed, differing, unlisted = read_sums(dist)
    unlisted = [name for name in unlisted if name != SIGNATURE]
    if differing:
        for name in differing:
            found.file(name, "differs", "SHA256SUMS")
            say(f"DIFFERS from SHA256SUMS: {name}")
        say("the files do not match SHA256SUMS, so this is not the release it lists")
        return DIFFERS
    say(f"SHA256SUMS matches its {len(listed)} files")
    name, fields, tarball, host = recorded_release(dist, listed, found)
    names = compared_names(listed, only, fields["release"], name, unlisted, found.skipped)
    with tempfile.TemporaryDirectory(prefix="toohot-verify-") as scratch:
        work = Path(scratch)
        os.chmod(work, 0o755)
        trusted = trusted_source(dist / tarball, fields, options["source"], work)
        mode = root_mode()
        try:
            return rebuilt(work, dist, only, listed, names, dist / name, fields, trusted, host,
                           found, mode, options["reuse"])
        except download.Refused:
            raise
        except (ReleaseError, subprocess.CalledProcessError, OSError) as error:
            # A tool that failed tells nothing of the release.
            print(error, file=sys.stderr)
            return not_verified(found, "the root could not be made")


def recorded_release(dist, listed, found):
    """The release's build record, checked to be of this machine's
    architecture and named as its release's: (its name, its fields, the
    name of the source tarball, the machine's architecture)."""
    name, fields = the_record(dist, listed)
    release, host = fields["release"], apt_module.host_architecture()
    found.release = release
    if fields["architecture"] != host:
        raise download.Refused(f"the release was built on {fields['architecture']}, and this "
                               f"machine is {host}")
    if name != buildinfo.name(release, host):
        raise download.Refused(f"the build record of release {release} is "
                               f"{buildinfo.name(release, host)}, not {name}")
    tarball = project.source_tarball(release)
    if tarball not in listed:
        raise download.Refused(f"the release has no source tarball {tarball}")
    return name, fields, tarball, host


def compared_names(listed, only, release, record, unlisted, skipped):
    """The names of the artefacts that the rebuild is compared with; each
    other file is added to skipped with why it is not compared."""
    names = sorted(listed)
    if only:
        names = sorted(name for target in only
                       for name in project.artefacts(target, release).names())
    naming_the_signed = []
    if project.signed_zip(release) in listed:
        kept = unsigned(names, release, record)
        naming_the_signed, names = sorted(set(names) - set(kept)), kept
    missing = [name for name in names if name not in listed]
    if missing:
        raise download.Refused(f"the release has no {', '.join(missing)}")
    skipped += [(name, "not rebuilt: --only")
                for name in sorted(set(listed) - set(names) - set(naming_the_signed))]
    skipped += [(name, "not rebuilt: signed, or naming the signed zip, and no rebuild has the key")
                for name in naming_the_signed]
    # A name that is not a plain file name is shown as data, not printed
    # to the terminal as it is.
    skipped += [(name if download.FILE_NAME.fullmatch(name) else ascii(name),
                 "not listed in SHA256SUMS") for name in unlisted]
    return names


def root_mode():
    """mmdebstrap's mode: root as root, else unshare, where this user may
    map the ids of a user namespace; Refused where neither."""
    if os.geteuid() == 0:
        return "root"
    user = apt_module.user_name() or str(os.geteuid())
    ranges = all(any(line.split(":")[0] in (user, str(os.geteuid()))
                     for line in Path(f"/etc/sub{kind}").read_text(encoding="utf-8").splitlines())
                 for kind in ("uid", "gid") if Path(f"/etc/sub{kind}").is_file()) and \
        Path("/etc/subuid").is_file() and Path("/etc/subgid").is_file()
    if shutil.which("newuidmap") and ranges and \
            subprocess.run(["unshare", "--user", "true"], stderr=subprocess.DEVNULL).returncode == 0:
        return "unshare"
    raise download.Refused(f"{user} is not root, and cannot make the root in a user namespace "
                           "either: that needs newuidmap (uidmap) and ranges of ids for "
                           f"{user} in /etc/subuid and /etc/subgid")


def trusted_source(tarball, fields, given, work, top=project.TOP):
    """The source tarball that the user trusts, which must be byte for
    byte the release's: the one given, or git archive of the record's
    commit in the checkout that verify runs from, as release/run makes it.
    Refused where there is neither."""
    if given is not None:
        trusted, how = given.resolve(), f"the tarball given, {given}"
        if not trusted.is_file():
            raise download.Refused(f"--source {given} is not a file")
    else:
        commit = fields["commit"]
        if not (top / ".git").exists():
            raise download.Refused(
                f"{top} is not a git checkout, so there is no source you trust: run "
                "release/verify from your own clone at a tag you trust, or name a source "
                "tarball you trust with --source FILE")
        if subprocess.run(["git", "-c", f"safe.directory={top}", "cat-file", "-e",
                           f"{commit}^{{commit}}"], cwd=top, stderr=subprocess.DEVNULL).returncode:
            raise download.Refused(
                f"the record's commit {commit} is not in the checkout {top}: fetch it, or name "
                "a source tarball you trust with --source FILE")
        trusted, how = work / tarball.name, f"git archive of {commit} in {top}"
        make.archive(commit, fields["release"], trusted, top)
    if not filecmp.cmp(trusted, tarball, shallow=False):
        raise download.Refused(f"{tarball.name} is not byte for byte {how}: it is not the "
                               "source you trust")
    say(f"{tarball.name} is byte for byte {how}")
    return trusted


def exchange(work, tarball, record):
    """The folder that mmdebstrap copies the hook's findings into, and
    copies of what the hooks read, which the root of a user namespace,
    another user, may read: the tarball, the record and the tooling."""
    out = work / "out"
    out.mkdir(mode=0o755)
    inputs = work / "in"
    shutil.copytree(Path(__file__).resolve().parent, inputs / "tooling" / __package__,
                    ignore=shutil.ignore_patterns("__pycache__", "tests"))
    shutil.copyfile(tarball, inputs / "source.tar.gz")
    shutil.copyfile(record, inputs / record.name)
    for path in [inputs, *inputs.rglob("*")]:
        path.chmod(0o755 if path.is_dir() else 0o644)
    return out, inputs


def libraries(fields, targets, work):
    """The recorded C libraries of the targets, an apt of their
    architectures, and those the archive no longer serves, as not_had
    gives them: the archive serves each version at one path only while it
    serves it at all."""
    wanted = set(sysroot.architectures(targets))
    fetched = [entry for entry in fields["fetched"] if entry["architecture"] in wanted]
    apt = apt_module.Apt(work / "apt", sorted(wanted))
    served = apt.served([f"{entry['package']}:{entry['architecture']}"
                         for entry in fetched]) if fetched else {}
    gone = [(key, entry["version"], max(served[key], default=None)) for entry in fetched
            for key in [f"{entry['package']}:{entry['architecture']}"]
            if entry["version"] not in served[key]]
    return fetched, apt, gone


def write_plan(work, dist, only, fields, tarball, record, host):
    """Writes the hooks' plan and what they read; the packages the root
    needs, the folder of the findings, that of the hooks' inputs, and the
    recorded C libraries that the archive no longer serves."""
    targets, recorded = only or project.target_names(), fields["depends"]
    fetched, apt, libraries_gone = libraries(fields, targets, work)
    # Every command release/run needs, and for the whole release every
    # recorded package, so that its record comes out the same.
    needs = debian.release_needs(targets, tests=False, checkout=False)
    include = sorted({package for packages in needs.values() for package in packages.split()}
                     | (set() if only else {bare(package, host) for package, _ in recorded}))
    (work / "preferences").write_text(preferences(changing_pins(recorded, host, apt), host),
                                      encoding="utf-8")
    out, inputs = exchange(work, tarball, record)
    plan = {"preferences": str(work / "preferences"),
            "names": sorted({package.split(":")[0] for package, _ in recorded} | set(include)),
            "tarball": str(inputs / "source.tar.gz"),
            "tarball_name": project.source_tarball(fields["release"]),
            "record": str(inputs / record.name), "only": only,
            "fetched": str(work / "fetched")}
    # The rebuild has no network: the C libraries of the record (or the
    # newest, where the archive no longer serves them), and for the whole
    # release glibc's source, are fetched here and checked.
    fetched = newest_in_place(fetched, libraries_gone, apt, inputs / record.name)
    prefetch(fetched, apt.source_uris(), work / "fetched")
    if not only:
        glibc_pieces(dist, fields["release"], apt, work / "glibc")
        plan["glibc"] = str(work / "glibc")
    (work / "plan.json").write_text(json.dumps(plan), encoding="utf-8")
    for path in [work, *work.iterdir(), *(work / "fetched").rglob("*"),
                 *(work / "glibc").rglob("*")]:
        if path not in (out, inputs):
            path.chmod(0o755 if path.is_dir() else 0o644)
    return include, out, inputs, libraries_gone, apt


def rebuilt(work, dist, only, listed, names, record, fields, tarball, host, found, mode,
            reuse=None):
    """Makes the root, rebuilds in it and compares, or takes the rebuild
    kept in the folder reuse where one of the same inputs is kept there:
    the exit status."""
    debian.need(debian.needs_of(["verify"]))
    include, out, inputs, libraries_gone, apt = write_plan(work, dist, only, fields, tarball,
                                                           record, host)
    command = root_command(work, include, mode, out)
    out = out / OUT.lstrip("/")
    decided = reuse and rebuild_inputs(work, only, tarball, include, inputs / record.name, apt,
                                       mode)
    kept = reuse and rebuilds.find(reuse, rebuilds.key(decided))
    found.rebuild = "taken" if kept else "made"
    if kept:
        say(f"the rebuild of {' '.join(only) or 'the release'} is taken from {kept}: one of "
            "exactly the same inputs, kept there before (VERIFYING.md)")
        rebuilds.take(kept, out)
    else:
        found.rebuild_differs = reuse and rebuilds.nearest(reuse, decided)
        if not made_root(work, (record, fields, only), command, mode, inputs, out):
            return not_verified(found, "mmdebstrap could not make the root")
    installed = installed_versions((out / "installed.txt").read_text(encoding="utf-8"))
    gone = not_had(fields["depends"], installed, not only) + libraries_gone
    found.not_had = gone
    for package, version, held in gone:
        say(f"recorded {package} {version} could not be had: the root took {held or 'none'}")
    if not gone:
        say("the root held exactly the recorded version of each of the packages it needed")
    if (out / "rebuild.status").read_text(encoding="utf-8") != "0":
        print((out / "rebuild.log").read_text(encoding="utf-8", errors="replace")[-8000:],
              file=sys.stderr)
        return not_verified(found, "the rebuild failed")
    if reuse and not kept:
        kept_here(reuse, decided, out, found)
    return verdict(out, dist, names, listed, gone, found)


def kept_here(reuse, decided, out, found):
    """Keeps the rebuild in out, made of the inputs decided, in the folder
    reuse, unless the archive moved while its root was made."""
    if json.loads((out / "indexes.json").read_text(encoding="utf-8")) == decided["indexes"]:
        rebuilds.keep(reuse, rebuilds.key(decided), out, decided)
        found.rebuild = "made and kept"
        say(f"this rebuild is kept in {reuse}, for a verify of exactly the same inputs")
    else:
        found.rebuild = "made, not kept"
        say("Debian's archive moved while the root was made: this rebuild is not kept")


def made_root(work, what, command, mode, inputs, out):
    """Runs mmdebstrap's command, which makes the root and rebuilds in it
    what (the record, its fields and the targets): whether it left the
    rebuild's findings in out (else its log is shown)."""
    record, fields, only = what
    say(f"making a root of Debian {apt_module.codename()} with the {len(fields['depends'])} "
        f"packages of {record.name} pinned, and rebuilding {' '.join(only) or 'the release'} "
        "in it")
    made = subprocess.run(command, env={
        **os.environ, "TOOHOT_VERIFY_PLAN": str(work / "plan.json"),
        # A user namespace's root may not read this user's own Python.
        "TOOHOT_VERIFY_PYTHON": sys.executable if mode == "root"
        else shutil.which("python3", path=buildinfo.DEBIAN_PATH),
        "PYTHONPATH": str(inputs / "tooling")})
    if made.returncode or not (out / "rebuild.status").is_file():
        log = work / "mmdebstrap.log"
        if log.is_file():
            print(log.read_text(encoding="utf-8", errors="replace")[-6000:], file=sys.stderr)
        return False
    return True


def rebuild_inputs(work, only, tarball, include, record, apt, mode):
    """Everything that decides the rebuild, for the key it is kept under
    (rebuilds.py): what the root is made of, what is rebuilt in it, and
    with what."""
    apt.update()
    mmdebstrap = subprocess.run(["mmdebstrap", "--version"], check=True, stdout=subprocess.PIPE,
                                text=True).stdout
    return {"tarball": hashes.of_file(tarball), "only": only, "include": include, "mode": mode,
            "tooling": rebuilds.tree(record.parent / "tooling"),
            "record": buildinfo.fetched(deb822.fields(record.read_text(encoding="utf-8"))),
            "preferences": (work / "preferences").read_text(encoding="utf-8"),
            "sources": (work / "sources.list").read_text(encoding="utf-8"),
            "options": machine_options(), "mmdebstrap": mmdebstrap,
            "indexes": rebuilds.indexes(apt.work / "state" / "lists"),
            "fetched": rebuilds.tree(work / "fetched"), "glibc": rebuilds.tree(work / "glibc")}


def newest_in_place(fetched, gone, apt, record):
    """The recorded C libraries fetched (download.record's entries), each
    that the archive no longer serves (gone, as libraries gives it) in
    the copy of the record that the rebuild reads (record) and in what it
    gives replaced by the newest version it serves, so that the rebuild
    takes that from here too."""
    newest = {package: held for package, _, held in gone}
    text, entries = record.read_text(encoding="utf-8"), []
    for entry in fetched:
        package = f"{entry['package']}:{entry['architecture']}"
        if package in newest:
            if newest[package] is None:
                raise download.Refused(f"Debian's archive serves no {package} at all, which "
                                       "the build record names")
            replaced = {**entry, "version": newest[package],
                        **in_archive(apt, package, newest[package])}
            text = text.replace(fetched_line(entry), fetched_line(replaced))
            entry = replaced
        entries.append(entry)
    record.write_text(text, encoding="utf-8")
    return entries


def fetched_line(entry):
    """entry as the record's Toohot-Fetched field gives it."""
    return (f" {entry['package']}:{entry['architecture']} (= {entry['version']}) "
            f"{entry['sha256']} {entry['path']}")


def in_archive(apt, package, version):
    """The SHA-256 and the path (quoted as a record's) of the package
    NAME:ARCH at version, as the archive's index that apt checked gives
    them."""
    shown, _ = apt.run("show", "--", f"{package}={version}", tool="apt-cache")
    fields = deb822.fields(shown)
    where = f"the archive's index of {package} {version}"
    path = fields.get("Filename", "").replace("+", "%2b").replace(":", "%3a")
    return {"sha256": download.check(download.SHA256, fields.get("SHA256", ""), "the SHA-256",
                                     where),
            "path": download.check(download.ARCHIVE_PATH, path, "the path", where)}


def prefetch(fetched, bases, into):
    """Fetches each recorded C library to into/PATH, PATH its path in the
    archive (checked by download.record, unquoted), checked against its
    recorded SHA-256 by apt's helper."""
    into.mkdir(exist_ok=True)
    for entry in fetched:
        # The path as apt's file method reads it: a plus or a colon at most
        # is quoted in it.
        target = into / unquote(entry["path"])
        target.parent.mkdir(parents=True, exist_ok=True)
        if not any(sysroot.helper_download(f"{base.rstrip('/')}/{entry['path']}", target,
                                           entry["sha256"]) for base in bases):
            raise ReleaseError(f"release/verify: no archive of {', '.join(bases)} serves "
                               f"{entry['path']} with the SHA-256 the build record gives")


def glibc_pieces(dist, release, apt, into):
    """Fetches into into, with apt, the pieces of glibc's source that the
    release's sources list says it holds, each checked against the SHA-256
    it gives there, and the archive's index of them (glibc_source.INDEX);
    nothing else, so that the rebuild, which reads them, names the same.
    Refused where the archive serves a piece no more or another one."""
    folder = os.open(dist, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        name = project.sources_list(release)
        pieces = download.glibc_pieces(download.read_text(folder, name, download.MAX_SUMS_BYTES),
                                       name)
    finally:
        os.close(folder)
    into.mkdir()
    apt.update()
    for version in pieces:
        apt.run("source", "--download-only", f"glibc={version}", cwd=into)
    index, _ = apt.run("showsrc", "glibc", tool="apt-cache")
    wanted = dict(piece for listed in pieces.values() for piece in listed)
    for path in into.iterdir():
        if path.name not in wanted:
            path.unlink()
    for piece, digest in wanted.items():
        if not (into / piece).is_file():
            raise download.Refused(f"Debian's archive no longer serves {piece}, which {name} "
                                   "says the release holds")
        if hashes.of_file(into / piece) != digest:
            raise download.Refused(f"{piece}, as Debian's archive serves it, is not the one "
                                   f"{name} names: its SHA-256 differs")
    (into / glibc_source.INDEX).write_text(index, encoding="utf-8")


def offer_fetched(root, fetched):
    """Puts the fetched C libraries into root as an archive of files that
    the rebuild's apt reads before any other, so that it fetches them from
    there without the network."""
    shutil.copytree(fetched, root / FETCHED.lstrip("/"))
    for path in [root / FETCHED.lstrip("/"), *(root / FETCHED.lstrip("/")).rglob("*")]:
        path.chmod(0o755 if path.is_dir() else 0o644)
    (root / "etc/apt/sources.list.d/0-recorded.sources").write_text(
        f"Types: deb\nURIs: file:{FETCHED}\nSuites: {apt_module.codename()}\n"
        "Components: main\n", encoding="utf-8")


def root_command(work, include, mode, out):
    """mmdebstrap's command line for the root, with the packages include,
    in mode, whose findings it copies to out."""
    if sum(len(name) + 1 for name in include) > MAX_INCLUDE:
        raise download.Refused(f"the root would need {len(include)} packages, whose names "
                               "are too long together for a command line")
    (work / "sources.list").write_text(
        "".join(line + "\n" for line in apt_module.debian_lines(apt_module.codename())),
        encoding="utf-8")
    # Python started as the tooling starts it (project.PYTHON's options).
    hook = (f'"$TOOHOT_VERIFY_PYTHON" {" ".join(project.PYTHON[1:])} -m toohot_release '
            'verify-hook "$1"')
    # /usr merged as Debian's own images and installers merge it, with
    # usr-is-merged and without the usrmerge that converts a system.
    return ["mmdebstrap", f"--mode={mode}", "--variant=apt", f"--include={','.join(include)}",
            f"--hook-dir={MERGED_USR}",
            # The root is thrown away: dpkg need not sync each file.
            # (Leaving out its manual pages would cost more than it saves:
            # mmdebstrap then filters each essential package through a
            # program of its own.)
            "--dpkgopt=force-unsafe-io",
            "--aptopt=APT::Install-Recommends \"false\"",
            *(f"--aptopt={option}" for option in machine_options()),
            f"--setup-hook={hook}", f"--customize-hook={hook}",
            f"--customize-hook=copy-out {OUT} {out}",
            f"--logfile={work / 'mmdebstrap.log'}", apt_module.codename(), "/dev/null",
            str(work / "sources.list")]


def report(work, dist, name):
    """diffoscope's report of the released and the rebuilt name. It parses
    the download's bytes in every format, so it runs on copies, as the
    rebuild's user, without network and in a pid namespace of its own."""
    released = work / "released" / dist.name
    released.mkdir(mode=0o755, parents=True, exist_ok=True)
    os.chmod(released.parent, 0o755)
    folder = os.open(dist, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        with download.open_regular(folder, name) as source, open(released / name, "wb") as copy:
            shutil.copyfileobj(source, copy)
    finally:
        os.close(folder)
    for path in (released / name, work / "rebuilt" / name):
        os.chmod(path, 0o644)
    os.chmod(work / "rebuilt", 0o755)
    command = ["diffoscope", str(released / name), str(work / "rebuilt" / name)]
    if os.geteuid() == 0:
        uid, gid = USER.split(":")
        command = ["unshare", "--pid", "--fork", "--kill-child", "--net", "--", "setpriv",
                   f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "env",
                   "HOME=/nonexistent", *command]
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout


def verdict(work, dist, names, listed, gone, found):
    """Compares what the rebuild made with SHA256SUMS, and says what that
    covers: the exit status."""
    same, differing = compare(work / "rebuilt", names, listed)
    skipped = found.skipped
    others = json.loads((work / "not-regular.json").read_text(encoding="utf-8"))
    for name in others:
        say(f"DIFFERS: {name} is not a regular file in the rebuild's output, and nothing was "
            "read of it")
    differing += [name for name in others if name not in differing]
    for name in same:
        found.file(name, "identical")
        say(f"identical: {name}")
    # Each report takes seconds, mostly disassembling: they are made side
    # by side and printed in turn.
    with concurrent.futures.ThreadPoolExecutor() as pool:
        reports = {name: pool.submit(report, work, dist, name)
                   for name in differing if (work / "rebuilt" / name).is_file()}
        for name in differing:
            found.file(name, "differs")
            say(f"DIFFERS: {name}")
            if name in reports:
                sys.stdout.buffer.write(reports[name].result())
                sys.stdout.flush()
            else:
                say(f"the rebuild made no {name}")
    for name, why in skipped:
        say(f"not compared: {name} ({why})")
    if not differing:
        say(f"verified: the source makes the bytes of every file compared ({len(same)})"
            + (f"; {len(skipped)} not compared, named above" if skipped else ""))
        return VERIFIED
    if gone:
        say(f"{len(differing)} differ ({', '.join(differing)}), and {len(gone)} recorded "
            f"versions could not be had ({', '.join(package for package, _, _ in gone)}): the "
            "difference may be theirs")
        return UNSURE
    say(f"{len(differing)} differ ({', '.join(differing)}) with exactly the recorded tools: "
        "the release is not what its source makes")
    return DIFFERS
