"""The release's build record: the dependency closure read from dpkg, its
fields, and release/check's check of it on broken releases."""

import unittest

from toohot_release import buildinfo, check, deb822
from toohot_release.tests.artefacts import GLIBC, ReleaseCase, seal

# dpkg-query -W -f buildinfo.QUERY, cut down.
INSTALLED = "\n".join([
    "cmake\t3.25.1-1\tamd64\tcmake-data (= 3.25.1-1), libc6 (>= 2.34), libarchive13 (>= 3.3.3)"
    "\t\t",
    "cmake-data\t3.25.1-1\tall\t\t\t",
    "libc6:amd64\t2.36-9+deb12u15\tamd64\tlibgcc-s1\t\t",
    "libgcc-s1:amd64\t12.2.0-14+deb12u1\tamd64\tgcc-12-base (= 12.2.0-14+deb12u1), libc6 "
    "(>= 2.35)\t\t",
    "gcc-12-base:amd64\t12.2.0-14+deb12u1\tamd64\t\t\t",
    "libarchive13:amd64\t3.6.2-1+deb12u3\tamd64\tlibxml2 | libexpat1, zlib1g\t\t",
    "libexpat1:amd64\t2.5.0-1+deb12u2\tamd64\t\t\t",
    "libz-ng\t2.0\tamd64\t\t\tzlib1g (= 1:1.2.13)",
    "unused\t1.0\tall\tcmake\t\t",
]) + "\n"


class Closure(unittest.TestCase):
    def test_what_the_roots_need(self):
        packages, provided = buildinfo.parse_installed(INSTALLED)
        # An alternative that is not installed is passed over; a virtual
        # package is the one that provides it; what nothing needs is left out.
        self.assertEqual(buildinfo.closure(["cmake"], packages, provided),
                         ["cmake", "cmake-data", "gcc-12-base", "libarchive13", "libc6",
                          "libexpat1", "libgcc-s1", "libz-ng"])
        self.assertEqual(buildinfo.depends_lines(["cmake", "libc6"], packages),
                         ["cmake:amd64 (= 3.25.1-1)", "libc6:amd64 (= 2.36-9+deb12u15)"])
        entry = {"package": "libc6-dev", "version": GLIBC, "architecture": "arm64",
                 "sha256": "6c82" + "0" * 60, "path": "pool/main/g/glibc/libc6-dev.deb"}
        line = f"libc6-dev:arm64 (= {GLIBC}) 6c82" + "0" * 60 + " pool/main/g/glibc/libc6-dev.deb"
        self.assertEqual(buildinfo.fetched_lines([entry]), [line])
        # What the record says reads back as it was.
        self.assertEqual(buildinfo.fetched({"Toohot-Fetched": line}), [
            {key: entry[key] for key in ("package", "architecture", "version", "sha256",
                                         "path")}])


class Check(ReleaseCase):
    def with_record(self, change):
        dist = self.release(name=change.__name__)
        path = dist / buildinfo.name()
        path.write_text(change(path.read_text(encoding="utf-8")), encoding="utf-8")
        seal(dist)
        return dist

    def test_the_clean_record_reads_back(self):
        fields = deb822.fields((self.clean / buildinfo.name()).read_text(encoding="utf-8"))
        self.assertEqual(fields["Format"], "1.0")
        self.assertIn(self.names.tarball, [name for _, _, name in deb822.checksums(fields)])
        self.assertIn(("cmake:amd64", "3.25.1-1"), buildinfo.depends(fields))

    def test_each_fault(self):
        def other_checksum(text):
            lines = text.splitlines(keepends=True)
            at = next(at for at, line in enumerate(lines) if line.startswith("Checksums-Sha256"))
            lines[at + 1] = " " + "0" * 64 + lines[at + 1][65:]
            return "".join(lines)

        def another_glibc(text):
            return text.replace(f"(= {GLIBC}) 6c82", "(= 2.36-8) 6c82")

        def no_format(text):
            return text.replace("Format: 1.0\n", "")

        def unversioned(text):
            return text.replace("cmake:amd64 (= 3.25.1-1)", "cmake")

        first = sorted(path.name for path in self.clean.iterdir()
                       if path.name not in ("SHA256SUMS", buildinfo.name()))[0]
        for change, artefact, text in (
                (other_checksum, first, "is not the file whose SHA-256"),
                (another_glibc, self.names.tarball, "names libc6-dev"),
                (no_format, buildinfo.name(), "has no Format field"),
                (unversioned, buildinfo.name(), "other than NAME:ARCH (= VERSION): cmake")):
            with self.subTest(change.__name__):
                dist = self.with_record(change)
                self.assertCatches("buildinfo", artefact, dist)
                found = [finding.text for finding in check.run(dist, self.TARGETS, {"buildinfo"})]
                self.assertTrue(any(text in item for item in found), found)

    def test_a_file_it_does_not_list(self):
        dist = self.release(name="unlisted")
        (dist / "glibc_2.36.orig.tar.xz").write_bytes(b"more\n")
        seal(dist)
        found = check.run(dist, self.TARGETS, {"buildinfo"})
        self.assertIn("does not list glibc_2.36.orig.tar.xz", [item.text for item in found])
