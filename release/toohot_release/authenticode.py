"""Signs toohot.exe with Authenticode (osslsigncode, SHA-256) where the
maintainer names a code-signing certificate and its key: a PKCS#12 file
without a password, or a PEM file that holds the certificate, its chain and
the key. The signed exe goes into a zip of its own beside the unsigned one,
which stays what the rebuild compares: removing the signature gives its
toohot.exe byte for byte, which release/check shows. The signing time is
SOURCE_DATE_EPOCH, so one key gives the same bytes every time, unless a
timestamp server is named, whose answer dates the signature instead."""

import subprocess
import tempfile
import zipfile
from pathlib import Path

from . import project, signing
from .errors import ReleaseError


def is_pem(path):
    return Path(path).read_bytes().lstrip().startswith(b"-----BEGIN")


def sign_args(credentials):
    """osslsigncode's options for the certificate and key in credentials."""
    if is_pem(credentials):
        return ["-certs", str(credentials), "-key", str(credentials)]
    return ["-pkcs12", str(credentials)]


def sign_exe(unsigned, signed, credentials, epoch, homepage, timestamp=None):
    """Signs the exe unsigned into signed; fails with osslsigncode's
    words."""
    when = ["-t", timestamp] if timestamp else ["-time", str(epoch)]
    done = subprocess.run(["osslsigncode", "sign", "-h", "sha256", *sign_args(credentials),
                           "-n", "toohot", "-i", homepage, *when, "-in", str(unsigned),
                           "-out", str(signed)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode:
        raise ReleaseError("release/run: osslsigncode could not sign toohot.exe: "
                           + done.stdout.decode("utf-8", "replace"))


def exe_path(zip_name):
    return f"{project.top_folder(zip_name)}/{project.windows().binary}"


def sign(dist, release, credentials, epoch, homepage, timestamp=None):
    """Writes the signed zip of the zip in dist: the same entries, in the
    same order and with the same dates and modes, its toohot.exe signed.
    Its path."""
    unsigned_zip = dist / project.windows_zip(release)
    signed_zip = dist / project.signed_zip(release)
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        with zipfile.ZipFile(unsigned_zip) as archive:
            (work / "unsigned.exe").write_bytes(archive.read(exe_path(unsigned_zip.name)))
            sign_exe(work / "unsigned.exe", work / "signed.exe", credentials, epoch, homepage,
                     timestamp)
            signed = (work / "signed.exe").read_bytes()
            with zipfile.ZipFile(signed_zip, "w") as out:
                for info in archive.infolist():
                    data = archive.read(info)
                    if info.filename == exe_path(unsigned_zip.name):
                        data = signed
                    info.filename = info.filename.replace(
                        project.top_folder(unsigned_zip.name) + "/",
                        project.top_folder(signed_zip.name) + "/", 1)
                    out.writestr(info, data)
    return signed_zip


# release/run's options for signing, and release/check's for the CA that
# verifies the signature; each takes one value.
OPTIONS = ("--authenticode", "--authenticode-timestamp", "--authenticode-ca")


def options(argv, names=OPTIONS):
    """argv without the options names and their values, the values by
    option, and whether they were well formed."""
    rest, values, at = [], {}, 0
    while at < len(argv):
        if argv[at] in names:
            if at + 1 >= len(argv) or argv[at] in values or argv[at + 1].startswith("-"):
                return argv, {}, False
            values[argv[at]] = argv[at + 1]
            at += 2
        else:
            rest.append(argv[at])
            at += 1
    return rest, values, True


# A code-signing certificate of a CA of its own, for a run of CI or of the
# tests: made with openssl, valid for two days, and never kept.
SIGNER_EXTENSIONS = ("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                     "extendedKeyUsage=codeSigning\n")


def openssl(args, folder):
    subprocess.run(["openssl", *args], cwd=folder, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def throwaway(folder):
    """Writes ca.pem, a CA's certificate, and signer.pem, a code-signing
    certificate that it issued with its key, into folder; their paths."""
    folder = Path(folder)
    (folder / "signer.ext").write_text(SIGNER_EXTENSIONS, encoding="utf-8")
    openssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
             "ca.pem", "-days", "2", "-subj", "/CN=toohot throwaway CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"],
            folder)
    openssl(["req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out",
             "signer.csr", "-subj", "/CN=toohot throwaway signer"], folder)
    openssl(["x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-set_serial", "1", "-days", "2", "-out", "signer.crt", "-extfile", "signer.ext"],
            folder)
    (folder / "signer.pem").write_bytes((folder / "signer.crt").read_bytes()
                                        + (folder / "signer.key").read_bytes())
    for name in ("ca.key", "signer.key", "signer.csr", "signer.crt", "signer.ext"):
        (folder / name).unlink()
    return folder / "ca.pem", folder / "signer.pem"


def main(argv):
    """throwaway-ca FOLDER: writes a throwaway CA and signer into FOLDER."""
    return signing.throwaway_main("throwaway-ca", throwaway, argv)
