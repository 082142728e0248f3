"""apt, with a configuration of the release's own: the machine's sources
(binary and source), apt's state and cache in a folder of the job's, no
installed packages, and the architectures it is asked for. apt checks the
archive's signatures as it always does; the machine's apt and dpkg are left
as they are."""

import re
import subprocess
from pathlib import Path


def source_lists(into):
    """Writes the machine's apt sources into the folder into, each for
    binary packages and for source."""
    into.mkdir(parents=True, exist_ok=True)
    for path in sorted(Path("/etc/apt/sources.list.d").glob("*.sources")):
        text = path.read_text(encoding="utf-8")
        (into / path.name).write_text(re.sub(r"^Types:.*$", "Types: deb deb-src", text,
                                             flags=re.M), encoding="utf-8")
    plain = Path("/etc/apt/sources.list")
    if plain.is_file():
        lines = [line for line in plain.read_text(encoding="utf-8").splitlines()
                 if line.startswith("deb ")]
        lines += [line.replace("deb ", "deb-src ", 1) for line in lines]
        (into / "machine.list").write_text("".join(line + "\n" for line in lines),
                                           encoding="utf-8")


def host_architecture():
    return subprocess.run(["dpkg", "--print-architecture"], check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip()


class Apt:
    """apt-get and apt-cache on the folder work, for the Debian
    architectures given besides the machine's own."""

    def __init__(self, work, architectures=()):
        self.work = Path(work)
        host = host_architecture()
        self.architectures = list(dict.fromkeys([host, *architectures]))
        user = subprocess.run(["id", "-un"], check=True, stdout=subprocess.PIPE,
                              text=True).stdout.strip()
        for folder in ("state/lists/partial", "cache/archives/partial"):
            (self.work / folder).mkdir(parents=True, exist_ok=True)
        # No package is installed, as far as this apt knows.
        (self.work / "status").touch()
        source_lists(self.work / "sources.list.d")
        self.options = [
            "-o", "Dir::Etc::SourceList=/dev/null",
            "-o", f"Dir::Etc::SourceParts={self.work / 'sources.list.d'}",
            "-o", f"Dir::State={self.work / 'state'}",
            "-o", f"Dir::State::status={self.work / 'status'}",
            "-o", f"Dir::Cache={self.work / 'cache'}",
            # Kept, so that each call after the update reads the indexes
            # at once; a machine may be set to keep none.
            "-o", "Dir::Cache::pkgcache=pkgcache.bin",
            "-o", "Dir::Cache::srcpkgcache=srcpkgcache.bin",
            "-o", "Acquire::GzipIndexes=false", "-o", "Acquire::Languages=none",
            "-o", f"APT::Architecture={host}",
            "-o", f"APT::Architectures={','.join(self.architectures)}",
            "-o", "Debug::NoDropPrivs=true", "-o", f"APT::Sandbox::User={user}",
        ]
        self.updated = False

    def source_uris(self):
        """The URIs of the archives of the sources, in their order."""
        found = []
        for path in sorted((self.work / "sources.list.d").iterdir()):
            for line in path.read_text(encoding="utf-8").splitlines():
                if line.startswith("URIs:"):
                    found += line.split()[1:]
                elif line.startswith(("deb ", "deb-src ")):
                    found.append(re.sub(r"\[[^]]*\]", " ", line).split()[1])
        return list(dict.fromkeys(found))

    def command(self, tool="apt-get"):
        return [tool, "-q", *self.options]

    def run(self, *arguments, tool="apt-get", cwd=None):
        """Runs the tool; its output, and whether it worked."""
        done = subprocess.run([*self.command(tool), *arguments], cwd=cwd, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        return done.stdout, done.returncode == 0

    def update(self):
        if self.updated:
            return
        output, worked = self.run("update")
        if not worked:
            raise SystemExit(f"{output}\nrelease: apt-get update of the machine's sources, for "
                             f"{' '.join(self.architectures)}, failed")
        self.updated = True

    def candidates(self, packages):
        """The version apt takes of each package (NAME:ARCH), the newest
        its sources serve; None for one they do not serve."""
        self.update()
        output, _ = self.run("policy", *packages, tool="apt-cache")
        found = parse_policy(output, self.architectures[0])
        return {package: found.get(package) for package in packages}


def parse_policy(text, host):
    """The candidate of each package that apt-cache policy's output names,
    by NAME:ARCH; None where it has none."""
    found, current = {}, None
    for line in text.splitlines():
        if line and not line.startswith(" "):
            current = line.rstrip(":")
            # apt names a package of the machine's own architecture without it.
            if ":" not in current:
                current = f"{current}:{host}"
            found[current] = None
        elif current and line.strip().startswith("Candidate:"):
            value = line.split(":", 1)[1].strip()
            found[current] = None if value == "(none)" else value
    return found
