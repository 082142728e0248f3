"""The validators of the bill and of the manifests, installed once for
the checks of both: none of it is a check."""

import fcntl
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from .. import hashes, project

SBOM = project.TOP / "release" / "sbom"


# A folder where the validator, once installed from a lock file, is kept
# for the next run to take (the tests' many runs set it); each lock file's
# install in a folder of its own.
CACHE_VARIABLE = "TOOHOT_VALIDATOR_CACHE"


class Installed:
    """A validator that was installed before: started, and done."""

    @staticmethod
    def wait():
        return 0

    @staticmethod
    def kill():
        pass


def install(folder, context):
    """npm ci in folder, from npm's cache where it has them (the lock file
    gives each package's checksum): the process, started."""
    with open(context.scratch / "npm.log", "wb") as log:
        return subprocess.Popen(["npm", "ci", "--no-audit", "--no-fund", "--prefer-offline"],
                                cwd=folder, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, env=context.env)


def cached_install(folder, context, cache):
    """The validator's node_modules in folder, taken from cache, where an
    earlier run installed them from the same lock file, or installed there
    first; None where the install fails."""
    kept = cache / hashes.of_file(SBOM / "package-lock.json")[:16]
    cache.mkdir(parents=True, exist_ok=True)
    # Runs that start together, as the tests' do, wait for the first one's
    # install and take it, where each would install its own.
    with open(cache / f"{kept.name}.lock", "wb") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (kept / "node_modules").is_dir():
            fresh = Path(tempfile.mkdtemp(prefix="installing-", dir=cache))
            shutil.copy(SBOM / "package.json", fresh)
            shutil.copy(SBOM / "package-lock.json", fresh)
            if install(fresh, context).wait():
                shutil.rmtree(fresh)
                return None
            fresh.rename(kept)
    (folder / "node_modules").symlink_to(kept / "node_modules")
    return Installed()


def start_validator(context):
    """The validators of the bill and of the manifests, and the schemas,
    installed from the lock file into a folder of this run's, once for
    both (or taken from the cache that TOOHOT_VALIDATOR_CACHE names); it
    mostly waits on the network, so it starts first."""
    if not any(context.has(name) for name in (context.bill(), *context.manifests())):
        return None
    if context.validator is None:
        folder = context.scratch / "sbom"
        shutil.copytree(SBOM, folder, ignore=shutil.ignore_patterns("node_modules"))
        cache = os.environ.get(CACHE_VARIABLE)
        context.validator = (cache and cached_install(folder, context, Path(cache))) \
            or install(folder, context)
    return context.validator
