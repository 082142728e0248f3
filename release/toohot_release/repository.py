"""The signed package repositories that users install toohot from, made
from one or more releases with the distributions' own tools: an apt
repository (apt-ftparchive) and a dnf/zypper one (createrepo_c), each
signed with the maintainer's OpenPGP key, the key that signs SHA256SUMS.

usage: repository OUT DIST... [--url URL] [--epoch SECONDS] [--previous REPO]
  OUT    the folder to write (it is made afresh), ready for a static web
         host: apt/, rpm/, the public key and the files users add
  DIST   a release, as release/run makes it; a later one's packages go
         beside the earlier ones'
  --url  where OUT is served (TOOHOT_REPOSITORY_URL, else packages/ below the
         home page)
  --epoch the date of the indexes (SOURCE_DATE_EPOCH, else the commit's)
  --previous the repositories as published: each RPM they hold signed
         keeps its bytes, so that no name changes its content

The key is the file that TOOHOT_OPENPGP_KEY names. Every file but the
signatures (InRelease, Release.gpg, repomd.xml.asc, and the signed RPMs with
the repodata that names their checksums) has the same bytes whoever makes
it from the same releases.
"""

import contextlib
import email.utils
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from . import debian, project, signing
from .errors import ReleaseError

# Where the repository is served, where it is not below the home page.
URL_VARIABLE = "TOOHOT_REPOSITORY_URL"
SUITE, COMPONENT = "stable", "main"
ORIGIN = "toohot"
# The .repo file's section: the id that dnf and zypper give the repository.
REPO_ID = "toohot"
KEYRING, ARMORED = "toohot-archive-keyring.gpg", "toohot-archive-keyring.asc"
SOURCES, REPO = "toohot.sources", "toohot.repo"
# Where users put the keyring, which the .sources file names.
KEYRING_PATH = f"/etc/apt/keyrings/{KEYRING}"
POOL = Path("pool") / COMPONENT / "t" / "toohot"


class RepositoryError(ReleaseError):
    """An expected failure: what is wrong, in one sentence."""


def debian_architectures():
    return [target.debian for target in project.linux_targets().values()]


def url(homepage=None):
    """Where the repository is served: TOOHOT_REPOSITORY_URL, else below
    the home page, the build's unless one is given."""
    return os.environ.get(URL_VARIABLE) or project.packages(homepage or project.default_homepage())


@contextlib.contextmanager
def keys(key):
    """A GNUPGHOME of its own holding the secret key in the file key, and
    the key's fingerprint; gone, agent and all, afterwards."""
    with tempfile.TemporaryDirectory(prefix="toohot-repo-gnupg-") as home:
        os.chmod(home, 0o700)
        try:
            signing.gpg(home, "--import", "--", str(key), stderr=subprocess.DEVNULL)
            listed = signing.gpg(home, "--list-secret-keys", "--with-colons",
                                 stdout=subprocess.PIPE, text=True).stdout
            fingerprints = [line.split(":")[9] for line in listed.splitlines()
                            if line.startswith("fpr:")]
            if not fingerprints:
                raise RepositoryError(f"{key} holds no secret key")
            yield Path(home), fingerprints[0]
        finally:
            subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"],
                           stderr=subprocess.DEVNULL, check=False)


def packages(dists):
    """The .debs and RPMs of the releases, by name; fails where two hold
    files of one name with different bytes."""
    found = {}
    for dist in dists:
        for path in sorted(Path(dist).iterdir()):
            if not path.name.endswith((".deb", ".rpm")) or not path.is_file() \
                    or path.is_symlink():
                continue
            if path.name in found and found[path.name].read_bytes() != path.read_bytes():
                raise RepositoryError(f"{path.name} of {dist} is not the file of that name of "
                                      f"{found[path.name].parent}: no name may be reused")
            found[path.name] = path
    return found


def stanzas(text):
    """The stanzas of a Packages index, sorted, so that the order in which
    apt-ftparchive walks the pool does not show."""
    blocks = [block.strip("\n") for block in text.split("\n\n") if block.strip()]
    return "".join(block + "\n\n" for block in sorted(blocks))


def apt_indexes(top, architecture):
    """Writes Packages and Packages.gz of one architecture."""
    folder = top / "dists" / SUITE / COMPONENT / f"binary-{architecture}"
    folder.mkdir(parents=True)
    listed = subprocess.run(["apt-ftparchive", "--arch", architecture, "packages",
                             str(POOL.parent.parent)], cwd=top, check=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True).stdout
    text = stanzas(listed).encode()
    (folder / "Packages").write_bytes(text)
    (folder / "Packages.gz").write_bytes(gzip.compress(text, 9, mtime=0))


def release_date(epoch):
    return email.utils.formatdate(epoch, usegmt=True).replace("GMT", "UTC")


def apt_release(top, epoch):
    """Writes dists/SUITE/Release, its fields fixed and dated by epoch."""
    suite = top / "dists" / SUITE
    fields = {"Origin": ORIGIN, "Label": ORIGIN, "Suite": SUITE, "Codename": SUITE,
              "Date": release_date(epoch), "Architectures": " ".join(debian_architectures()),
              "Components": COMPONENT, "Description": "toohot's packages"}
    options = [argument for field, value in fields.items()
               for argument in ("-o", f"APT::FTPArchive::Release::{field}={value}")]
    options += ["-o", "APT::FTPArchive::Release::MD5=false",
                "-o", "APT::FTPArchive::Release::SHA1=false"]
    text = subprocess.run(["apt-ftparchive", *options, "release", "."], cwd=suite, check=True,
                          stdout=subprocess.PIPE).stdout
    (suite / "Release").write_bytes(text)
    return suite / "Release"


def make_apt(top, debs, epoch, home, fingerprint):
    """The apt repository in top: the pool, the indexes of every
    architecture, Release and its two signatures."""
    (top / POOL).mkdir(parents=True)
    for name, path in sorted(debs.items()):
        shutil.copyfile(path, top / POOL / name)
        os.utime(top / POOL / name, (epoch, epoch))
    for architecture in debian_architectures():
        apt_indexes(top, architecture)
    sign_release(apt_release(top, epoch), home, fingerprint)


def sign_release(release, home, fingerprint):
    """InRelease and Release.gpg beside the file release, signing it."""
    sign = ["--yes", "--local-user", fingerprint, "--digest-algo", "SHA512"]
    signing.gpg(home, *sign, "--clearsign", "--output", str(release.with_name("InRelease")),
                "--", str(release))
    signing.gpg(home, *sign, "--armor", "--detach-sign", "--output",
                str(release.with_name("Release.gpg")), "--", str(release))


def rpm_options(home, fingerprint):
    # rpm's own default for gpg is gpg2, which Debian does not have.
    return ["--define", f"_gpg_name {fingerprint}", "--define", f"_gpg_path {home}",
            "--define", f"__gpg {shutil.which('gpg') or 'gpg'}"]


def sign_rpms(rpms, folder, home, fingerprint):
    """Copies of the RPMs in folder, signed with rpmsign, which signs them
    in a folder of a plain path: rpm takes brackets in a path for a
    pattern."""
    with tempfile.TemporaryDirectory(prefix="toohot-rpmsign-") as plain:
        for name, path in sorted(rpms.items()):
            shutil.copyfile(path, Path(plain) / name)
        done = subprocess.run(["rpmsign", "--addsign", *rpm_options(home, fingerprint),
                               *sorted(str(Path(plain) / name) for name in rpms)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode:
            raise RepositoryError(f"rpmsign cannot sign the RPMs:\n{done.stdout}")
        for name in rpms:
            shutil.move(Path(plain) / name, folder / name)


def digests(path):
    """The digests of an RPM's header and payload, which a signature does
    not change; None where rpm cannot read them. (rpm takes brackets in a
    path for a pattern: path must be a plain one.)"""
    done = subprocess.run(["rpm", "-qp", "--nosignature", "--nodigest", "--qf",
                           "%{SHA256HEADER} %{PAYLOADDIGEST}", str(path)],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return done.stdout if done.returncode == 0 and done.stdout.strip() else None


def signed_before(rpms, previous, folder):
    """Copies into folder the signed RPMs of the repositories previous that
    are the unsigned ones of rpms with a signature; the others' names."""
    left = dict(rpms)
    with tempfile.TemporaryDirectory(prefix="toohot-previous-") as plain:
        for name, path in sorted(rpms.items()):
            old = Path(previous) / "rpm" / "packages" / name
            if not old.is_file() or old.is_symlink():
                continue
            shutil.copyfile(old, Path(plain) / "signed.rpm")
            shutil.copyfile(path, Path(plain) / "unsigned.rpm")
            if digests(Path(plain) / "signed.rpm") == digests(Path(plain) / "unsigned.rpm"):
                shutil.copyfile(old, folder / name)
                del left[name]
    return left


def make_rpm(top, rpms, epoch, home, fingerprint, previous=None):
    """The dnf/zypper repository in top: the RPMs signed with rpmsign (or,
    where the repositories previous have them signed, those), the repodata
    of createrepo_c, and repomd.xml's detached signature."""
    folder = top / "packages"
    folder.mkdir(parents=True)
    unsigned = signed_before(rpms, previous, folder) if previous else rpms
    if unsigned:
        sign_rpms(unsigned, folder, home, fingerprint)
    index_rpm(top, epoch, home, fingerprint)


def index_rpm(top, epoch, home, fingerprint):
    """The repodata of the RPMs in top/packages, and its signature."""
    for path in (top / "packages").glob("*.rpm"):
        os.utime(path, (epoch, epoch))
    subprocess.run(["createrepo_c", "--quiet", "--no-database", "--revision", str(epoch),
                    "--set-timestamp-to-revision", "--workers", "1", str(top)], check=True)
    repomd = top / "repodata" / "repomd.xml"
    signing.gpg(home, "--local-user", fingerprint, "--digest-algo", "SHA512", "--armor",
                "--detach-sign", "--output", str(repomd) + signing.SIGNATURE, "--", str(repomd))


def sources_file(base):
    return (f"Types: deb\nURIs: {base}/apt\nSuites: {SUITE}\nComponents: {COMPONENT}\n"
            f"Signed-By: {KEYRING_PATH}\n")


def repo_file(base):
    # zypper takes an unsigned RPM from signed repodata unless told
    # pkg_gpgcheck=1; dnf reads gpgcheck=1 alone.
    return (f"[{REPO_ID}]\nname={REPO_ID}\nbaseurl={base}/rpm\nenabled=1\ntype=rpm-md\n"
            f"gpgcheck=1\nrepo_gpgcheck=1\npkg_gpgcheck=1\ngpgkey={base}/{ARMORED}\n")


def make(out, dists, key, base, epoch, previous=None):
    """Writes the repositories of the releases dists into out, signed with
    the secret key in the file key; an RPM that the repositories previous
    hold signed keeps its bytes."""
    debian.need(debian.needs_of(["repository"]))
    found = packages(dists)
    out = Path(out)
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    with keys(key) as (home, fingerprint):
        make_apt(out / "apt", {name: path for name, path in found.items()
                               if name.endswith(".deb")}, epoch, home, fingerprint)
        make_rpm(out / "rpm", {name: path for name, path in found.items()
                               if name.endswith(".rpm")}, epoch, home, fingerprint, previous)
        with open(out / KEYRING, "wb") as keyring:
            signing.gpg(home, "--export", fingerprint, stdout=keyring)
        with open(out / ARMORED, "wb") as armored:
            signing.gpg(home, "--armor", "--export", fingerprint, stdout=armored)
    (out / SOURCES).write_text(sources_file(base), encoding="utf-8")
    (out / REPO).write_text(repo_file(base), encoding="utf-8")
    return fingerprint


def main(argv):
    if argv in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    base, epoch, previous, rest = url(), None, None, []
    at = 0
    while at < len(argv):
        if argv[at] in ("--url", "--epoch", "--previous") and at + 1 < len(argv):
            if argv[at] == "--url":
                base = argv[at + 1].rstrip("/")
            elif argv[at] == "--previous":
                previous = Path(argv[at + 1])
            elif argv[at + 1].isdigit():
                epoch = int(argv[at + 1])
            else:
                rest = []
                break
            at += 2
        elif argv[at].startswith("-"):
            rest = []
            break
        else:
            rest.append(argv[at])
            at += 1
    from .make import KEY_VARIABLE  # make, which runs this, imports it
    key = os.environ.get(KEY_VARIABLE)
    if len(rest) < 2 or not key:
        print(__doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    epoch = epoch or int(os.environ.get("SOURCE_DATE_EPOCH") or project.source_time())
    try:
        fingerprint = make(rest[0], rest[1:], signing.secret_key(key), base, epoch, previous)
    except RepositoryError as error:
        print(f"repository: {error}", file=sys.stderr)
        return 1
    print(f"repository: {rest[0]} signed by {fingerprint}")
    return 0
