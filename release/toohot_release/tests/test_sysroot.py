"""The C libraries a build record names, fetched by their paths and
checked against their SHA-256, and the paths apt prints."""

import hashlib
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from toohot_release import sysroot
from toohot_release.errors import ReleaseError

BASES = ["http://archive.example.org/debian", "http://archive.example.org/debian-security"]


def tiny_deb(folder, package):
    """A .deb of package for arm64 that holds its copyright file."""
    tree = folder / f"{package}-tree"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN" / "control").write_text(
        f"Package: {package}\nVersion: 2.36-9+deb12u15\nArchitecture: arm64\nSource: glibc\n"
        "Maintainer: A Maintainer <someone@example.org>\nDescription: a test\n",
        encoding="utf-8")
    (tree / "usr/share/doc" / package).mkdir(parents=True)
    (tree / "usr/share/doc" / package / "copyright").write_text(f"{package}'s\n")
    (tree / "usr/share/doc" / package / "licence").symlink_to("copyright")
    deb = folder / f"{package}_2.36-9+deb12u15_arm64.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(deb)], check=True,
                   stdout=subprocess.DEVNULL)
    return deb


@unittest.skipUnless(shutil.which("dpkg-deb"), "needs dpkg-deb")
class Recorded(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.top = Path(work.name)
        self.served = {}
        self.recorded = []
        for package in sysroot.PACKAGES:
            deb = tiny_deb(self.top, package)
            path = f"pool/updates/main/g/glibc/{deb.name.replace('+', '%2b')}"
            self.served[f"{BASES[1]}/{path}"] = deb
            self.recorded.append({"package": package, "architecture": "arm64",
                                  "version": "2.36-9+deb12u15", "path": path,
                                  "sha256": hashlib.sha256(deb.read_bytes()).hexdigest()})

    def download(self, uri, target, digest):
        """As apt-helper: only what the archive serves, and only with the
        SHA-256 asked for."""
        deb = self.served.get(uri)
        if deb is None or hashlib.sha256(deb.read_bytes()).hexdigest() != digest:
            return False
        shutil.copyfile(deb, target)
        return True

    def test_the_recorded_packages_are_unpacked(self):
        roots = sysroot.fetch_recorded(BASES, self.top / "roots", ["aarch64", "riscv64"],
                                       self.recorded, self.download)
        # riscv64's glibc is the cross compiler's: nothing is fetched for it.
        self.assertEqual(list(roots), ["arm64"])
        self.assertTrue((roots["arm64"] / "usr/share/doc/libc6-dev/copyright").is_file())
        listed = sysroot.manifest(roots["arm64"])["packages"]
        self.assertEqual(sorted((entry["package"], entry["path"], entry["sha256"])
                                for entry in listed),
                         sorted((entry["package"], entry["path"], entry["sha256"])
                                for entry in self.recorded))
        # Each names the files it unpacked, a link among them, and no folder.
        for entry in listed:
            self.assertEqual(entry["files"], [f"/usr/share/doc/{entry['package']}/{name}"
                                              for name in ("copyright", "licence")])
            self.assertTrue((roots["arm64"] / entry["files"][1].lstrip("/")).is_symlink())

    def test_another_checksum_is_refused(self):
        self.recorded[0]["sha256"] = "0" * 64
        with self.assertRaises(ReleaseError) as raised:
            sysroot.fetch_recorded(BASES, self.top / "roots", ["aarch64"], self.recorded,
                                   self.download)
        self.assertIn("with the SHA-256 the build record gives", str(raised.exception))

    def test_a_record_without_the_architecture(self):
        with self.assertRaises(ReleaseError) as raised:
            sysroot.fetch_recorded(BASES, self.top / "roots", ["aarch64", "armhf"], self.recorded,
                                   self.download)
        self.assertIn("of armhf", str(raised.exception))


class Paths(unittest.TestCase):
    def test_each_deb_by_its_path_in_its_archive(self):
        printed = (f"'{BASES[1]}/pool/updates/main/g/glibc/libc6_2.36-9%2bdeb12u15_arm64.deb' "
                   "libc6_2.36-9+deb12u15_arm64.deb 2866812 SHA256:dff0\n"
                   f"'{BASES[0]}/pool/main/l/linux/linux-libc-dev_6.1.176-1_armel.deb' "
                   "linux-libc-dev_6.1.176-1_armel.deb 1 SHA256:7ffb\n")
        self.assertEqual(sysroot.archive_paths(printed, BASES), {
            "libc6_2.36-9+deb12u15_arm64.deb":
                "pool/updates/main/g/glibc/libc6_2.36-9%2bdeb12u15_arm64.deb",
            "linux-libc-dev_6.1.176-1_armel.deb":
                "pool/main/l/linux/linux-libc-dev_6.1.176-1_armel.deb"})

    def test_each_deb_as_a_build_record_names_it(self):
        printed = (f"'{BASES[1]}/pool/updates/main/g/glibc/libc6_2.36-9%2bdeb12u15_arm64.deb' "
                   "libc6_2.36-9+deb12u15_arm64.deb 2866812 SHA256:" + "d" * 64 + "\n")
        self.assertEqual(sysroot.printed_entries(printed, BASES), [
            {"package": "libc6", "architecture": "arm64", "sha256": "d" * 64,
             "path": "pool/updates/main/g/glibc/libc6_2.36-9%2bdeb12u15_arm64.deb"}])
