"""The C library that a release links with, for each Linux target whose
glibc is the archive's (cmake/linux-targets.table): the newest libc6,
libc6-dev and linux-libc-dev that Debian's archive serves for the target's
architecture, fetched with apt's own configuration and unpacked into a
folder of its own, one for each architecture.

usage: sysroot FOLDER TARGET...

Fetches the packages of each TARGET into FOLDER/ARCH, as release/run does,
for a preset built by hand: configure it with TOOHOT_SYSROOT=FOLDER/ARCH in
its environment.

Each folder holds packages.json, which names each package, its version,
architecture, source and SHA-256, and every file it unpacked: the record
of a build takes its files' owners from it, as no package database knows
them.
"""

import json
import re
import subprocess
import sys
from pathlib import Path
from urllib.parse import unquote

from . import apt as apt_module
from . import deb822, hashes, project
from .errors import ReleaseError

PACKAGES = ("libc6", "libc6-dev", "linux-libc-dev")
MANIFEST = "packages.json"


def archive_targets(names):
    """The targets named whose glibc is the archive's."""
    targets = project.linux_targets()
    return [targets[name] for name in names if name in targets
            and targets[name].glibc == "archive"]


def architectures(names):
    return sorted({target.debian for target in archive_targets(names)})


def fields(deb):
    """Package, Version, Architecture, and the source package and its
    version, of a .deb."""
    text = subprocess.run(["dpkg-deb", "-f", str(deb), "Package", "Version", "Architecture",
                           "Source"], check=True, stdout=subprocess.PIPE, text=True).stdout
    values = deb822.fields(text)
    source = values.get("Source", values["Package"])
    name, _, version = source.partition(" (")
    return {"package": values["Package"], "version": values["Version"],
            "architecture": values["Architecture"], "source": name,
            "source version": version.rstrip(")") or values["Version"]}


def extracted(deb, root):
    """Unpacks a .deb into root; the files it unpacked, as absolute paths,
    links among them. dpkg-deb names each entry as it unpacks it, a folder
    with a slash after its name: the data is unpacked once."""
    listed = subprocess.run(["dpkg-deb", "-X", str(deb), str(root)], check=True,
                            stdout=subprocess.PIPE).stdout
    return sorted("/" + name.removeprefix("./")
                  for name in listed.decode("utf-8", "surrogateescape").splitlines()
                  if not name.endswith("/"))


def unpack(debs, root, paths):
    """Unpacks the .debs into root, and writes its packages.json; paths
    gives each one's path in the archive, by its name."""
    root.mkdir(parents=True, exist_ok=True)
    packages = []
    for deb in sorted(debs):
        files = extracted(deb, root)
        packages.append({**fields(deb), "deb": deb.name, "sha256": hashes.of_file(deb),
                         "path": paths[deb.name], "files": files})
    with open(root / MANIFEST, "w", encoding="utf-8") as file:
        json.dump({"packages": packages}, file, indent=2, sort_keys=True)
        file.write("\n")


def fetch(apt, into, names):
    """Fetches and unpacks the newest packages that the archive serves for
    the targets named whose glibc is the archive's, each checked against
    the SHA-256 of the archive's signed index; the root of each, by Debian
    architecture."""
    wanted = architectures(names)
    if not wanted:
        return {}
    apt.update()
    packages = [f"{package}:{arch}" for arch in wanted for package in PACKAGES]
    printed, worked = apt.run("download", "--print-uris", *packages)
    if not worked:
        raise ReleaseError(f"{printed}\nrelease: apt-get download {' '.join(packages)} failed")
    bases = apt.source_uris()
    return fetch_recorded(bases, into, names, printed_entries(printed, bases))


def printed_entries(printed, bases):
    """What apt-get download --print-uris says of each .deb, as a build
    record names it: its package, architecture, path in its archive and
    SHA-256."""
    paths = archive_paths(printed, bases)
    entries = []
    for line in printed.splitlines():
        found = re.match(r"'[^']+' ((\S+)_\S+_(\S+)\.deb) \S+ SHA256:([0-9a-f]{64})$", line)
        if found:
            name, package, arch, digest = found.groups()
            entries.append({"package": package, "architecture": arch, "path": paths[name],
                            "sha256": digest})
    return entries


def archive_paths(printed, bases):
    """Each .deb's path in its archive, by its name, from apt-get download
    --print-uris's lines ('URI' NAME SIZE HASH): the URI less the base of
    the source it came from."""
    paths = {}
    for line in printed.splitlines():
        found = re.match(r"'([^']+)' (\S+) ", line)
        if not found:
            continue
        uri, name = found.groups()
        base = next((base for base in bases if uri.startswith(base.rstrip("/") + "/")), None)
        if base is None:
            raise ReleaseError(f"release: {uri} is of none of the sources {', '.join(bases)}")
        paths[name] = uri[len(base.rstrip("/")) + 1:]
    return paths


def helper_download(uri, target, digest):
    """Downloads uri to target with apt's helper, which checks its SHA-256
    and takes the machine's apt settings; whether it worked."""
    return subprocess.run(["/usr/lib/apt/apt-helper", "download-file", uri, str(target),
                           f"SHA256:{digest}"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def fetch_recorded(bases, into, names, recorded, download=helper_download):
    """Fetches and unpacks, for the targets named whose glibc is the
    archive's, the packages that a build record names (buildinfo.fetched),
    each from its path in any of the archives at bases, checked against its
    SHA-256: the C libraries of the recorded build, without reading the
    archives' indexes. The root of each, by Debian architecture."""
    debs = Path(into) / "debs"
    debs.mkdir(parents=True, exist_ok=True)
    roots = {}
    for arch in architectures(names):
        entries = [entry for entry in recorded if entry["architecture"] == arch]
        if sorted(entry["package"] for entry in entries) != sorted(PACKAGES):
            raise ReleaseError(f"release: the build record does not name {', '.join(PACKAGES)} "
                               f"of {arch}")
        paths = {}
        for entry in entries:
            target = debs / unquote(Path(entry["path"]).name)
            if not any(download(f"{base.rstrip('/')}/{entry['path']}", target, entry["sha256"])
                       for base in bases):
                raise ReleaseError(f"release: no archive of {', '.join(bases)} serves "
                                   f"{entry['path']} with the SHA-256 the build record gives")
            paths[target.name] = entry["path"]
        roots[arch] = Path(into) / arch
        unpack([debs / name for name in paths], roots[arch], paths)
    return roots


def manifest(root):
    """The packages.json of a root, or None where it has none."""
    path = Path(root) / MANIFEST
    if not path.is_file():
        return None
    with open(path, encoding="utf-8") as file:
        return json.load(file)


def main(argv):
    names = project.linux_targets()
    if len(argv) < 2 or argv[0].startswith("-") or any(name not in names for name in argv[1:]):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    into = Path(argv[0]).resolve()
    if not architectures(argv[1:]):
        print("sysroot: none of these targets links with the archive's glibc", file=sys.stderr)
        return 2
    roots = fetch(apt_module.Apt(into / "apt", architectures(argv[1:])), into, argv[1:])
    for arch, root in roots.items():
        print(f"{arch}: TOOHOT_SYSROOT={root}")
    return 0
