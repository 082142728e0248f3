"""The release's build record: toohot_VERSION_ARCH.buildinfo, in the fields
of Debian's .buildinfo (deb-buildinfo(5)), ARCH being the machine's Debian
architecture.

It names every Debian package, with its version and architecture, in the
dependency closure of what the build ran (the commands that release/run's
build and packing stages use, each target's compiler among them, and the
tools the records name) and, apart (Toohot-Fetched, with their SHA-256, as
they are unpacked and never installed), the C libraries fetched for the
targets; the
commit, in the source tarball's name and checksums; the environment the
build sets; and the SHA-256 (and, as the format asks, the MD5) of every
artefact. Nothing in it is typed: it is read from the package database, the
records and the release. It holds no date, path or user, so that whoever
makes the release again gets the same bytes.
"""

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

from . import apt, hashes, project, record

FORMAT = "1.0"
QUERY = "${binary:Package}\t${Version}\t${Architecture}\t${Depends}\t${Pre-Depends}\t${Provides}\n"


def name(release=None, architecture=None):
    return f"toohot_{release or project.identity()}_{architecture or apt.host_architecture()}" \
           ".buildinfo"


def parse_installed(text):
    """The installed packages, from dpkg-query -W -f QUERY: by name, each
    architecture's (version, architecture, dependencies); and what each
    virtual name is provided by."""
    packages, provided = {}, {}
    for line in text.splitlines():
        if not line:
            continue
        package, version, arch, depends, pre_depends, provides = line.split("\t")
        bare = package.split(":")[0]
        relations = ", ".join(part for part in (pre_depends, depends) if part)
        packages.setdefault(bare, []).append((version, arch, relations))
        for virtual in provides.split(","):
            if virtual.strip():
                provided.setdefault(re.split(r"[ (:]", virtual.strip())[0], []).append(bare)
    return packages, provided


def alternatives(relations):
    """The names of each relation's alternatives, in order."""
    found = []
    for relation in relations.split(","):
        names = [re.split(r"[ (:]", choice.strip())[0] for choice in relation.split("|")]
        if names and names[0]:
            found.append(names)
    return found


def closure(roots, packages, provided):
    """The installed packages that roots (names) need, roots included: for
    each relation, its first alternative that is installed, or that an
    installed package provides."""
    wanted, queue = set(), list(roots)
    while queue:
        bare = queue.pop()
        if bare in wanted:
            continue
        if bare not in packages:
            queue.extend(provided.get(bare, [])[:1])
            continue
        wanted.add(bare)
        for _, _, relations in packages[bare]:
            for names in alternatives(relations):
                chosen = next((choice for choice in names if choice in packages), None)
                if chosen is None:
                    chosen = next((provided[choice][0] for choice in names if choice in provided),
                                  None)
                if chosen is not None:
                    queue.append(chosen)
    return sorted(wanted)


def owners(paths):
    """The packages that own paths, by dpkg -S, as the record asks it."""
    return {package.split(":")[0]
            for package in record.parse_owners(record.dpkg_owners(paths)).values()}


def depends_lines(names, packages):
    """Installed-Build-Depends: each package of the closure with its
    version and architecture."""
    return [f"{bare}:{arch} (= {version})" for bare in names
            for version, arch, _ in sorted(packages[bare])]


def fetched_lines(fetched):
    """Toohot-Fetched: each package fetched for a target's C library, which
    is unpacked into a root of its own and never installed, as
    NAME:ARCH (= VERSION) SHA-256 PATH, PATH its path in the archive."""
    return sorted({f"{item['package']}:{item['architecture']} (= {item['version']}) "
                   f"{item['sha256']} {item['path']}" for item in fetched})


def text(release, commit, architectures, build_architecture, depends, environment, files,
         fetched=()):
    """The build record's text, in deb822 fields."""
    def field(key, lines):
        return f"{key}:\n" + "".join(f" {line}\n" for line in lines)

    files = sorted(files, key=lambda path: path.name)
    made = (f"Format: {FORMAT}\n"
            "Source: toohot\n"
            "Binary: toohot\n"
            f"Architecture: source {' '.join(architectures)}\n"
            f"Version: {release}\n"
            f"Toohot-Commit: {commit}\n")
    made += field("Checksums-Md5", [f"{hashes.of_file(path, 'md5')} {path.stat().st_size} "
                                    f"{path.name}" for path in files])
    made += field("Checksums-Sha256", [f"{hashes.of_file(path)} {path.stat().st_size} "
                                       f"{path.name}" for path in files])
    made += ("Build-Origin: Debian\n"
             f"Build-Architecture: {build_architecture}\n")
    made += field("Installed-Build-Depends", [line + ("," if at < len(depends) - 1 else "")
                                              for at, line in enumerate(depends)])
    if fetched:
        made += field("Toohot-Fetched", [line + ("," if at < len(fetched) - 1 else "")
                                         for at, line in enumerate(fetched)])
    made += field("Environment", [f'{key}="{value}"' for key, value in sorted(environment.items())])
    return made


# Where Debian's packages put commands: a user's own (pyenv's python3, say)
# are no package's, and may lie elsewhere on one user's PATH.
DEBIAN_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def commands_run(needs):
    """The resolved paths of the commands of needs (debian.py's tables), as
    Debian's packages install them."""
    paths = []
    for command in needs:
        found = command if "/" in command else shutil.which(command, path=DEBIAN_PATH)
        if found and os.path.exists(found):
            paths.append(os.path.realpath(found))
    return paths


def installed():
    """The machine's packages, as parse_installed gives them."""
    return parse_installed(subprocess.run(["dpkg-query", "-W", "-f", QUERY], check=True,
                                          stdout=subprocess.PIPE, text=True).stdout)


def closure_of(needs):
    """The installed packages that the commands of needs, and the tools
    every record names, run with."""
    packages, provided = installed()
    ran = commands_run([*needs, record.PACKAGE_TOOL, record.RELEASE_FILE])
    return closure(owners(ran), packages, provided)


def write(dist, release, commit, architectures, needs, records, environment):
    """Writes the build record into dist, of every file there but
    SHA256SUMS and the bill; its path. architectures are the Debian ones of
    the Linux targets built, needs the commands the build ran (as
    debian.py's tables give them), records the records of the builds."""
    packages, provided = installed()
    loaded = []
    for path in records:
        with open(path, encoding="utf-8") as file:
            loaded.append(json.load(file))
    roots = owners(commands_run(needs)) | {tool["package"] for made in loaded
                                           for tool in made["tools"]}
    fetched = [item for made in loaded for item in made.get("fetched", [])]
    depends = depends_lines(closure(roots, packages, provided), packages)
    files = [path for path in Path(dist).iterdir()
             if path.name not in ("SHA256SUMS", project.bill(release))]
    out = Path(dist) / name(release)
    out.write_text(text(release, commit, architectures, apt.host_architecture(), depends,
                        environment, files, fetched_lines(fetched)), encoding="utf-8")
    return out


def depends(fields, key="Installed-Build-Depends"):
    """A field of packages (Installed-Build-Depends, Toohot-Fetched) as
    (NAME:ARCH, version), in its order."""
    found = []
    for entry in fields.get(key, "").split(","):
        if not entry.strip():
            continue
        matched = re.fullmatch(r"\s*(\S+:\S+) \(= (\S+)\)(\s+[0-9a-f]{64}\s+\S+)?\s*", entry)
        found.append((matched.group(1), matched.group(2)) if matched else (entry.strip(), None))
    return found


def fetched(fields):
    """The packages of Toohot-Fetched, each with its package, architecture,
    version, SHA-256 and path in the archive."""
    found = []
    for entry in fields.get("Toohot-Fetched", "").split(","):
        matched = re.fullmatch(r"\s*([^:\s]+):(\S+) \(= (\S+)\)\s+([0-9a-f]{64})\s+(\S+)\s*",
                               entry)
        if matched:
            found.append(dict(zip(("package", "architecture", "version", "sha256", "path"),
                                  matched.groups())))
    return found
