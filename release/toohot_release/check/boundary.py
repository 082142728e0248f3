"""The check that each shipped toohot answers right at the boundary, run
as its users run it: natively, under qemu or under Wine."""

import os
import shutil
import subprocess

from .. import project
from ..findings import Finding
from .base import answers, check, tarball_binary


def wine_env(context):
    return {**context.env, "WINEPREFIX": str(context.scratch / "wine"), "WINEDEBUG": "-all"}


def start_wine(context):
    """Wine's first start makes its prefix, which takes a while: it is done
    once, while the other checks run."""
    names = context.artefacts().get(project.windows().name)
    if names is None or not context.has(names.zip):
        return None
    return subprocess.Popen(["wine", "wineboot", "--init"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=wine_env(context))


def runs(context, started):
    """Each binary to run: its artefact, bytes, file name, emulator,
    environment and the newline of its answers."""
    found = []
    for target, names in context.linux():
        binary = tarball_binary(context, names)
        if binary is not None:
            # A static binary needs no -L: the emulator runs it as it is.
            emulator = [] if target.processor == context.machine else [f"qemu-{target.qemu}"]
            found.append((names.tarball, binary, "toohot", emulator, context.env, "\n"))
    names = context.artefacts().get(project.windows().name)
    if names is not None and context.readable(names.zip):
        exe = context.binary(names.zip)
        if exe is not None:
            if started is not None:
                started.wait()
            windows = project.windows()
            found.append((names.zip, exe, windows.binary, [windows.emulator], wine_env(context),
                          windows.newline))
    return found


@check("boundary", start=start_wine)
def check_boundary(context, started):
    """Each shipped toohot answers 100 with not too hot and 100.5 with too hot."""
    findings = []
    chosen = runs(context, started)
    for artefact, binary, file_name, emulator, env, newline in chosen:
        folder = context.scratch / "boundary" / artefact
        folder.mkdir(parents=True)
        path = folder / file_name
        path.write_bytes(binary)
        os.chmod(path, 0o755)
        findings += [Finding(artefact, "boundary", text)
                     for text in answers(context, [*emulator, str(path)], env, newline)]
    if any(emulator == [project.windows().emulator] for _, _, _, emulator, _, _ in chosen) \
            and shutil.which("wineserver"):
        # Wine's server stays for seconds after the last program ends,
        # writing its prefix in the scratch folder as that is removed: it is
        # stopped, and -k returns once it has gone.
        subprocess.run(["wineserver", "-k"], env=wine_env(context), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return findings
