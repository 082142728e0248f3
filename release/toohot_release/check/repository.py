"""Checks the signed repositories that the release tooling's repository
command makes, with their clients' own tools, against the maintainer's
public key.

usage: release/check --repository REPO KEY [DIST]
  REPO  the repositories' folder (apt/, rpm/ and the files users add)
  KEY   the maintainer's public key, armoured or binary, that users check
        the fingerprint of; the key files in REPO must be this key
  DIST  the release that REPO was made of: each signed RPM must then be
        its unsigned RPM with a signature

The checks, by id:
  keys            the binary keyring and the armoured key in REPO, which
                  users add, are KEY, by fingerprint
  apt-update      apt-get update, in a configuration of its own, takes the
                  repository: InRelease's signature and every index's hash
  apt-resolve     for each architecture with a .deb, apt-get install -s
                  toohot resolves it, and apt-get download checks its hash
  rpm-signature   rpm -K, with every check on, passes each signed RPM
  rpm-same        each signed RPM holds the header and payload of DIST's
  repodata        dnf, with repo_gpgcheck=1 and gpgcheck=1, reads the
                  repodata and finds toohot for each RPM architecture
"""

import shutil
import subprocess
import sys
import tempfile
import urllib.parse
from pathlib import Path

from .. import apt as apt_module
from .. import debian, repository
from ..errors import ReleaseError
from ..findings import Finding


def dearmored(key, into):
    """The public key in the file key as a binary keyring in the folder
    into, as apt's Signed-By takes it."""
    out = into / "key.gpg"
    with open(key, "rb") as given, open(out, "wb") as written:
        done = subprocess.run(["gpg", "--batch", "--homedir", str(into), "--dearmor"],
                              stdin=given, stdout=written, stderr=subprocess.DEVNULL)
    if done.returncode:
        out.write_bytes(Path(key).read_bytes())
    subprocess.run(["gpgconf", "--homedir", str(into), "--kill", "all"],
                   stderr=subprocess.DEVNULL, check=False)
    return out


def apt_options(work, keyring, uri):
    """apt with its state in work, no package installed, and the apt
    repository at uri as its only source, signed by keyring."""
    for folder in ("state/lists/partial", "cache/archives/partial", "sources"):
        (work / folder).mkdir(parents=True, exist_ok=True)
    (work / "status").touch()
    # apt reads a Signed-By that holds a blank as fingerprints, so the
    # keyring goes beside the sources, in work, where the caller's path may
    # hold any character.
    signed_by = work / "sources" / repository.KEYRING
    if any(character.isspace() for character in str(signed_by)):
        raise ReleaseError(f"apt cannot take a keyring at {signed_by}: its path holds a blank")
    shutil.copyfile(keyring, signed_by)
    (work / "sources" / "toohot.sources").write_text(
        f"Types: deb\nURIs: {uri}\nSuites: {repository.SUITE}\n"
        f"Components: {repository.COMPONENT}\nSigned-By: {signed_by}\n", encoding="utf-8")
    return ["-o", "Dir::Etc::SourceList=/dev/null",
            "-o", f"Dir::Etc::SourceParts={work / 'sources'}",
            "-o", "Dir::Etc::Parts=/dev/null", "-o", "Dir::Etc::Preferences=/dev/null",
            "-o", "Dir::Etc::PreferencesParts=/dev/null",
            "-o", f"Dir::State={work / 'state'}", "-o", f"Dir::State::status={work / 'status'}",
            "-o", f"Dir::Cache={work / 'cache'}", "-o", "Dir::Cache::pkgcache=",
            "-o", "Dir::Cache::srcpkgcache=", "-o", "Acquire::Languages=none",
            "-o", "Debug::NoDropPrivs=true", *apt_module.sandbox_options()]


def run(command, cwd=None):
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True)
    return done.returncode == 0, done.stdout


def check_apt(repo, keyring, scratch):
    """apt-update and apt-resolve."""
    top = repo / "apt"
    options = apt_options(scratch / "apt", keyring, file_url(top))
    everything = repository.debian_architectures()
    worked, said = run(["apt-get", "-q", *options, "-o", f"APT::Architecture={everything[0]}",
                        "-o", f"APT::Architectures={','.join(everything)}", "update"])
    # apt says W: where it takes a repository it should not trust fully.
    if not worked or any(line.startswith(("W:", "E:", "Err:")) for line in said.splitlines()):
        return [Finding("apt", "apt-update", f"apt-get update fails:\n{said}")]
    findings = []
    pool = top / repository.POOL
    built = sorted({path.name.rsplit("_", 1)[1][:-len(".deb")] for path in pool.glob("*.deb")})
    for architecture in built:
        own = [*options, "-o", f"APT::Architecture={architecture}",
               "-o", f"APT::Architectures={architecture}"]
        worked, said = run(["apt-get", "-q", *own, "install", "-s", "toohot"])
        if not worked or "Inst toohot (" not in said:
            findings.append(Finding(f"apt {architecture}", "apt-resolve",
                                    f"apt-get install -s toohot does not install it:\n{said}"))
            continue
        fetched = scratch / "apt" / architecture
        fetched.mkdir()
        worked, said = run(["apt-get", "-q", *own, "download", f"toohot:{architecture}"],
                           cwd=fetched)
        if not worked:
            findings.append(Finding(f"apt {architecture}", "apt-resolve",
                                    f"apt-get download toohot fails:\n{said}"))
    return findings


def rpm_database(key, scratch):
    database = scratch / "rpmdb"
    database.mkdir()
    subprocess.run(["rpm", "--dbpath", str(database), "--import", str(key)], check=True)
    return database


def check_rpms(repo, key, dist, scratch):
    """rpm-signature and rpm-same."""
    database = rpm_database(key, scratch)
    findings = []
    for path in sorted((repo / "rpm" / "packages").glob("*.rpm")):
        signed = plain(path, scratch / "signed.rpm")
        worked, said = run(["rpm", "--dbpath", str(database), "--define",
                            "_pkgverify_level all", "-K", str(signed)])
        if not worked:
            findings.append(Finding(path.name, "rpm-signature", f"rpm -K fails: {said}"))
        unsigned = Path(dist) / path.name if dist else None
        if unsigned and (not unsigned.is_file()
                         or repository.digests(plain(unsigned, scratch / "unsigned.rpm"))
                         != repository.digests(signed)):
            findings.append(Finding(path.name, "rpm-same", f"its header and payload are not "
                                    f"those of {unsigned.name} of the release"))
    return findings


def plain(path, copy):
    """A copy of path at the plain path copy: rpm takes the brackets of a
    path for a pattern."""
    shutil.copyfile(path, copy)
    return copy


def file_url(path):
    return f"file://{urllib.parse.quote(str(path))}"


def dnf_command(repo, key, scratch, architecture):
    """dnf in an empty root of its own, the repository its only one, with
    the .repo file's checks and the key given."""
    repos = scratch / "dnf" / "repos.d"
    repos.mkdir(parents=True, exist_ok=True)
    text = repository.repo_file("BASE").replace("BASE/rpm", file_url(repo / "rpm"))
    text = text.replace(f"BASE/{repository.ARMORED}", file_url(Path(key).resolve()))
    (repos / "toohot.repo").write_text(text, encoding="utf-8")
    root = scratch / "dnf" / architecture
    return ["dnf", "-q", "-y", f"--installroot={root}", f"--setopt=reposdir={repos}",
            f"--setopt=cachedir={root}-cache", "--releasever=1", "--disablerepo=*",
            "--enablerepo=toohot", f"--forcearch={architecture}"]


def check_repodata(repo, key, scratch):
    """repodata."""
    findings = []
    architectures = sorted({path.name.rsplit(".", 2)[1]
                            for path in (repo / "rpm" / "packages").glob("*.rpm")})
    for architecture in architectures:
        worked, said = run([*dnf_command(repo, key, scratch, architecture), "repoquery",
                            "--arch", architecture, "--qf", "%{name}.%{arch}", "toohot"])
        if not worked or f"toohot.{architecture}" not in said.split():
            findings.append(Finding(f"rpm {architecture}", "repodata",
                                    f"dnf does not find toohot in the repodata:\n{said}"))
    return findings


def fingerprints(path, scratch):
    """The fingerprints of the keys in the file path, as gpg reads them."""
    home = scratch / "show-keys"
    home.mkdir(mode=0o700, exist_ok=True)
    done = subprocess.run(["gpg", "--homedir", str(home), "--batch", "--with-colons",
                           "--show-keys", "--", str(path)], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
    subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "all"],
                   stderr=subprocess.DEVNULL, check=False)
    return sorted(line.split(":")[9] for line in done.stdout.splitlines()
                  if line.startswith("fpr:")) if done.returncode == 0 else []


def check_keys(repo, key, scratch):
    """keys."""
    wanted = fingerprints(key, scratch)
    return [Finding(name, "keys", f"holds the keys {', '.join(found) or 'none'}, and the "
                    f"maintainer's is {', '.join(wanted)}")
            for name in (repository.KEYRING, repository.ARMORED)
            for found in [fingerprints(repo / name, scratch)] if found != wanted]


def findings_of(repo, key, dist=None):
    """Every finding of the checks on the repositories in repo."""
    repo = Path(repo).resolve()
    with tempfile.TemporaryDirectory(prefix="toohot-check-repository-") as scratch:
        scratch = Path(scratch)
        keyring = dearmored(key, scratch)
        findings = check_keys(repo, key, scratch)
        findings += check_apt(repo, keyring, scratch)
        findings += check_rpms(repo, key, dist, scratch)
        findings += check_repodata(repo, key, scratch)
    return sorted(set(findings))


def main(argv):
    if argv in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    if len(argv) not in (2, 3) or any(argument.startswith("-") for argument in argv):
        print(__doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    return checked(*argv)


def checked(repo, key, dist=None):
    """Checks the repositories in repo, with what the checks need
    installed, and reports the findings; the exit status."""
    debian.need(debian.needs_of(["repository", "repository-try"]))
    findings = findings_of(repo, key, dist)
    for finding in findings:
        print(" | ".join(str(finding).splitlines()))
    if findings:
        print(f"release/check: the repositories in {repo} are not as they should be: "
              f"{len(findings)} findings", file=sys.stderr)
        return 1
    print(f"release/check: the repositories in {repo} are as they should be")
    return 0
