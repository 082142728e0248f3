"""The checks of the manifests that winget and Scoop install the zip from:
against their own JSON schemas, against the zip they name, and by an
install from them alone, as those clients make a portable one, run under
Wine."""

import contextlib
import functools
import http.server
import json
import os
import re
import shutil
import subprocess
import threading
import urllib.parse
import urllib.request
import zipfile
from pathlib import PurePosixPath, PureWindowsPath

from .. import hashes, project
from ..findings import Finding
from .base import answers, check
from .validator import start_validator

SCHEMAS = {"version": f"winget/manifest.version.{project.WINGET_SCHEMA}.json",
           "installer": f"winget/manifest.installer.{project.WINGET_SCHEMA}.json",
           "defaultLocale": f"winget/manifest.defaultLocale.{project.WINGET_SCHEMA}.json",
           "scoop": "scoop/schema.json"}
# What the installed command must answer, from any prompt.
REPLIES = [("120", "It's too hot!"), ("100", "It's not too hot, let's go outside")]
# A file name in a URL, as the release's are: nothing that leaves a folder.
FILE_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._+-]*$")


def schema_of(name):
    kinds = {value: key for key, value in project.winget_manifests().items()}
    return SCHEMAS[kinds.get(name, "scoop")]


def read(context, started):
    """Each manifest of the release as the validator reads it (None where it
    cannot), and the schemas' complaints, by name; read once."""
    if context.read_manifests is None:
        present = [name for name in context.manifests() if context.has(name)]
        if not present:
            context.read_manifests = ({}, {})
        elif started.wait():
            log = (context.scratch / "npm.log").read_text(encoding="utf-8", errors="replace")
            raise RuntimeError(f"the validator could not be installed: {log}")
        else:
            folder = context.scratch / "sbom"
            args = [part for name in present
                    for part in (str(folder / "schemas" / schema_of(name)), name)]
            done = subprocess.run(["node", str(folder / "manifests.mjs"), *args],
                                  cwd=context.dist, env=context.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
            if done.returncode not in (0, 1):
                raise RuntimeError(f"the validator failed: {done.stderr.decode(errors='replace')}")
            said = json.loads(done.stdout)
            context.read_manifests = (said["documents"], said["errors"])
    return context.read_manifests


@check("manifest-valid", start=start_validator)
def check_manifest_valid(context, started):
    """winget's and Scoop's manifests are valid against their own schemas."""
    _, errors = read(context, started)
    return [Finding(name, "manifest-valid", "is not valid against its schema, "
                    f"{schema_of(name)}: {'; '.join(said)}") for name, said in errors.items()]


def zip_facts(context):
    """The name of the zip that users install (the signed one, where the
    release has one), its SHA-256 and the files it holds, or None."""
    names = context.artefacts().get(project.windows().name)
    if names is None or not context.readable(names.zip):
        return None
    name = context.signed() or names.zip
    digest = hashes.of_file(context.path(name))
    try:
        with zipfile.ZipFile(context.path(name)) as archive:
            held = {info.filename for info in archive.infolist() if not info.is_dir()}
    except zipfile.BadZipFile:
        held = set()
    return name, digest, held


def field(document, *keys):
    """The value at keys in a manifest as read, or None: a manifest is data
    of any shape."""
    for key in keys:
        if isinstance(document, dict):
            document = document.get(key)
        elif isinstance(document, list) and isinstance(key, int) and key < len(document):
            document = document[key]
        else:
            return None
    return document


def url_file(url):
    """The file name that a download URL ends in, or None."""
    if not isinstance(url, str):
        return None
    parts = urllib.parse.urlsplit(url)
    name = urllib.parse.unquote(parts.path.rpartition("/")[2])
    return name if parts.scheme == "https" and FILE_NAME.match(name) else None


def winget_wrong(documents, version, zip_name, digest, held):
    """What winget's set says that the zip and the release contradict, by
    file."""
    wrong = []
    files = project.winget_manifests()
    for name in files.values():
        if name not in documents:
            continue
        said = field(documents.get(name), "PackageVersion")
        if said != version:
            wrong.append((name, f"its PackageVersion is {said!r}, the release's {version!r}"))
        said = field(documents.get(name), "PackageIdentifier")
        if said != project.WINGET_ID:
            wrong.append((name, f"its PackageIdentifier is {said!r}, not {project.WINGET_ID!r}"))
    if files["installer"] not in documents:
        return wrong
    installer = documents[files["installer"]]
    said = field(installer, "Installers", 0, "InstallerSha256")
    if not isinstance(said, str) or said.lower() != digest:
        wrong.append((files["installer"], f"its InstallerSha256 is {said!r}, and {zip_name}'s "
                      f"SHA-256 is {digest}"))
    url = field(installer, "Installers", 0, "InstallerUrl")
    if url_file(url) != zip_name:
        wrong.append((files["installer"], f"its InstallerUrl {url!r} is not an https URL of "
                      f"{zip_name}"))
    nested = field(installer, "NestedInstallerFiles", 0, "RelativeFilePath")
    path = "/".join(PureWindowsPath(nested).parts) if isinstance(nested, str) else None
    if path not in held:
        wrong.append((files["installer"], f"its nested installer file {nested!r} is not a file "
                      f"of {zip_name}"))
    return wrong


def scoop_wrong(document, version, zip_name, digest, held):
    """What Scoop's manifest says that the zip and the release contradict."""
    wrong = []
    if field(document, "version") != version:
        wrong.append(f"its version is {field(document, 'version')!r}, the release's {version!r}")
    said = field(document, "hash")
    if not isinstance(said, str) or said.lower().removeprefix("sha256:") != digest:
        wrong.append(f"its hash is {said!r}, and {zip_name}'s SHA-256 is {digest}")
    if url_file(field(document, "url")) != zip_name:
        wrong.append(f"its url {field(document, 'url')!r} is not an https URL of {zip_name}")
    extract, binary = field(document, "extract_dir"), field(document, "bin")
    if not isinstance(extract, str) or not isinstance(binary, str) \
            or f"{extract}/{binary}" not in held:
        wrong.append(f"its bin {binary!r} in its extract_dir {extract!r} is not a file of "
                     f"{zip_name}")
    return wrong + scoop_update_wrong(document, version, zip_name)


def scoop_update_wrong(document, version, zip_name):
    """What Scoop's checkver and autoupdate say that this release's url and
    zip contradict: a newer release must be found, and taken, as a zip of
    the same kind as this one."""
    wrong = []
    regex = field(document, "checkver", "regex")
    try:
        found = re.search(regex, zip_name) if isinstance(regex, str) else None
    except re.error:
        found = None
    if not found or found.groups()[:1] != (version,):
        wrong.append(f"its checkver regex {regex!r} does not find version {version} in "
                     f"{zip_name}")
    for key, meant in (("url", field(document, "url")),
                       ("extract_dir", project.top_folder(zip_name))):
        said = field(document, "autoupdate", key)
        if not isinstance(said, str) or said.replace("$version", version) != meant:
            wrong.append(f"its autoupdate {key} {said!r} is not {meant!r} for version "
                         f"{version}")
    return wrong


@check("manifest-zip", start=start_validator)
def check_manifest_zip(context, started):
    """The manifests name this release's zip, its SHA-256, version and a file it holds.

    What the schemas cannot say: the manifests name this release's zip,
    with its SHA-256, its version, and a file that it holds."""
    facts = zip_facts(context)
    documents, _ = read(context, started)
    if facts is None or not documents:
        return []
    wrong = winget_wrong(documents, context.version, *facts)
    if project.SCOOP_MANIFEST in documents:
        wrong += [(project.SCOOP_MANIFEST, text) for text in
                  scoop_wrong(documents[project.SCOOP_MANIFEST], context.version, *facts)]
    return [Finding(name, "manifest-zip", text) for name, text in wrong]


# The install, as each client makes a portable one.

class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@contextlib.contextmanager
def served(folder):
    """An HTTP server of the files of folder, on 127.0.0.1; its URL."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             functools.partial(Quiet, directory=str(folder)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/"
    finally:
        server.shutdown()
        server.server_close()


def download(url, mirror, into):
    """Downloads the file that url names from mirror, the release folder's
    server, into the folder into; its path."""
    name = url_file(url)
    if name is None:
        raise ValueError(f"{url!r} is not an https URL of a file")
    path = into / name
    with urllib.request.urlopen(mirror + urllib.parse.quote(name), timeout=60) as response:
        path.write_bytes(response.read())
    return path


def unpack(archive_path, folder):
    """Unpacks a zip whose every entry stays inside folder; fails on one
    that would leave it."""
    with zipfile.ZipFile(archive_path) as archive:
        for name in archive.namelist():
            parts = PurePosixPath(name).parts
            if name.startswith("/") or "\\" in name or ".." in parts or not parts:
                raise ValueError(f"{archive_path.name} holds {name!r}, which leaves its folder")
        archive.extractall(folder)


def windows_path(prefix, path):
    """The path that Wine's programs give the file at path of the prefix."""
    return str(PureWindowsPath("C:\\", *path.relative_to(prefix / "drive_c").parts))


def local_appdata(prefix):
    users = sorted(path for path in (prefix / "drive_c" / "users").iterdir()
                   if path.name != "Public")
    if not users:
        raise RuntimeError("Wine's prefix has no user folder")
    return users[0]


def winget_install(manifest, download_path, home):
    """Installs as winget installs a portable package nested in a zip: the
    zip unpacked into the package's folder, and a link of the alias, to the
    nested file, in the folder of links that is on PATH. The folder of
    links."""
    root = home / "AppData" / "Local" / "Microsoft" / "WinGet"
    package = root / "Packages" / f"{project.WINGET_ID}_Microsoft.Winget.Source_8wekyb3d8bbwe"
    unpack(download_path, package)
    nested = field(manifest, "NestedInstallerFiles", 0)
    relative = PureWindowsPath(field(nested, "RelativeFilePath") or "")
    alias = field(nested, "PortableCommandAlias") or relative.stem
    target = package.joinpath(*relative.parts)
    if ".." in relative.parts or relative.is_absolute() or not target.is_file():
        raise ValueError(f"the nested installer file {str(relative)!r} is not in the zip")
    if not FILE_NAME.match(alias):
        raise ValueError(f"the alias {alias!r} is not a file name")
    links = root / "Links"
    links.mkdir(parents=True)
    # Relative, so that the tree can move into the prefix.
    (links / f"{alias}.exe").symlink_to(os.path.relpath(target, links))
    return links


def scoop_install(manifest, download_path, home):
    """Installs as Scoop does: extract_dir of the zip as the version's
    folder of the app, current linked to it, and a shim of bin in the
    folder of shims that is on PATH. The folder of shims."""
    version, binary = str(field(manifest, "version")), field(manifest, "bin")
    extract = PurePosixPath(str(field(manifest, "extract_dir")))
    if not FILE_NAME.match(version) or not isinstance(binary, str) or \
            not FILE_NAME.match(binary) or ".." in extract.parts or extract.is_absolute():
        raise ValueError("its version, bin or extract_dir is not a plain name")
    app = home / "scoop" / "apps" / "toohot"
    unpacked = app / "unpacked"
    unpack(download_path, unpacked)
    if not (unpacked.joinpath(*extract.parts) / binary).is_file():
        raise ValueError(f"{binary!r} is not in the zip's {str(extract)!r}")
    unpacked.joinpath(*extract.parts).rename(app / version)
    (app / "current").symlink_to(version)
    shims = home / "scoop" / "shims"
    shims.mkdir(parents=True)
    (shims / binary).symlink_to(os.path.relpath(app / "current" / binary, shims))
    return shims


def fresh_wine(context):
    return {**context.env, "WINEPREFIX": str(context.scratch / "install-wine"),
            "WINEDEBUG": "-all"}


def start_fresh_wine(context):
    """A Wine prefix of its own, that nothing ran in before the installs."""
    if not any(context.has(name) for name in context.manifests()):
        return None
    return subprocess.Popen(["wine", "wineboot", "--init"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=fresh_wine(context))


def installed(context, mirror, name, document, install, home):
    """toohot installed from one manifest into the user's folder home:
    what is wrong, and the folder put on PATH (None where it failed)."""
    url = field(document, "Installers", 0, "InstallerUrl") or field(document, "url")
    wanted = field(document, "Installers", 0, "InstallerSha256") or field(document, "hash")
    downloads = context.scratch / "downloads" / name
    downloads.mkdir(parents=True)
    try:
        path = download(url, mirror, downloads)
        digest = hashes.of_file(path)
        if not isinstance(wanted, str) or wanted.lower().removeprefix("sha256:") != digest:
            return [f"the download's SHA-256 is {digest}, not the manifest's {wanted!r}: "
                    "the client refuses it"], None
        return [], install(document, path, home).relative_to(home)
    except (OSError, ValueError) as error:
        return [f"it cannot be installed from: {error}"], None


def merge(source, target):
    """Moves the tree source into target, folder by folder where target
    has one already."""
    for path in sorted(source.iterdir()):
        if (target / path.name).is_dir() and path.is_dir() and not path.is_symlink():
            merge(path, target / path.name)
        else:
            path.rename(target / path.name)


def run_installed(context, name, folder):
    """What is wrong with the answers of the command toohot, from any
    prompt, with only folder of the prefix added to PATH."""
    prefix = context.scratch / "install-wine"
    env = {**fresh_wine(context), "WINEPATH": windows_path(prefix, folder)}
    # In a folder of its own: cmd looks in the current folder first.
    prompt = context.scratch / "prompt" / name
    prompt.mkdir(parents=True)
    windows = project.windows()
    return answers(context, [windows.emulator, "cmd", "/c", "toohot"], env, windows.newline,
                   REPLIES, prompt)


@check("portable-install", start=start_fresh_wine)
def check_portable_install(context, started):
    """toohot installed from each manifest as winget and Scoop do answers right."""
    if started is None:
        return []
    # The validator that the checks of the manifests started, which reads
    # them.
    documents, _ = read(context, start_validator(context))
    clients = [(project.winget_manifests()["installer"], winget_install),
               (project.SCOOP_MANIFEST, scoop_install)]
    # Installed while Wine makes its prefix, then moved into its user's
    # folder: Wine is needed only where an install worked.
    home = context.scratch / "install-home"
    home.mkdir()
    findings, ready = [], []
    with served(context.dist) as mirror:
        for name, install in clients:
            if documents.get(name) is not None:
                wrong, folder = installed(context, mirror, name, documents[name], install, home)
                findings += [Finding(name, "portable-install", text) for text in wrong]
                ready += [(name, folder)] if folder else []
    if not ready:
        started.kill()
    started.wait()
    if ready:
        user = local_appdata(context.scratch / "install-wine")
        merge(home, user)
        for name, folder in ready:
            findings += [Finding(name, "portable-install", text)
                         for text in run_installed(context, name, user / folder)]
    if shutil.which("wineserver"):
        subprocess.run(["wineserver", "-k"], env=fresh_wine(context), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return findings


def members(path):
    """The files of a zip below its top folder, by path, with their bytes;
    those outside the folder keep their whole path."""
    top = project.top_folder(path.name) + "/"
    with zipfile.ZipFile(path) as archive:
        return {info.filename.removeprefix(top): archive.read(info)
                for info in archive.infolist() if not info.is_dir()}


@check("authenticode")
def check_authenticode(context, started):
    """The signed zip's toohot.exe verifies, and unsigned is the zip's, byte for byte.

    The signed zip holds the unsigned zip's files, its toohot.exe
    signed: osslsigncode verifies the signature (against the CA named, or
    those the system trusts), and with the signature removed it is the
    unsigned toohot.exe, byte for byte, which the rebuild compares."""
    signed, names = context.signed(), context.artefacts().get(project.windows().name)
    if signed is None or not context.readable(names.zip):
        return []
    try:
        inside = members(context.path(signed))
    except zipfile.BadZipFile:
        return [Finding(signed, "authenticode", "cannot be read as a zip")]
    unsigned, exe = members(context.path(names.zip)), project.windows().binary
    findings = []
    if set(inside) != set(unsigned) or any(inside[name] != unsigned[name]
                                           for name in unsigned if name != exe):
        findings.append(Finding(signed, "authenticode", f"does not hold the files of "
                                f"{names.zip} below {project.top_folder(signed)}, but for a "
                                f"signed {exe}"))
    if exe not in inside:
        return findings
    work = context.scratch / "authenticode"
    work.mkdir()
    (work / "signed.exe").write_bytes(inside[exe])
    status, out = context.tool(["osslsigncode", "verify",
                                *(["-CAfile", str(context.ca)] if context.ca else []),
                                "-in", str(work / "signed.exe")])
    if status:
        findings.append(Finding(signed, "authenticode", f"osslsigncode verify fails: {out}"))
    status, out = context.tool(["osslsigncode", "remove-signature", "-in",
                                str(work / "signed.exe"), "-out", str(work / "stripped.exe")])
    if status or (work / "stripped.exe").read_bytes() != unsigned.get(exe):
        findings.append(Finding(signed, "authenticode", f"its {exe}, its signature removed, "
                                f"is not the {exe} of {names.zip}: {out}"))
    return findings
