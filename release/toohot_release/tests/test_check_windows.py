"""release/check on the manifests of winget and Scoop: their schemas, what
they say of the zip, and toohot installed from them alone under Wine."""

import functools
import os
import re
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path

from toohot_release import authenticode, check, hashes, manifests, project, tests
from toohot_release.check import base, windows
from toohot_release.tests.artefacts import HOMEPAGE, MAINTAINER, ReleaseCase, seal

INSTALLER = project.winget_manifests()["installer"]
SCOOP = project.SCOOP_MANIFEST
TOP = project.top_folder(project.artefacts(project.windows().name).zip)
# A toohot.exe that answers as toohot does.
SOURCE = ('#include <stdio.h>\n#include <stdlib.h>\nint main(void) {\n'
          '  char reply[64] = "";\n  puts("What is the temperature out?");\n'
          '  fgets(reply, sizeof reply, stdin);\n'
          '  puts(atof(reply) > 100 ? "It\'s too hot!" : '
          '"It\'s not too hot, let\'s go outside");\n  return 0;\n}\n')


def edit(dist, name, old, new):
    """Replaces old, which must be there, with new in the file name of
    dist, and seals the release again."""
    text = (dist / name).read_text(encoding="utf-8")
    if old not in text:
        raise AssertionError(f"{name} lacks {old!r}")
    (dist / name).write_text(text.replace(old, new), encoding="utf-8")
    seal(dist)
    return dist


@functools.lru_cache(maxsize=None)
def answering_exe():
    """The bytes of a toohot.exe that answers, compiled once."""
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        (work / "toohot.c").write_text(SOURCE, encoding="utf-8")
        # Stripped, as the release's is: osslsigncode pads an exe whose size
        # is not a multiple of 8, and removing the signature keeps the pad.
        subprocess.run(["x86_64-w64-mingw32-gcc", "-O1", "-static", "-s",
                        "-Wl,--no-insert-timestamp", "-o", work / "toohot.exe", work / "toohot.c"],
                       check=True)
        return (work / "toohot.exe").read_bytes()


def working(dist):
    """The release dist with a zip that holds a toohot.exe that answers,
    and manifests made from it; the same bytes each time."""
    with zipfile.ZipFile(dist / project.artefacts(project.windows().name).zip, "w") as archive:
        for name, data in (("README.md", b"# toohot\r\n"), ("toohot.exe", answering_exe())):
            archive.writestr(zipfile.ZipInfo(f"{TOP}/{name}", (2026, 12, 20, 0, 0, 0)), data)
    manifests.write(dist, project.version(), HOMEPAGE, MAINTAINER)
    seal(dist)
    return dist


class Validated(ReleaseCase):
    """A test of checks that read the manifests with the validator, which
    npm installs."""
    TARGETS = [project.windows().name]

    def setUp(self):
        tests.needs("node", "npm")
        if subprocess.run(["npm", "ping"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode:
            self.skipTest("npm cannot reach its registry")


class Manifests(Validated):

    def test_schemas(self):
        """winget's installer schema fails an installer type it does not
        have, and Scoop's a property it does not know; the clean
        manifests pass."""
        dist = edit(self.release(), INSTALLER, 'InstallerType: "zip"', 'InstallerType: "zipped"')
        edit(dist, SCOOP, '"bin": ', '"binary": ')
        found = check.run(dist, self.TARGETS, {"manifest-valid"})
        self.assertEqual({finding.artefact for finding in found}, {INSTALLER, SCOOP})
        self.assertIn("/InstallerType must be equal to one of the allowed values", found[0].text)
        self.assertIn("must NOT have additional properties", found[1].text)
        self.assertEqual(self.found(self.clean, {"manifest-valid", "manifest-zip"}), set())

    def catches(self, faults):
        """The faults, each (file, old, new, what the finding says), made in
        one copy of the release, are each found by manifest-zip, which
        finds nothing else."""
        dist = self.release()
        for name, old, new, _ in faults:
            edit(dist, name, old, new)
        found = sorted((finding.artefact, finding.text)
                       for finding in check.run(dist, self.TARGETS, {"manifest-zip"}))
        self.assertEqual(len(found), len(faults), found)
        for name, _, new, says in faults:
            with self.subTest(name=name, new=new):
                self.assertTrue(any(artefact == name and says in text for artefact, text in found),
                                found)

    def test_against_the_zip(self):
        """winget's and Scoop's manifests, each broken five and four ways
        in one copy of the release."""
        zip_name = project.artefacts(project.windows().name).zip
        digest = hashes.of_file(self.clean / zip_name)
        self.catches([
            (INSTALLER, digest.upper(), "0" * 64, f"'{'0' * 64}', and {zip_name}'s SHA-256 is"),
            (INSTALLER, f"{TOP}\\\\toohot.exe", f"{TOP}\\\\bin\\\\toohot.exe",
             "its nested installer file"),
            (INSTALLER, f"{zip_name}\"", "toohot.zip\"", "InstallerUrl"),
            (project.winget_manifests()["version"], f'"{project.version()}"', '"0.9.0"',
             "its PackageVersion is '0.9.0'"),
            (project.winget_manifests()["defaultLocale"], f'"{project.WINGET_ID}"',
             '"Toohot.Other"', "its PackageIdentifier is 'Toohot.Other'"),
            (SCOOP, f'"hash": "{digest}"', f'"hash": "{"1" * 64}"', "its hash is"),
            (SCOOP, f'"extract_dir": "{TOP}"', '"extract_dir": "toohot"', "its bin 'toohot.exe'"),
            (SCOOP, f'"version": "{project.version()}"', '"version": "9.9.9"',
             "its version is '9.9.9'"),
            (SCOOP, '"url": "https://', '"url": "http://', "is not an https URL of"),
        ])

    def test_updates_against_the_release(self):
        """Scoop's checkver and autoupdate, each broken in one copy of the
        release: a regex that finds no version in the zip's name, and an
        update that would take a zip of another kind or folder."""
        self.catches([
            (SCOOP, 'win64\\\\.zip"', 'win32\\\\.zip"', "its checkver regex"),
            (SCOOP, '/toohot-$version-win64.zip"', '/toohot-$version-win64-signed.zip"',
             "its autoupdate url"),
            (SCOOP, '"extract_dir": "toohot-$version-win64"', '"extract_dir": "toohot-$version"',
             "its autoupdate extract_dir"),
        ])


class Updates(unittest.TestCase):
    """Scoop's checkver and autoupdate of a release find and take the next
    release and the next rebuild, as a zip of the same kind."""

    def test_the_next_release_or_rebuild_is_found(self):
        version = project.upstream()
        for release, later in ((version, f"{version}+b1"), (f"{version}+b1", f"{version}+b2"),
                               (version, "9.10.11")):
            for kind in (lambda name: project.artefacts(project.windows().name, name).zip,
                         project.signed_zip):
                with self.subTest(release=release, later=later, zip=kind("V")):
                    document = manifests.scoop(release, HOMEPAGE, kind(release), "0" * 64)
                    self.assertEqual(windows.scoop_update_wrong(document, release,
                                                                kind(release)), [])
                    found = re.search(document["checkver"]["regex"], kind(later))
                    self.assertEqual(found and found.group(1), later)
                    self.assertNotEqual(kind(later), kind(release))
                    self.assertEqual(document["autoupdate"]["url"].replace("$version", later),
                                     project.downloads(HOMEPAGE, later) + kind(later))


class PortableInstall(Validated):
    """toohot installed from each manifest alone, as winget and Scoop
    install a portable zip, in a fresh Wine prefix."""

    def setUp(self):
        super().setUp()
        tests.needs("x86_64-w64-mingw32-gcc", "wine")

    def working(self):
        return working(self.release(name="working"))

    def installs(self, dist):
        return {(finding.artefact, finding.text.split(":")[0])
                for finding in check.run(dist, self.TARGETS, {"portable-install"})}

    def test_installed_from_the_manifests(self):
        """From the manifests as made, toohot answers 120 and 100 from any
        prompt; a hash or a path of a manifest that is wrong fails its
        install: two copies of the release, each with one fault in each
        manifest; and the attacks of a hostile zip and URL are refused."""
        dist = self.working()
        self.assertEqual(self.installs(dist), set())
        digest = hashes.of_file(dist / project.artefacts(project.windows().name).zip)
        refused = f"the download's SHA-256 is {digest}, not the manifest's '{'0' * 64}'"
        nested = (f"{TOP}\\\\toohot.exe", "toohot.exe")
        extract = (f'"extract_dir": "{TOP}"', '"extract_dir": "toohot"')
        for winget, scoop, found in (
                ((digest.upper(), "0" * 64), extract, {(INSTALLER, refused),
                                                      (SCOOP, "it cannot be installed from")}),
                (nested, (f'"hash": "{digest}"', f'"hash": "{"0" * 64}"'),
                 {(INSTALLER, "it cannot be installed from"), (SCOOP, refused)})):
            with self.subTest(winget=winget[1], scoop=scoop[1]):
                dist = edit(edit(self.working(), INSTALLER, *winget), SCOOP, *scoop)
                self.assertEqual(self.installs(dist), found)
        with self.subTest("hostile"):
            self.hostile()

    def hostile(self):
        """A zip with an entry that leaves its folder is not unpacked, and a
        URL whose file name would leave the release folder is not
        downloaded: nothing is written outside the install's folders."""
        dist = self.working()
        zip_path = dist / project.artefacts(project.windows().name).zip
        with zipfile.ZipFile(zip_path, "a") as archive:
            archive.writestr("../../escaped.txt", b"out\r\n")
        manifests.write(dist, project.version(), HOMEPAGE, MAINTAINER)
        edit(dist, SCOOP, f"/{zip_path.name}", "/..%2F..%2Fescaped.txt")
        found = check.run(dist, self.TARGETS, {"portable-install"})
        self.assertEqual({(finding.artefact, finding.text.split(":")[0]) for finding in found},
                         {(INSTALLER, "it cannot be installed from"),
                          (SCOOP, "it cannot be installed from")})
        texts = " ".join(finding.text for finding in found)
        self.assertIn("../../escaped.txt', which leaves its folder", texts)
        self.assertIn("is not an https URL of a file", texts)
        self.assertFalse(list(Path(dist).parent.rglob("escaped.txt")))

# A wine that fails before the program runs as many times as its count file
# says, as Wine now and then does, and then answers as toohot.
FLAKY = """#!/bin/sh
count=$(cat "$0.count")
echo x >>"$0.starts"
if [ "$count" -gt 0 ]; then
    echo $((count - 1)) >"$0.count"
    echo "Application could not be started, or no application associated with the file."
    exit 1
fi
printf 'What is the temperature out?\\r\\nIt'"'"'s too hot!\\r\\n'
"""


class UnderWine(unittest.TestCase):
    def answers(self, emulator, failures):
        """What answers finds wrong with a flaky emulator that fails so many
        times first, and how many times it started it."""
        with tempfile.TemporaryDirectory() as folder:
            flaky = Path(folder) / emulator
            flaky.write_text(FLAKY, encoding="utf-8")
            flaky.chmod(0o755)
            Path(f"{flaky}.count").write_text(f"{failures}\n", encoding="utf-8")
            env = {**os.environ, "PATH": f"{folder}{os.pathsep}{os.environ['PATH']}"}
            wrong = base.answers(None, [emulator, "toohot"], env, "\r\n",
                                 replies=[("120", "It's too hot!")])
            return wrong, len(Path(f"{flaky}.starts").read_text(encoding="utf-8").split())

    def test_a_run_that_wine_fails_before_the_program_runs_is_tried_once_more(self):
        wine = project.windows().emulator
        self.assertEqual(self.answers(wine, 0), ([], 1))
        self.assertEqual(self.answers(wine, 1), ([], 2))
        wrong, starts = self.answers(wine, 2)
        self.assertEqual(starts, 2)
        self.assertEqual(len(wrong), 1)
        self.assertIn("Application could not be started", wrong[0])

    def test_another_emulator_s_failure_is_not_tried_again(self):
        wrong, starts = self.answers("qemu-flaky", 1)
        self.assertEqual(starts, 1)
        self.assertEqual(len(wrong), 1)


class Signed(ReleaseCase):
    """The zip signed with a throwaway certificate: the signature verifies
    against its CA and strips to the unsigned toohot.exe."""
    TARGETS = [project.windows().name]

    def setUp(self):
        tests.needs("x86_64-w64-mingw32-gcc", "osslsigncode", "openssl")
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.keys = Path(folder.name)
        self.ca, self.signer = authenticode.throwaway(self.keys)

    def signed(self, name):
        dist = working(self.release(name=name))
        signed = authenticode.sign(dist, project.version(), self.signer, 1766000000, HOMEPAGE)
        manifests.write(dist, project.version(), HOMEPAGE, MAINTAINER, signed.name)
        seal(dist)
        return dist

    def signing(self, dist, ca=None):
        return [finding.text.split(":")[0] for finding in
                check.run(dist, self.TARGETS, {"authenticode"}, ca=ca or self.ca)]

    def test_signed(self):
        """Two signings with one key give the same bytes; the manifests name
        the signed zip, and update to the next one; the signature verifies
        against its CA and no other; a signed exe changed after
        signing, or a signed zip whose other files differ, is found; a
        PKCS#12 file signs as the PEM one does."""
        first, second = self.signed("first"), self.signed("second")
        signed = project.signed_zip()
        self.assertEqual((first / signed).read_bytes(), (second / signed).read_bytes())
        self.assertEqual(self.signing(first), [])
        self.assertEqual([finding.text for finding in
                          check.run(first, self.TARGETS, {"manifest-zip"})], [])
        other = Path(tempfile.mkdtemp(dir=self.keys))
        self.assertEqual(self.signing(first, authenticode.throwaway(other)[0]),
                         ["osslsigncode verify fails"])

        top = project.top_folder(signed)
        with zipfile.ZipFile(second / signed) as archive:
            inside = {info.filename: archive.read(info) for info in archive.infolist()}
        exe = bytearray(inside[f"{top}/toohot.exe"])
        exe[0x400] ^= 1
        for fault, entries, found in (
                ("changed", {**inside, f"{top}/toohot.exe": bytes(exe)},
                 ["osslsigncode verify fails", "its toohot.exe, its signature removed, is not "
                  f"the toohot.exe of {project.artefacts(project.windows().name).zip}"]),
                ("other-readme", {**inside, f"{top}/README.md": b"# other\r\n"},
                 [f"does not hold the files of {project.artefacts(project.windows().name).zip} below "
                  f"{top}, but for a signed toohot.exe"])):
            with self.subTest(fault):
                with zipfile.ZipFile(second / signed, "w") as archive:
                    for name, data in entries.items():
                        archive.writestr(name, data)
                seal(second)
                self.assertEqual(sorted(self.signing(second)), sorted(found))
        with self.subTest("pkcs12"):
            self.pkcs12()

    def pkcs12(self):
        """A PKCS#12 file without a password signs as the PEM one does."""
        subprocess.run(["openssl", "pkcs12", "-export", "-in", self.signer, "-out",
                        self.keys / "signer.p12", "-passout", "pass:"], check=True)
        dist = working(self.release(name="pkcs12"))
        authenticode.sign(dist, project.version(), self.keys / "signer.p12", 1766000000,
                          HOMEPAGE)
        seal(dist)
        self.assertEqual(self.signing(dist), [])
