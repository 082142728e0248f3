"""Small artefacts of a release, made the way the release names and packs
them, for the tests of release/check to break one way at a time.

make_release(folder, Recipe(...)) writes a release for this machine's
target and Windows: its tarball, .deb and (where rpmbuild is there) RPM, the
zip, a piece of glibc's source with the list that names it, the bill and
SHA256SUMS, all of what the archives finally hold. Its "toohot" is a shell
script that answers as toohot does; a Recipe changes one thing of it.
"""

import dataclasses
import datetime
import gzip
import hashlib
import io
import json
import os
import re
import shutil
import struct
import subprocess
import tarfile
import tempfile
import unittest
import zipfile
from pathlib import Path

from toohot_release import buildinfo, check, manifests, project, tests

GLIBC = "2.36-9+deb12u14"
# Whom and where the small releases' manifests name.
HOMEPAGE = "https://tests.example.org/toohot/"
MAINTAINER = "The testers <testers@example.org>"
GCC = "12.2.0-14+deb12u1"
LGPL = Path("/usr/share/common-licenses/LGPL-2.1")

# toohot's answers: awk compares as toohot does, above 100 is too hot.
SCRIPT = """#!/bin/sh
echo 'What is the temperature out?'
read -r reply
if awk -v reading="$reply" 'BEGIN { exit !(reading + 0 COMPARISON 100) }'; then
    echo "It's too hot!"
else
    echo "It's not too hot, let's go outside"
fi
"""
MAN_PAGE = '.TH TOOHOT 1\n.SH NAME\nNAME_LINE\n.SH DESCRIPTION\nAsks, then answers.\n'
LICENCE = (b"MIT License\n\nCopyright (c) 2026 the testers\n\nPermission is hereby granted, "
           b"to test.\n\nThe second paragraph.\n")


@dataclasses.dataclass
class Recipe:
    """What the artefacts hold; each field away from its default is a fault."""
    hot_at_100: bool = False
    # The owner of the tarball's LICENSE, by name and number.
    tarball_owner: tuple = ("root", 0)
    # The LGPL-2.1's text in the notices, not only the heading with its path.
    lgpl_text: bool = True
    # Built-Using's glibc, and the glibc the bill gives for the tarball.
    deb_glibc: str = GLIBC
    bill_glibc: str = GLIBC
    # The .deb's fields, where not the glibc and GCC above.
    deb_built_using: str = None
    deb_static_built_using: str = None
    deb_architecture: str = None
    deb_version: str = None
    man_name: str = r"toohot \- tell whether it is too hot to go outside"
    rpm_summary: str = None
    # The RPM's NAME, VERSION, RELEASE and ARCH, where not the release's.
    rpm_name: str = None
    rpm_version: str = None
    rpm_release: str = None
    rpm_arch: str = None
    rpm_license: str = ("MIT AND GPL-3.0-or-later WITH GCC-exception-3.1 AND LGPL-2.1-or-later "
                        "AND BSD-3-Clause")
    # bundled(glibc)'s version; None for none.
    rpm_glibc: str = "2.36"
    # Bytes added to the .deb's toohot, so that it is not the tarball's.
    deb_binary_extra: bytes = b""
    deb_extra_file: bool = False
    pe_machine: int = 0x8664
    changelog_date: str = None
    # The newest entry of the .deb's changelog and of the RPM's %changelog:
    # its version (the package's, where None) and its text.
    changelog_version: str = None
    rpm_changelog_version: str = None
    changelog_text: str = "A test."
    rpm: bool = True
    # The toohot of every archive, where not the script.
    binary: bytes = None
    # The kind of archive ("tarball", "deb", "rpm" or "zip") whose toohot
    # is 644 and README 755, the modes of the other.
    swapped_modes: str = None
    # The kind of archive that holds a folder with nothing in it.
    empty_folder: str = None
    # The kind of archive and the document (LICENSE, README.md,
    # THIRD-PARTY-NOTICES, toohot.1 or copyright) whose text it changes.
    changed_document: tuple = None


def script(recipe):
    if recipe.binary is not None:
        return recipe.binary
    return SCRIPT.replace("COMPARISON", ">=" if recipe.hot_at_100 else ">").encode()


def notices(components, lgpl_text, newline="\n"):
    """Third-party notices in the form that notices.py writes, cut down to
    what the checks read, of the components (name, source, version,
    licence, copyright file)."""
    text = "Third-party notices for toohot, a test\n\n"
    for name, source, version, licence, _ in components:
        text += (f"{name}\n  version:  {version} of the Debian source package {source}\n"
                 f"  licence:  {licence}\n  source:   Debian's source package {source}.\n\n")
    for *_, copyright in components:
        text += f"{'=' * 80}\n{copyright}\n{'=' * 80}\n\nCopyright someone.\n"
    if components[0][1] != "mingw-w64":
        # Without its text, the licence's path still heads its place.
        lgpl = LGPL.read_text(encoding="utf-8")
        text += f"{'=' * 80}\n{LGPL}\n{'=' * 80}\n\n{lgpl if lgpl_text else lgpl[:400]}\n"
    return text.replace("\n", newline).encode()


def linux_components(glibc=GLIBC):
    return [("GCC runtime libraries (libstdc++, libgcc)", "gcc-12", GCC,
             "GPL-3.0-or-later WITH GCC-exception-3.1", "/usr/share/doc/libgcc-12-dev/copyright"),
            ("GNU C Library", "glibc", glibc, "LGPL-2.1-or-later AND BSD-3-Clause",
             "/usr/share/doc/libc6-dev/copyright")]


WINDOWS_COMPONENTS = [
    ("MinGW-w64 runtime", "mingw-w64", "10.0.0-3", "ZPL-2.1",
     "/usr/share/doc/mingw-w64-x86-64-dev/copyright")]


def modes(recipe, kind):
    """The modes of toohot and of the README in an archive of kind."""
    return (0o644, 0o755) if recipe.swapped_modes == kind else (0o755, 0o644)


def debian_copyright():
    """The .deb's copyright file, in Debian's format, of LICENCE."""
    terms = LICENCE.decode()[LICENCE.decode().index("Permission"):]
    return ("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\n"
            "Files: *\nCopyright: 2026 the testers\nLicense: Expat\n\nLicense: Expat\n"
            + "".join(f" {line}\n" if line else " .\n" for line in terms.splitlines())).encode()


def document(recipe, kind, name):
    """The text of a document in an archive of kind: its own, or changed
    where the recipe changes it there."""
    data = {"LICENSE": LICENCE, "README.md": b"# toohot\n",
            "THIRD-PARTY-NOTICES": notices(linux_components(), recipe.lgpl_text),
            "toohot.1": MAN_PAGE.replace("NAME_LINE", recipe.man_name).encode(),
            "copyright": debian_copyright()}[name]
    # A line more, in the copyright file one of its licence text.
    more = b" Changed.\n" if name == "copyright" else b"Changed.\n"
    return data + more if recipe.changed_document == (kind, name) else data


def man_page(recipe, kind):
    return gzip.compress(document(recipe, kind, "toohot.1"), mtime=0)


def tar_add(tar, path, data, mode=0o644, owner=("root", 0)):
    info = tarfile.TarInfo(path)
    info.size, info.mode = len(data), mode
    info.uname = info.gname = owner[0]
    info.uid = info.gid = owner[1]
    tar.addfile(info, io.BytesIO(data))


def make_tarball(path, recipe, binary):
    top = project.top_folder(path.name)
    binary_mode, readme_mode = modes(recipe, "tarball")
    empty = ("/share/empty",) if recipe.empty_folder == "tarball" else ()
    with tarfile.open(path, "w:gz") as tar:
        for folder in ("", "/bin", "/share", "/share/doc", "/share/doc/toohot", "/share/man",
                       "/share/man/man1", *empty):
            info = tarfile.TarInfo(top + folder)
            info.type, info.mode, info.uname, info.gname = tarfile.DIRTYPE, 0o755, "root", "root"
            tar.addfile(info)
        tar_add(tar, f"{top}/bin/toohot", binary, binary_mode)
        tar_add(tar, f"{top}/share/doc/toohot/LICENSE", document(recipe, "tarball", "LICENSE"),
                owner=recipe.tarball_owner)
        tar_add(tar, f"{top}/share/doc/toohot/README.md", document(recipe, "tarball", "README.md"),
                readme_mode)
        tar_add(tar, f"{top}/share/doc/toohot/THIRD-PARTY-NOTICES",
                document(recipe, "tarball", "THIRD-PARTY-NOTICES"))
        tar_add(tar, f"{top}/share/man/man1/toohot.1.gz", man_page(recipe, "tarball"))


def write(path, data, mode=0o644):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.chmod(path, mode)


def changelog_day(recipe):
    """The day of the packages' newest changelog entry: that of CHANGELOG.md's
    newest entry, where the recipe names none."""
    text = (project.TOP / "CHANGELOG.md").read_text(encoding="utf-8")
    day = recipe.changelog_date or re.search(r"^## \S+ \((\d{4}-\d\d-\d\d)\)", text, re.M).group(1)
    return datetime.datetime.strptime(day, "%Y-%m-%d")


def changelog(recipe):
    """The .deb's changelog: dated as CHANGELOG.md's newest entry is."""
    date = changelog_day(recipe).strftime("%a, %d %b %Y 00:00:00 +0000")
    version = recipe.changelog_version or project.identity()
    return (f"toohot ({version}) unstable; urgency=medium\n\n  * {recipe.changelog_text}\n\n"
            f" -- The toohot authors <toohot@example.org>  {date}\n").encode()


def make_deb(path, target, recipe, binary, work):
    staging = work / "deb"
    doc = staging / "usr" / "share" / "doc" / "toohot"
    binary_mode, readme_mode = modes(recipe, "deb")
    write(staging / "usr" / "bin" / "toohot", binary + recipe.deb_binary_extra, binary_mode)
    write(doc / "README.md.gz", gzip.compress(document(recipe, "deb", "README.md"), mtime=0),
          readme_mode)
    if recipe.empty_folder == "deb":
        (staging / "usr" / "share" / "toohot").mkdir(parents=True)
    write(doc / "changelog.gz", gzip.compress(changelog(recipe), mtime=0))
    write(doc / "THIRD-PARTY-NOTICES.gz",
          gzip.compress(document(recipe, "deb", "THIRD-PARTY-NOTICES"), mtime=0))
    write(doc / "copyright", document(recipe, "deb", "copyright"))
    write(staging / "usr" / "share" / "lintian" / "overrides" / "toohot", b"")
    write(staging / "usr" / "share" / "man" / "man1" / "toohot.1.gz", man_page(recipe, "deb"))
    if recipe.deb_extra_file:
        write(doc / "stray", b"\n")
    fields = {
        "Package": "toohot", "Version": recipe.deb_version or project.identity(),
        "Architecture": recipe.deb_architecture or target.debian,
        "Maintainer": "The toohot authors <toohot@example.org>",
        "Built-Using": recipe.deb_built_using or f"glibc (= {recipe.deb_glibc})",
        "Static-Built-Using": recipe.deb_static_built_using
        or f"gcc-12 (= {GCC}), glibc (= {recipe.deb_glibc})",
        "Homepage": "https://toohot.example.org/",
        "Description": "tells whether it is too hot to go outside\n A test.",
    }
    write(staging / "DEBIAN" / "control",
          "".join(f"{key}: {value}\n" for key, value in fields.items()).encode())
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", staging, path], check=True,
                   stdout=subprocess.DEVNULL)


def spec_fields():
    """What toohot.spec says of the package, which the RPM repeats."""
    fields = {}
    for field in ("SUMMARY", "URL", "GROUP", "PACKAGER", "DESCRIPTION"):
        fields[field] = subprocess.run(
            ["rpmspec", "-q", "--srpm", "--queryformat", f"%{{{field}}}",
             project.TOP / "packaging" / "rpm" / "toohot.spec"],
            stdout=subprocess.PIPE, check=True, text=True).stdout
    return fields


def rpm_payload(payload, recipe, binary):
    """Writes the files that the small RPM installs into the folder payload."""
    write(payload / "toohot", binary, 0o755)
    for name in ("LICENSE", "README.md", "THIRD-PARTY-NOTICES"):
        write(payload / name, document(recipe, "rpm", name))
    write(payload / "toohot.1.gz", man_page(recipe, "rpm"))


def make_rpm(path, target, recipe, binary, work):
    fields = spec_fields()
    binary_mode, readme_mode = modes(recipe, "rpm")
    empty = "%dir /usr/share/toohot" if recipe.empty_folder == "rpm" else ""
    built = work / "rpmbuild"
    payload = work / "payload"
    rpm_payload(payload, recipe, binary)
    upstream = GCC.rsplit("-", 1)[0]
    entry = (f"* {changelog_day(recipe).strftime('%a %b %d %Y')} {fields['PACKAGER']} - "
             f"{recipe.rpm_changelog_version or project.rpm_version()}\n"
             f"- {recipe.changelog_text}\n")
    spec = f"""Name: {recipe.rpm_name or "toohot"}
Version: {recipe.rpm_version or project.upstream()}
Release: {recipe.rpm_release or project.rpm_release()}
Summary: {recipe.rpm_summary or fields["SUMMARY"]}
License: {recipe.rpm_license}
Group: {fields["GROUP"]}
URL: {fields["URL"]}
Packager: {fields["PACKAGER"]}
BuildArch: {recipe.rpm_arch or target.rpm}
Provides: bundled(libstdc++) = {upstream}, bundled(libgcc) = {upstream}
{f"Provides: bundled(glibc) = {recipe.rpm_glibc}" if recipe.rpm_glibc else ""}
%global __os_install_post %{{nil}}
%global debug_package %{{nil}}

%description
{fields["DESCRIPTION"]}

%install
install -D -m {binary_mode:o} {payload}/toohot %{{buildroot}}/usr/bin/toohot
install -d %{{buildroot}}/usr/share/toohot
install -D -m 644 {payload}/toohot.1.gz %{{buildroot}}/usr/share/man/man1/toohot.1.gz
install -D -m 644 {payload}/LICENSE %{{buildroot}}/usr/share/doc/toohot/LICENSE
install -D -m {readme_mode:o} {payload}/README.md %{{buildroot}}/usr/share/doc/toohot/README.md
install -D -m 644 {payload}/THIRD-PARTY-NOTICES \\
    %{{buildroot}}/usr/share/doc/toohot/THIRD-PARTY-NOTICES

%files
%attr({binary_mode:o}, root, root) /usr/bin/toohot
{empty}
/usr/share/man/man1/toohot.1.gz
%dir /usr/share/doc/toohot
%license /usr/share/doc/toohot/LICENSE
/usr/share/doc/toohot/README.md
/usr/share/doc/toohot/THIRD-PARTY-NOTICES

%changelog
{entry}"""
    write(work / "toohot.spec", spec.encode())
    subprocess.run(["rpmbuild", "-bb", "--quiet", "--define", f"_topdir {built}",
                    "--define", "_build_id_links none", work / "toohot.spec"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.copy(next(built.glob("RPMS/*/*.rpm")), path)


def pe(machine):
    """The least of a PE file: the MZ header, the offset of the PE header,
    and its machine."""
    return b"MZ" + bytes(0x3a) + struct.pack("<I", 0x40) + b"PE\0\0" + struct.pack("<H", machine)


def make_zip(path, recipe):
    top = project.top_folder(path.name)
    binary_mode, readme_mode = modes(recipe, "zip")
    with zipfile.ZipFile(path, "w") as archive:
        if recipe.empty_folder == "zip":
            archive.writestr(zipfile.ZipInfo(f"{top}/empty/", (2026, 12, 20, 0, 0, 0)), b"")
        for name, data, mode in (
                ("LICENSE.txt", document(recipe, "zip", "LICENSE"), 0o100644),
                ("README.md", document(recipe, "zip", "README.md"), 0o100000 | readme_mode),
                ("THIRD-PARTY-NOTICES.txt", notices(WINDOWS_COMPONENTS, False, "\r\n"), 0o100644),
                ("toohot.exe", pe(recipe.pe_machine), 0o100000 | binary_mode)):
            info = zipfile.ZipInfo(f"{top}/{name}", (2026, 12, 20, 0, 0, 0))
            info.external_attr = mode << 16
            archive.writestr(info, data)


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


# The members of glibc's archives that the small releases' toohot links.
GLIBC_MEMBERS = "crt1.o crti.o crtn.o libc.a(dl-tunables.o) libc.a(malloc.o)"


def bill_entry(path, components):
    """An artefact of the bill, and the libraries it holds; a Linux one
    says that its C library is the archive's, fetched."""
    libraries = [{
        "type": "library", "bom-ref": f"{source}@{version}", "name": source,
        "version": version, "licenses": [{"expression": licence}],
        "purl": f"pkg:deb/debian/{source}@{version.replace('+', '%2B')}"
                "?arch=source&distro=debian-12",
        "properties": [{"name": "toohot:linkage", "value": "static"},
                       {"name": "toohot:vex-changelog", "value": f"{source} {version}"}],
    } for _, source, version, licence, _ in components]
    entry = {
        "type": "application", "bom-ref": path.name, "name": path.name,
        "version": rpm_version() if path.name.endswith(".rpm") else project.identity(),
        "hashes": [{"alg": "SHA-256", "content": sha256(path)}], "purl": purl_of(path),
    }
    glibc = next((version for _, source, version, _, _ in components if source == "glibc"), None)
    if glibc:
        entry["properties"] = [
            {"name": "toohot:libc-origin", "value": "fetched"},
            {"name": "toohot:libc-packages", "value": f"libc6-dev (= {glibc})"},
            {"name": "toohot:glibc-members", "value": GLIBC_MEMBERS},
        ]
    return entry, libraries


def rpm_version():
    return project.rpm_version()


def purl_of(path):
    """The package URL of an artefact, as the bill gives it."""
    target = project.native_target()
    if path.name.endswith(".deb"):
        return f"pkg:deb/toohot/toohot@{project.identity()}?arch={target.debian}&distro=debian-12"
    if path.name.endswith(".rpm"):
        return f"pkg:rpm/toohot/toohot@{rpm_version()}?arch={target.rpm}"
    return (f"pkg:generic/toohot@{project.identity()}?checksum=sha256:{sha256(path)}"
            f"&download_url=https://toohot.example.org/releases/{path.name}")


# The serial number of the small releases' bills.
SERIAL = "3e671687-395b-41f5-a30f-a58921a69b79"


def write_bill(dist, entries):
    """The bill of entries as bill_entry makes them: each library once, at
    the top, and each file depending on those it holds."""
    files = [file for file, _ in entries]
    libraries = {library["bom-ref"]: library for _, held in entries for library in held}
    bill = {
        "bomFormat": "CycloneDX", "specVersion": "1.5",
        "serialNumber": f"urn:uuid:{SERIAL}", "version": 1,
        "metadata": {"component": {"type": "application", "bom-ref": "toohot", "name": "toohot",
                                   "version": project.identity(),
                                   "purl": f"pkg:generic/toohot@{project.identity()}"}},
        "components": [*files, *libraries.values(),
                       {"type": "operating-system", "bom-ref": "debian-12", "name": "debian",
                        "version": "12"}],
        "dependencies": [{"ref": file["bom-ref"],
                          "dependsOn": [library["bom-ref"] for library in held]}
                         for file, held in entries]
                        + [{"ref": "debian-12", "dependsOn": sorted(
                            [*libraries, *(file["bom-ref"] for file in files
                                           if file["purl"].startswith("pkg:deb/"))])}],
    }
    with open(dist / project.bill(), "w", encoding="utf-8") as file:
        json.dump(bill, file, indent=2)


def write_buildinfo(dist, target):
    """The build record of every file in dist, as release/run writes it,
    naming the C library fetched for target."""
    files = [path for path in dist.iterdir() if path.name not in ("SHA256SUMS", project.bill())]
    # What cmake runs with on this machine, closed as the release's record is.
    packages, provided = buildinfo.installed()
    depends = buildinfo.depends_lines(buildinfo.closure(["cmake"], packages, provided), packages)
    fetched = buildinfo.fetched_lines([{"package": "libc6-dev", "architecture": target.debian,
                                        "version": GLIBC, "sha256": "6c82" + "0" * 60,
                                        "path": "pool/main/g/glibc/libc6-dev.deb"}])
    (dist / buildinfo.name()).write_text(buildinfo.text(
        project.identity(), "0" * 40, [target.debian], "amd64", depends,
        {"LC_ALL": "C.UTF-8", "SOURCE_DATE_EPOCH": "1766000000"}, files, fetched),
        encoding="utf-8")


def seal(dist):
    """Writes SHA256SUMS of every file in dist, as release/run does."""
    names = sorted(path.name for path in dist.iterdir() if path.name != "SHA256SUMS")
    (dist / "SHA256SUMS").write_text("".join(f"{sha256(dist / name)}  {name}\n" for name in names),
                                     encoding="utf-8")


def make_release(dist, recipe=None):
    """Writes the release of recipe into the folder dist; the names of the
    native target's artefacts and of the zip."""
    recipe = recipe or Recipe()
    dist = Path(dist)
    dist.mkdir(parents=True, exist_ok=True)
    target = project.native_target()
    names = project.artefacts(target.name)
    windows = project.artefacts(project.windows().name)
    binary = script(recipe)
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        make_tarball(dist / names.tarball, recipe, binary)
        make_deb(dist / names.deb, target, recipe, binary, work)
        if recipe.rpm and names.rpm and shutil.which("rpmbuild"):
            make_rpm(dist / names.rpm, target, recipe, binary, work)
    make_zip(dist / windows.zip, recipe)
    made = manifests.write(dist, project.identity(), HOMEPAGE, MAINTAINER)
    piece = f"glibc_{GLIBC}.dsc"
    (dist / piece).write_bytes(b"Format: 3.0 (quilt)\nSource: glibc\n")
    (dist / project.sources_list()).write_text(
        f"The Debian source of glibc, a test.\n\nglibc {GLIBC}:\n"
        f"  {piece}  {sha256(dist / piece)}  in this release\n", encoding="utf-8")
    write_buildinfo(dist, target)
    entries = [bill_entry(dist / name, linux_components(
        recipe.bill_glibc if name == names.tarball else GLIBC))
        for name in names.names() if (dist / name).exists()]
    entries.append(bill_entry(dist / windows.zip, WINDOWS_COMPONENTS))
    entries += [bill_entry(path, []) for path in made]
    write_bill(dist, entries)
    seal(dist)
    return names, windows


# Every release of the tests lies under a path that holds what a shell or a
# tool could take for its own syntax (CMake itself cannot build under a ;).
ODD = "a (1) [x] & 'it' $HOME été"


class ReleaseCase(unittest.TestCase):
    """A test on small releases: a clean one, made once, and broken ones."""

    TARGETS = [project.native_target().name, project.windows().name]

    @classmethod
    def setUpClass(cls):
        tests.needs("dpkg-deb", "rpm", "readelf")
        cls.folder = tempfile.TemporaryDirectory()
        cls.clean = tests.shared(cls, f"{ODD} clean", make_release, "clean-release")
        cls.names = project.artefacts(project.native_target().name)
        cls.windows = project.artefacts(project.windows().name)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def release(self, recipe=None, name="broken"):
        """A release of recipe, or a copy of the clean one, to break."""
        dist = Path(tempfile.mkdtemp(dir=self.folder.name, prefix=f"{ODD} ")) / name
        if recipe is None:
            shutil.copytree(self.clean, dist)
        else:
            make_release(dist, recipe)
        return dist

    def with_bill(self, fault):
        """A copy of the clean release whose bill the function fault has
        changed, with SHA256SUMS to match."""
        dist = self.release(name=fault.__name__)
        bill = json.loads((dist / project.bill()).read_text(encoding="utf-8"))
        fault(bill)
        (dist / project.bill()).write_text(json.dumps(bill), encoding="utf-8")
        seal(dist)
        return dist

    def found(self, dist, only, targets=None, apt=None):
        """The artefact and check of each finding of the checks only."""
        return {(finding.artefact, finding.check)
                for finding in check.run(dist, self.TARGETS if targets is None else targets,
                                         set(only), apt)}

    def assertCatches(self, id, artefact, dist, targets=None, apt=None):
        """Checks id finds nothing wrong in the clean release, and finds
        artefact wrong in dist."""
        self.assertNotIn(id, {found for _, found in self.found(self.clean, {id}, targets, apt)})
        self.assertIn((artefact, id), self.found(dist, {id}, targets, apt))

    def need_rpm(self):
        if not self.names.rpm or not (self.clean / self.names.rpm).exists():
            self.skipTest("rpmbuild is missing, or this machine's target has no RPM")
