"""Rebuilds a downloaded release from its source and its build record, and
compares the bytes.

usage: release/verify DIST [--only TARGET...]
  DIST    the folder of the release: its SHA256SUMS, its source tarball, its
          build record (toohot_VERSION_ARCH.buildinfo) and its artefacts
  --only  rebuild and compare only these targets' artefacts (windows, or a
          target of cmake/linux-targets.table); without it, every file of
          SHA256SUMS

It checks SHA256SUMS against the files first. Then mmdebstrap makes a fresh
Debian root of the machine's Debian release from the machine's sources of
Debian's archive, with apt checking the archive's signatures, and the build
record's package versions pinned: where the archive no longer serves a
recorded version, the root takes the one it serves, and the report names
it. Packages that the machine's apt cache holds are taken from there. In
the root, a user who is not root unpacks the source tarball at another path
with another umask and time zone, and makes the release again without its
tests (release/run --no-tests), with the C libraries the record names where
the archive still serves them. Each artefact is compared with SHA256SUMS.
The root goes with mmdebstrap, and this leaves nothing behind but what it
prints.

Its exit status:
  0  every artefact compared came out bit for bit the same: the release is
     what its source makes, whatever versions the tools had
  1  the files do not match SHA256SUMS, or an artefact differs although the
     root held exactly the recorded versions: the release is not what its
     source and its tools make (diffoscope's report of each shows how)
  2  bad usage
  3  an artefact differs, and some recorded version could not be had: the
     difference may be the release's or that of the other tools; it names
     both
  4  nothing was verified: the release lacks its record or its source, it
     was not run as root, or the root or the rebuild failed (its log shows
     why)

It needs mmdebstrap, diffoscope and root, as mmdebstrap's root mode does.
"""

import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from . import apt as apt_module
from . import buildinfo, debian, project, sysroot

USAGE = "usage: release/verify DIST [--only TARGET...]"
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

# Where apt keeps the packages it downloaded.
APT_CACHE = Path("/var/cache/apt/archives")


def say(text):
    print(f"release/verify: {text}", flush=True)


def usage():
    print(f"{USAGE}\n  TARGET: {' '.join(project.target_names())}", file=sys.stderr)
    return USAGE_STATUS


def parse(argv):
    """(dist, targets), or None where the arguments are bad."""
    if not argv or argv[0].startswith("-"):
        return None
    only = []
    if len(argv) > 1:
        if argv[1] != "--only" or len(argv) == 2:
            return None
        only = argv[2:]
        if any(name not in project.target_names() for name in only) or \
                len(set(only)) != len(only):
            return None
    return Path(argv[0]), only


def sums(dist):
    """SHA256SUMS of dist: each file's digest, by name."""
    found = {}
    for line in (dist / "SHA256SUMS").read_text(encoding="utf-8").splitlines():
        digest, _, name = line.partition("  ")
        found[name] = digest
    return found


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
    work = Path(plan["work"])
    installed = subprocess.run(["chroot", str(root), "dpkg-query", "-W", "-f", buildinfo.QUERY],
                               check=True, stdout=subprocess.PIPE, text=True).stdout
    (work / "installed.txt").write_text(installed, encoding="utf-8")
    place = root / HOME.lstrip("/") / FOLDER
    place.mkdir(parents=True)
    for given in (plan["tarball"], plan["record"]):
        shutil.copyfile(given, place / Path(given).name)
    uid, gid = (int(part) for part in USER.split(":"))
    for path in [root / HOME.lstrip("/"), *(root / HOME.lstrip("/")).rglob("*")]:
        os.chown(path, uid, gid)
    top = place / project.top_folder(Path(plan["tarball"]).name)

    def inside(folder, *command):
        return ["chroot", f"--userspec={USER}", str(root), "env", "-i",
                f"--chdir=/{folder.relative_to(root)}", f"HOME={HOME}",
                f"PATH={buildinfo.DEBIAN_PATH}", f"TZ={TIME_ZONE}", *command]

    rebuild = ["release/run", "--no-tests"]
    if plan["only"]:
        rebuild += ["--only", *plan["only"]]
    else:
        rebuild += ["--source", f"../{Path(plan['tarball']).name}"]
    if plan["use_record"]:
        rebuild += ["--buildinfo", f"../{Path(plan['record']).name}"]
    with open(work / "rebuild.log", "w", encoding="utf-8") as log:
        status = subprocess.run(inside(place, "tar", "-xzf", Path(plan["tarball"]).name),
                                stdout=log, stderr=log, umask=UMASK).returncode
        if status == 0:
            print(f"$ {' '.join(rebuild)}", file=log, flush=True)
            status = subprocess.run(inside(top, *rebuild), stdout=log, stderr=log,
                                    umask=UMASK).returncode
    (work / "rebuilt").mkdir()
    if status == 0:
        for path in sorted((top / "dist").iterdir()):
            shutil.copyfile(path, work / "rebuilt" / path.name)
    (work / "rebuild.status").write_text(str(status), encoding="utf-8")
    return 0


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
        if made.is_file() and buildinfo.digest(made, "sha256") == listed[name]:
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
        f"{project.artefacts(project.WINDOWS, release).zip}, whose toohot.exe is the signed one "
        "less its signature (release/check shows it)"
        + (f", and not {', '.join(dropped)}, which name the signed zip" if dropped else ""))
    return [name for name in names if name not in left]


def main(argv):
    if argv in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    parsed = parse(argv)
    if parsed is None:
        return usage()
    dist, only = parsed
    dist = dist.resolve()
    if not (dist / "SHA256SUMS").is_file():
        print(f"release/verify: {dist} holds no SHA256SUMS: DIST is the folder of a release",
              file=sys.stderr)
        return usage()
    os.environ["LC_ALL"] = "C.UTF-8"

    checked = subprocess.run(["sha256sum", "--check", "--strict", "--quiet", "SHA256SUMS"],
                             cwd=dist)
    listed = sums(dist)
    if checked.returncode:
        say("the files do not match SHA256SUMS, so this is not the release it lists")
        return DIFFERS
    say(f"SHA256SUMS matches its {len(listed)} files")

    records = [name for name in listed if name.startswith("toohot_") and
               name.endswith(".buildinfo")]
    if len(records) != 1:
        say(f"not verified: the release has {len(records)} build records, and one is needed")
        return NOT_VERIFIED
    record = dist / records[0]
    fields = buildinfo.parse(record.read_text(encoding="utf-8"))
    release, host = fields.get("Version", ""), apt_module.host_architecture()
    if fields.get("Build-Architecture") != host:
        say(f"not verified: the release was built on {fields.get('Build-Architecture')}, and "
            f"this machine is {host}")
        return NOT_VERIFIED
    tarball = dist / project.source_tarball(release)
    if tarball.name not in listed:
        say(f"not verified: the release has no source tarball {tarball.name}")
        return NOT_VERIFIED
    names = sorted(name for target in only for name in project.artefacts(target, release).names())
    if not only:
        names = sorted(listed)
    if project.signed_zip(release) in listed:
        names = unsigned(names, release, record.name)
    missing = [name for name in names if name not in listed]
    if missing:
        say(f"not verified: the release has no {', '.join(missing)}")
        return NOT_VERIFIED

    if os.geteuid() != 0:
        say("not verified: making the root and rebuilding in it as another user needs root")
        return NOT_VERIFIED
    try:
        return rebuilt(dist, only, listed, names, record, fields, tarball, host)
    except (SystemExit, subprocess.CalledProcessError, OSError) as error:
        # A tool that failed tells nothing of the release.
        print(error, file=sys.stderr)
        say("not verified: the root could not be made")
        return NOT_VERIFIED


def rebuilt(dist, only, listed, names, record, fields, tarball, host):
    """Makes the root, rebuilds in it and compares: the exit status."""
    debian.need(debian.needs_of(["verify"]))
    targets = only or project.target_names()
    recorded = buildinfo.depends(fields)
    wanted_arch = set(sysroot.architectures(targets))
    fetched = [entry for entry in buildinfo.fetched(fields)
               if entry["architecture"] in wanted_arch]
    with tempfile.TemporaryDirectory(prefix="toohot-verify-") as scratch:
        work = Path(scratch)
        os.chmod(work, 0o755)
        # The C libraries' versions are asked of the archive, which serves
        # each version at one path only while it serves it at all.
        apt = apt_module.Apt(work / "apt", sorted(wanted_arch))
        served = apt.served([f"{entry['package']}:{entry['architecture']}"
                             for entry in fetched]) if fetched else {}
        libraries_gone = [(f"{entry['package']}:{entry['architecture']}", entry["version"],
                           max(served[f"{entry['package']}:{entry['architecture']}"],
                               default=None))
                          for entry in fetched
                          if entry["version"] not in
                          served[f"{entry['package']}:{entry['architecture']}"]]
        # Every command release/run needs, and for the whole release every
        # recorded package, so that its record comes out the same.
        needs = debian.release_needs(targets, tests=False, checkout=False)
        include = sorted({package for packages in needs.values() for package in packages.split()}
                         | (set() if only else {bare(package, host) for package, _ in recorded}))
        (work / "preferences").write_text(preferences(recorded, host), encoding="utf-8")
        (work / "sources.list").write_text(
            "".join(line + "\n" for line in apt_module.debian_lines(apt_module.codename())),
            encoding="utf-8")
        plan = {"work": str(work), "preferences": str(work / "preferences"),
                "names": sorted({package.split(":")[0] for package, _ in recorded} | set(include)),
                "tarball": str(tarball), "record": str(record), "only": only,
                "use_record": not libraries_gone}
        (work / "plan.json").write_text(json.dumps(plan), encoding="utf-8")
        hook = '"$TOOHOT_VERIFY_PYTHON" -B -m toohot_release verify-hook "$1"'
        # /usr merged as Debian's own images and installers merge it, with
        # usr-is-merged and without the usrmerge that converts a system.
        command = ["mmdebstrap", "--variant=apt", f"--include={','.join(include)}",
                   f"--hook-dir={MERGED_USR}",
                   # The root is thrown away: dpkg need not sync each file.
                   # (Leaving out its manual pages would cost more than it
                   # saves: mmdebstrap then filters each essential package
                   # through a program of its own.)
                   "--dpkgopt=force-unsafe-io",
                   "--aptopt=APT::Install-Recommends \"false\"",
                   *(f"--aptopt={option}" for option in machine_options()),
                   f"--setup-hook={hook}", f"--customize-hook={hook}",
                   f"--logfile={work / 'mmdebstrap.log'}", apt_module.codename(), "/dev/null",
                   str(work / "sources.list")]
        env = {**os.environ, "TOOHOT_VERIFY_PLAN": str(work / "plan.json"),
               "TOOHOT_VERIFY_PYTHON": sys.executable,
               "PYTHONPATH": str(Path(__file__).resolve().parents[1])}
        say(f"making a root of Debian {apt_module.codename()} with the {len(recorded)} packages of "
            f"{record.name} pinned, and rebuilding {' '.join(only) or 'the release'} in it")
        made = subprocess.run(command, env=env)
        status_file = work / "rebuild.status"
        if made.returncode or not status_file.is_file():
            log = work / "mmdebstrap.log"
            if log.is_file():
                print(log.read_text(encoding="utf-8", errors="replace")[-6000:], file=sys.stderr)
            say("not verified: mmdebstrap could not make the root")
            return NOT_VERIFIED
        installed = installed_versions((work / "installed.txt").read_text(encoding="utf-8"))
        gone = not_had(recorded, installed, not only) + libraries_gone
        for package, version, held in gone:
            say(f"recorded {package} {version} could not be had: the root took "
                f"{held or 'none'}")
        if not gone:
            say("the root held exactly the recorded version of each of the packages it needed")
        if status_file.read_text(encoding="utf-8") != "0":
            print((work / "rebuild.log").read_text(encoding="utf-8", errors="replace")[-8000:],
                  file=sys.stderr)
            say("not verified: the rebuild failed")
            return NOT_VERIFIED
        same, differing = compare(work / "rebuilt", names, listed)
        for name in same:
            say(f"identical: {name}")
        # Each report takes seconds, mostly disassembling: they are made
        # side by side and printed in turn.
        with concurrent.futures.ThreadPoolExecutor() as pool:
            reports = {name: pool.submit(subprocess.run, ["diffoscope", str(dist / name),
                                                          str(work / "rebuilt" / name)],
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                       for name in differing if (work / "rebuilt" / name).is_file()}
            for name in differing:
                say(f"DIFFERS: {name}")
                if name in reports:
                    sys.stdout.buffer.write(reports[name].result().stdout)
                    sys.stdout.flush()
                else:
                    say(f"the rebuild made no {name}")
    if not differing:
        say(f"verified: the source makes the bytes of every file compared ({len(same)})")
        return VERIFIED
    if gone:
        say(f"{len(differing)} differ ({', '.join(differing)}), and {len(gone)} recorded "
            f"versions could not be had ({', '.join(package for package, _, _ in gone)}): the "
            "difference may be theirs")
        return UNSURE
    say(f"{len(differing)} differ ({', '.join(differing)}) with exactly the recorded tools: "
        "the release is not what its source makes")
    return DIFFERS
