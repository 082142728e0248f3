"""Tries the signed repositories as their users do, over HTTP on the
loopback only: a server of Python's own (http.server) on 127.0.0.1, started
here and stopped at the end, serves them and broken copies of them.

usage: try-repository REPO [--upgrade NEWER]
  REPO  the repositories that release/run made (repository/), signed with
        the key that TOOHOT_OPENPGP_KEY names, which also signs the broken
        copies that only a key holder could make
  --upgrade
        the repositories of REPO's release and a rebuild of it, made with
        the same key (repository OUT DIST REBUILT-DIST --previous REPO):
        where toohot was installed from REPO, apt-get upgrade, dnf upgrade
        and zypper update take the rebuild's packages from it, and they
        answer

- apt, in a fresh root of the machine's Debian release made by mmdebstrap
  (its sources of Debian's archive removed after, so that only the loopback
  serves it): the key and the .sources file added as the README says, then
  apt-get update && apt-get install toohot, and toohot answers 120 and 100;
  first, with one byte of InRelease changed, and with a Packages checksum
  wrong in a well-signed InRelease, apt-get update fails with apt's own
  error and nothing is installed;
- dnf --installroot and zypper --root into empty roots, with the .repo
  file: toohot installs and answers; an RPM that is unsigned (in signed
  repodata) or changed is refused and nothing is installed;
- every other architecture: apt-get install -s toohot, in a configuration
  of its own for that architecture, resolves it from the server.

With --upgrade, toohot installed from REPO by apt, dnf and zypper is then
upgraded from NEWER, as users get a rebuild: apt-get update && apt-get
upgrade, and dpkg -s toohot shows the rebuild's Version; dnf upgrade, and
zypper update with its repository replaced by NEWER's, and rpm -q toohot
in each root its RPM release; and toohot answers 120 and 100.

The roots and the server go at the end. Its exit status:
  0  every try went as it should
  1  a try that did not, which it names; or, with a message on standard
     error that says why, one it could not make: REPO or NEWER that holds
     no signed repositories, a key that cannot sign, a tool that failed
  2  bad usage, or TOOHOT_OPENPGP_KEY that names no key
"""

import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from . import apt as apt_module
from . import debian, project, repository, signing
from .check import repository as checks
from .errors import ReleaseError

QUESTION = "What is the temperature out?\n"
ANSWERS = {"120": "It's too hot!\n", "100": "It's not too hot, let's go outside\n"}
# What apt says of each broken copy, in its own words.
APT_REFUSES = {"changed": "The following signatures were invalid",
               "checksum": "Hash Sum mismatch"}
DNF_REFUSES = {"unsigned": "is not signed", "changed": "checksum doesn't match"}
ZYPPER_REFUSES = {"unsigned": "File is unsigned", "changed": "Signature does not verify"}


# The folder that serves the repositories of the release and its rebuild.
UPGRADE = "upgrade"


class Failed(ReleaseError):
    """A try that did not go as it should."""


@contextlib.contextmanager
def served(folder):
    """http.server on 127.0.0.1 serving folder, on a port it chose; its
    URL. It is stopped, and waited for, afterwards."""
    server = subprocess.Popen([*project.PYTHON, "-u", "-m", "http.server", "--bind", "127.0.0.1",
                               "--directory", str(folder), "0"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        line = server.stdout.readline()
        port = re.search(r" port (\d+) ", line)
        if not port:
            raise Failed(f"http.server did not start: {line!r}")
        yield f"http://127.0.0.1:{port.group(1)}"
    finally:
        server.terminate()
        server.wait()


def wrong_checksum(top, architecture, home, fingerprint):
    """The apt repository in top with a wrong SHA-256 of one architecture's
    Packages in its Release, signed again with the right key."""
    release = top / "dists" / repository.SUITE / "Release"
    lines = release.read_text(encoding="utf-8").splitlines(keepends=True)
    for at, line in enumerate(lines):
        if re.fullmatch(rf" [0-9a-f]{{64}} +\d+ {repository.COMPONENT}/binary-{architecture}/"
                        r"Packages(\.gz)?\n", line):
            lines[at] = " " + "0" * 64 + line[65:]
    release.write_text("".join(lines), encoding="utf-8")
    repository.sign_release(release, home, fingerprint)


def holds_repositories(folder):
    """Refused unless folder holds the signed apt and dnf repositories
    that release/run makes."""
    for part in (Path("apt") / "dists" / repository.SUITE / "InRelease",
                 Path("rpm") / "repodata" / "repomd.xml"):
        if not (folder / part).is_file():
            raise ReleaseError(f"try-repository: {folder} holds no {part}, so it is not the "
                               "repositories that release/run makes")


def broken_copies(repo, into, key, newer=None):
    """Copies of repo in into: good/, apt-changed/, apt-checksum/,
    rpm-unsigned/ and rpm-changed/; and newer as upgrade/, where given."""
    native = apt_module.host_architecture()
    for name in ("good", "apt-changed", "apt-checksum", "rpm-unsigned", "rpm-changed"):
        shutil.copytree(repo, into / name)
    if newer:
        shutil.copytree(newer, into / UPGRADE)
    inrelease = into / "apt-changed" / "apt" / "dists" / repository.SUITE / "InRelease"
    inrelease.write_bytes(inrelease.read_bytes().replace(b"Label: toohot", b"Label: toohou", 1))
    rpms = sorted((into / "rpm-changed" / "rpm" / "packages").glob("*.rpm"))
    with repository.keys(key) as (home, fingerprint):
        wrong_checksum(into / "apt-checksum" / "apt", native, home, fingerprint)
        for path in rpms:
            data = path.read_bytes()
            path.write_bytes(data[:-1] + bytes([data[-1] ^ 1]))
            unsigned = into / "rpm-unsigned" / "rpm" / "packages" / path.name
            unsigned.write_bytes(rpm_unsigned(repo, path.name))
        index = into / "rpm-unsigned" / "rpm"
        shutil.rmtree(index / "repodata")
        repository.index_rpm(index, 0, home, fingerprint)


def rpm_unsigned(repo, name):
    """The bytes of the RPM name of repo without its signatures."""
    with tempfile.TemporaryDirectory(prefix="toohot-delsign-") as plain:
        copy = Path(plain) / name
        shutil.copyfile(repo / "rpm" / "packages" / name, copy)
        subprocess.run(["rpmsign", "--delsign", str(copy)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return copy.read_bytes()


def users_file(repo, name, base):
    """The .sources or .repo file of repo, at base instead of its URL."""
    text = (repo / name).read_text(encoding="utf-8")
    old = re.search(r"^(?:URIs: |baseurl=)(\S+)/(?:apt|rpm)$", text, re.M).group(1)
    return text.replace(old, base)


def chroot(root, *command, given=None):
    """Runs command in root; whether it worked, and what it said."""
    done = subprocess.run(["chroot", str(root), *command], input=given, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True,
                          env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
    return done.returncode == 0, done.stdout


def answers(root, command):
    """Fails unless toohot, run in root, answers 120 and 100 right."""
    for reply, answer in ANSWERS.items():
        done = subprocess.run(["chroot", str(root), command], input=f"{reply}\n",
                              stdout=subprocess.PIPE, text=True)
        if done.returncode or done.stdout != QUESTION + answer:
            raise Failed(f"toohot in {root} answers {reply} with {done.stdout!r}, status "
                         f"{done.returncode}")


def apt_in_root(root, plan):
    """The tries of apt in the fresh root, as the plan says them."""
    etc = root / "etc" / "apt"
    for path in [etc / "sources.list", *(etc / "sources.list.d").iterdir()]:
        path.unlink(missing_ok=True)
    keyring = root / repository.KEYRING_PATH.lstrip("/")
    keyring.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(plan["keyring"], keyring)
    keyring.chmod(0o644)
    sources = etc / "sources.list.d" / repository.SOURCES
    for case, text in plan["sources"].items():
        sources.write_text(text, encoding="utf-8")
        updated, said = chroot(root, "apt-get", "-q", "update")
        if case == "good":
            if not updated:
                raise Failed(f"apt-get update fails on the repository:\n{said}")
            installed, said = chroot(root, "apt-get", "-q", "-y", "install", "toohot")
            if not installed:
                raise Failed(f"apt-get install toohot fails:\n{said}")
            answers(root, "toohot")
            print("try-repository: apt installs toohot from the repository, which answers")
            continue
        if updated or APT_REFUSES[case] not in said:
            raise Failed(f"apt-get update of the {case} repository does not fail with "
                         f"{APT_REFUSES[case]!r}:\n{said}")
        installed, more = chroot(root, "apt-get", "-q", "-y", "install", "toohot")
        if installed or chroot(root, "dpkg", "-s", "toohot")[0]:
            raise Failed(f"apt installs toohot from the {case} repository:\n{more}")
        print(f"try-repository: apt-get update refuses the {case} repository: "
              f"{next(line for line in said.splitlines() if APT_REFUSES[case] in line)}")


def rebuilt(repo, newer):
    """The Debian Version and the RPM VERSION-RELEASE of the rebuild: of
    the one .deb and the one RPM of this machine's architecture that newer
    holds and repo does not."""
    found = []
    for folder, pattern, query in (
            (Path("apt") / repository.POOL, f"*_{apt_module.host_architecture()}.deb",
             ["dpkg-deb", "-f", "--", "PATH", "Version"]),
            (Path("rpm") / "packages", f"*.{project.native_target().rpm}.rpm",
             ["rpm", "-qp", "--qf", "%{VERSION}-%{RELEASE}", "--", "PATH"])):
        old = {path.name for path in (repo / folder).glob(pattern)}
        new = [path for path in sorted((newer / folder).glob(pattern))
               if path.name not in old and path.is_file() and not path.is_symlink()]
        if len(new) != 1:
            raise Failed(f"{newer / folder} holds {len(new)} packages for this machine that "
                         f"{repo / folder} does not, not the one of a rebuild")
        said = subprocess.run([str(new[0]) if part == "PATH" else part for part in query],
                              check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True).stdout.strip()
        if not re.fullmatch(r"[0-9][A-Za-z0-9.+~-]*", said):
            raise Failed(f"{new[0].name} is of a version that is none: {said!r}")
        found.append(said)
    return found


def apt_upgrade(root, plan):
    """apt-get update && apt-get upgrade from the repositories of the
    release and its rebuild, in the root that has toohot installed."""
    sources = root / "etc" / "apt" / "sources.list.d" / repository.SOURCES
    sources.write_text(plan["upgrade"]["sources"], encoding="utf-8")
    for command in (["update"], ["-y", "upgrade"]):
        worked, said = chroot(root, "apt-get", "-q", *command)
        if not worked:
            raise Failed(f"apt-get {' '.join(command)} fails on the rebuild's repository:\n{said}")
    worked, said = chroot(root, "dpkg", "-s", "toohot")
    wanted = f"Version: {plan['upgrade']['version']}"
    if not worked or wanted not in said.splitlines():
        raise Failed(f"apt-get upgrade does not bring toohot {plan['upgrade']['version']}:\n"
                     f"{said}")
    answers(root, "toohot")
    print(f"try-repository: apt-get upgrade brings the rebuild, dpkg -s toohot: {wanted}, "
          "which answers")


def hook_main(argv):
    """try-repository-hook ROOT: the tries in mmdebstrap's root; what went
    wrong goes into the plan's status file, which mmdebstrap leaves."""
    plan = json.loads(Path(os.environ["TOOHOT_TRY_PLAN"]).read_text(encoding="utf-8"))
    try:
        with open(plan["log"], "w", encoding="utf-8") as log, contextlib.redirect_stdout(log):
            apt_in_root(Path(argv[0]), plan)
            if plan.get("upgrade"):
                apt_upgrade(Path(argv[0]), plan)
        status = "0"
    except Failed as error:
        status = str(error)
    Path(plan["status"]).write_text(status, encoding="utf-8")
    return 0


def try_apt(base, repo, work, upgrade=None):
    """apt in a fresh root of the machine's Debian release; then, where
    upgrade is (NEWER, the rebuild's Version), its upgrade from NEWER."""
    plan = {"keyring": str(repo / repository.KEYRING), "status": str(work / "apt.status"),
            "log": str(work / "apt.log"),
            "sources": {case: users_file(repo, repository.SOURCES, f"{base}/apt-{case}")
                        for case in APT_REFUSES}}
    plan["sources"]["good"] = users_file(repo, repository.SOURCES, f"{base}/good")
    if upgrade:
        plan["upgrade"] = {"version": upgrade[1], "sources": users_file(
            upgrade[0], repository.SOURCES, f"{base}/{UPGRADE}")}
    (work / "plan.json").write_text(json.dumps(plan), encoding="utf-8")
    (work / "sources.list").write_text("".join(
        line + "\n" for line in apt_module.debian_lines(apt_module.codename())), encoding="utf-8")
    # Python started as the tooling starts it (project.PYTHON's options).
    hook = (f'"$TOOHOT_TRY_PYTHON" {" ".join(project.PYTHON[1:])} -m toohot_release '
            'try-repository-hook "$1"')
    made = subprocess.run(["mmdebstrap", "--variant=apt", "--quiet",
                           "--dpkgopt=force-unsafe-io", f"--customize-hook={hook}",
                           f"--logfile={work / 'mmdebstrap.log'}", apt_module.codename(),
                           "/dev/null", str(work / "sources.list")],
                          env={**os.environ, "TOOHOT_TRY_PLAN": str(work / "plan.json"),
                               "TOOHOT_TRY_PYTHON": sys.executable,
                               "PYTHONPATH": str(Path(__file__).resolve().parents[1])})
    status = work / "apt.status"
    if (work / "apt.log").is_file():
        print((work / "apt.log").read_text(encoding="utf-8"), end="")
    if made.returncode or not status.is_file():
        raise Failed("mmdebstrap could not make the root:\n"
                     + (work / "mmdebstrap.log").read_text(encoding="utf-8",
                                                           errors="replace")[-4000:])
    if status.read_text(encoding="utf-8") != "0":
        raise Failed(status.read_text(encoding="utf-8"))


def dnf(base, repo, root, case):
    """dnf install toohot into the empty root, from the copy case of the
    repository, with the .repo file; whether it worked, what it said."""
    repos = root.with_name(root.name + ".repos.d")
    repos.mkdir(parents=True)
    (repos / repository.REPO).write_text(users_file(repo, repository.REPO, f"{base}/{case}"),
                                         encoding="utf-8")
    done = run_dnf(root, "install", "toohot")
    return done.returncode == 0, done.stdout


def run_dnf(root, *command):
    """dnf into root, with the repositories of the .repo file beside it."""
    repos = root.with_name(root.name + ".repos.d")
    return subprocess.run(["dnf", "-y", f"--installroot={root}", f"--setopt=reposdir={repos}",
                           f"--setopt=cachedir={root}.cache", "--releasever=1", *command],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def try_client(name, install, refuses, base, repo, work):
    """An RPM client (dnf, zypper) into empty roots, install(base, repo,
    root, case): refused from the copies with an unsigned and a changed
    RPM, with the refusal that refuses gives, and installing from the
    repository."""
    for case, refusal in refuses.items():
        root = work / f"{name}-{case}"
        worked, said = install(base, repo, root, f"rpm-{case}")
        if worked or refusal not in said or (root / "usr/bin/toohot").exists():
            raise Failed(f"{name} does not refuse the {case} RPM with {refusal!r}:\n{said}")
        print(f"try-repository: {name} refuses the {case} RPM: "
              f"{next(line for line in said.splitlines() if refusal in line).strip()}")
    root = work / name
    worked, said = install(base, repo, root, "good")
    if not worked:
        raise Failed(f"{name} install toohot fails:\n{said}")
    answers(root, "/usr/bin/toohot")
    print(f"try-repository: {name} installs toohot from the repository, which answers")


def dnf_upgrade(base, newer, root, version):
    """dnf upgrade in the root that dnf installed toohot into, from the
    repositories of the release and its rebuild."""
    repos = root.with_name(root.name + ".repos.d")
    (repos / repository.REPO).write_text(users_file(newer, repository.REPO, f"{base}/{UPGRADE}"),
                                         encoding="utf-8")
    upgraded("dnf upgrade", root, version, run_dnf(root, "upgrade"))


def zypper_upgrade(base, newer, root, version):
    """zypper update in the root that zypper installed toohot into, its
    repository replaced by those of the release and its rebuild."""
    repo_file = root.with_name(root.name + ".repo")
    repo_file.write_text(users_file(newer, repository.REPO, f"{base}/{UPGRADE}"),
                         encoding="utf-8")
    command = ["zypper", "--non-interactive", "--root", str(root)]
    for step in (["removerepo", repository.REPO_ID], ["addrepo", str(repo_file)]):
        done = subprocess.run([*command, *step], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        if done.returncode:
            break
    else:
        done = subprocess.run([*command, "--gpg-auto-import-keys", "update", "toohot"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    upgraded("zypper update", root, version, done)


def upgraded(client, root, version, done):
    """That the client's upgrade (done) worked in root: rpm -q then names
    the rebuild's VERSION-RELEASE, and toohot answers."""
    if done.returncode:
        raise Failed(f"{client} fails on the rebuild's repository:\n{done.stdout}")
    wanted = f"toohot-{version}.{project.native_target().rpm}"
    queried = subprocess.run(["rpm", "--root", str(root), "-q", "toohot"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    if queried.returncode or queried.stdout != f"{wanted}\n":
        raise Failed(f"{client} does not bring {wanted}: rpm -q toohot says "
                     f"{queried.stdout!r}\n{done.stdout}")
    answers(root, "/usr/bin/toohot")
    print(f"try-repository: {client} brings the rebuild, rpm -q toohot: {wanted}, which "
          "answers")


def zypper(base, repo, root, case):
    """zypper --root: adds the .repo file of the copy case of the
    repository, then installs toohot; whether it worked, what it said."""
    repo_file = root.with_name(root.name + ".repo")
    repo_file.write_text(users_file(repo, repository.REPO, f"{base}/{case}"), encoding="utf-8")
    command = ["zypper", "--non-interactive", "--root", str(root)]
    added = subprocess.run([*command, "addrepo", str(repo_file)], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    if added.returncode:
        return False, added.stdout
    # The key is the one the user checked: zypper imports it without asking.
    done = subprocess.run([*command, "--gpg-auto-import-keys", "install", "toohot"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.returncode == 0, done.stdout


def try_architectures(base, repo, work):
    """apt-get install -s toohot for each architecture with a .deb."""
    options = checks.apt_options(work / "apt-s", repo / repository.KEYRING, f"{base}/good/apt")
    every = repository.debian_architectures()
    worked, said = checks.run(["apt-get", "-q", *options, "-o", f"APT::Architecture={every[0]}",
                               "-o", f"APT::Architectures={','.join(every)}", "update"])
    if not worked:
        raise Failed(f"apt-get update over HTTP fails:\n{said}")
    built = sorted({path.name.rsplit("_", 1)[1][:-len(".deb")]
                    for path in (repo / "apt" / repository.POOL).glob("*.deb")})
    for architecture in built:
        worked, said = checks.run(["apt-get", "-q", *options,
                                   "-o", f"APT::Architecture={architecture}",
                                   "-o", f"APT::Architectures={architecture}",
                                   "install", "-s", "toohot"])
        if not worked or "Inst toohot (" not in said:
            raise Failed(f"apt-get install -s toohot for {architecture} fails:\n{said}")
    print(f"try-repository: apt-get install -s resolves toohot for {' '.join(built)}")


def main(argv):
    if argv in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    if len(argv) not in (1, 3) or argv[0].startswith("-") or argv[1:2] not in ([], ["--upgrade"]) \
            or len(argv) == 3 and argv[2].startswith("-"):
        print(__doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    from .make import KEY_VARIABLE  # make, which names the key, runs repositories
    key = os.environ.get(KEY_VARIABLE)
    if not key:
        print(f"try-repository: {KEY_VARIABLE} names no key", file=sys.stderr)
        return 2
    repo = Path(argv[0]).resolve()
    newer = Path(argv[2]).resolve() if len(argv) == 3 else None
    for folder in filter(None, (repo, newer)):
        holds_repositories(folder)
    debian.need(debian.needs_of(["repository", "repository-try"]))
    with tempfile.TemporaryDirectory(prefix="toohot-try-") as work:
        work = Path(work)
        (work / "served").mkdir()
        broken_copies(repo, work / "served", signing.secret_key(key), newer)
        try:
            deb_version, rpm_version = rebuilt(repo, newer) if newer else (None, None)
            with served(work / "served") as base:
                try_architectures(base, repo, work)
                try_client("dnf", dnf, DNF_REFUSES, base, repo, work)
                if newer:
                    dnf_upgrade(base, newer, work / "dnf", rpm_version)
                try_client("zypper", zypper, ZYPPER_REFUSES, base, repo, work)
                if newer:
                    zypper_upgrade(base, newer, work / "zypper", rpm_version)
                try_apt(base, repo, work, (newer, deb_version) if newer else None)
        except Failed as error:
            print(f"{error}\ntry-repository: FAILED", file=sys.stderr)
            return 1
    print("try-repository: every try went as it should")
    return 0
