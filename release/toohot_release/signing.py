"""The maintainer's OpenPGP key: signing a file with it (a detached,
armoured signature) and checking such a signature with the key's public
part, for SHA256SUMS and for whatever else the release signs.

The key is a file that the maintainer names, outside the checkout: its
secret part as `gpg --export-secret-keys --armor` writes it. It is imported
into a GNUPGHOME of the job's own, which goes with the job, agent and all.
A key with a passphrase asks for it through gpg's agent. A signature is
checked with sqv where the machine has it, else with gpgv, against the
public key alone.
"""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from . import project
from .errors import ReleaseError

SIGNATURE = ".asc"


def secret_key(path):
    """The key file the maintainer names, which must be a file outside the
    repository."""
    key = Path(path).resolve()
    if not key.is_file():
        raise ReleaseError(f"release: the signing key {path} is not a file")
    if key.is_relative_to(project.TOP):
        raise ReleaseError(f"release: the signing key {path} is inside the repository, where no "
                           "key may be")
    return key


def gpg(home, *arguments, **options):
    return subprocess.run(["gpg", "--homedir", str(home), "--batch", "--quiet", *arguments],
                          check=True, **options)


def sign(key, path):
    """Signs the file path with the secret key in the file key: path.asc,
    a detached, armoured signature."""
    with tempfile.TemporaryDirectory(prefix="toohot-gnupg-") as home:
        os.chmod(home, 0o700)
        try:
            gpg(home, "--import", "--", str(key), stderr=subprocess.DEVNULL)
            listed = gpg(home, "--list-secret-keys", "--with-colons",
                         stdout=subprocess.PIPE, text=True).stdout
            fingerprints = [line.split(":")[9] for line in listed.splitlines()
                            if line.startswith("fpr:")]
            if not fingerprints:
                raise ReleaseError(f"release: {key} holds no secret key")
            out = path.with_name(path.name + SIGNATURE)
            gpg(home, "--yes", "--armor", "--local-user", fingerprints[0], "--output", str(out),
                "--detach-sign", "--", str(path))
        finally:
            subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"],
                           stderr=subprocess.DEVNULL, check=False)
    return out


def checker():
    """sqv where the machine has it, else gpgv."""
    return "sqv" if shutil.which("sqv") else "gpgv"


def verified(public_key, path):
    """Whether path.asc is a good signature of path by the key in the
    file public_key; what the checker said."""
    signature = path.with_name(path.name + SIGNATURE)
    if not signature.is_file() or signature.is_symlink():
        return False, f"there is no signature {signature.name}"
    if checker() == "sqv":
        command = ["sqv", "--keyring", str(public_key), "--", str(signature), str(path)]
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)
        return done.returncode == 0, done.stdout
    with tempfile.TemporaryDirectory(prefix="toohot-gpgv-") as home:
        # gpgv reads a keyring of binary keys: an armoured key is
        # de-armoured first.
        keyring = Path(home) / "key.gpg"
        with open(public_key, "rb") as given, open(keyring, "wb") as out:
            dearmored = subprocess.run(["gpg", "--homedir", home, "--batch", "--dearmor"],
                                       stdin=given, stdout=out, stderr=subprocess.DEVNULL)
        if dearmored.returncode:
            shutil.copyfile(public_key, keyring)
        done = subprocess.run(["gpgv", "--homedir", home, "--keyring", str(keyring), "--",
                               str(signature), str(path)], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"],
                       stderr=subprocess.DEVNULL, check=False)
    return done.returncode == 0, done.stdout


def throwaway(folder, name="toohot-throwaway"):
    """A new key without a passphrase, for a test or a CI run: the files of
    its secret and public parts in folder, NAME.secret.asc and NAME.asc, as
    gpg exports them, armoured."""
    folder = Path(folder)
    with tempfile.TemporaryDirectory(prefix="toohot-gnupg-") as home:
        os.chmod(home, 0o700)
        try:
            gpg(home, "--passphrase", "", "--quick-gen-key", f"{name} <{name}@invalid>",
                "ed25519", "sign", "never", stderr=subprocess.DEVNULL)
            secret, public = folder / f"{name}.secret.asc", folder / f"{name}.asc"
            for path, option in ((secret, "--export-secret-keys"), (public, "--export")):
                with open(path, "wb") as out:
                    gpg(home, "--armor", option, stdout=out)
        finally:
            subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"],
                           stderr=subprocess.DEVNULL, check=False)
    return secret, public


def throwaway_main(command, make, argv):
    """command FOLDER: writes what make writes into FOLDER, a throwaway for
    a run of CI or a test, and prints the paths."""
    if len(argv) != 1 or argv[0].startswith("-") or not Path(argv[0]).is_dir():
        print(f"usage: {command} FOLDER", file=sys.stderr)
        return 2
    for path in make(argv[0]):
        print(path)
    return 0


def main(argv):
    """throwaway-key FOLDER: writes a throwaway OpenPGP key into FOLDER, its
    secret part and its public part, and prints their paths."""
    return throwaway_main("throwaway-key", throwaway, argv)
