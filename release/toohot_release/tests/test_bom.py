"""The bill of materials, of two artefacts, the source tarball and the saved
records of their builds."""

import copy
import json
import os
import subprocess
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

from toohot_release import bom, hashes, project, tests
from toohot_release.errors import ReleaseError
from toohot_release.tests.test_record import FIXTURES, fixture_record

COMMIT = "0123456789abcdef0123456789abcdef01234567"
EPOCH = 1797773313
MAINTAINER = "The toohot authors <toohot@example.org>"
HOMEPAGE = "https://toohot.example.org/"
SOURCE = "toohot-1.0.0.tar.gz"
# Artefact, the saved map its toohot was linked by, and its bytes.
ARTEFACTS = (("toohot-1.0.0-Linux-x86_64.tar.gz", "x86_64", b"a tarball\n"),
             ("toohot-1.0.0-win64.zip", "windows", b"a zip\n"))
GLIBC = "pkg:deb/debian/glibc@2.36-9%2Bdeb12u14?arch=source&distro=debian-12"
GCC = "pkg:deb/debian/gcc-12@12.2.0-14%2Bdeb12u1?arch=source&distro=debian-12"
MINGW = "pkg:deb/debian/mingw-w64@10.0.0-3?arch=source&distro=debian-12"


def with_release(record, version):
    """The record, with the Debian release's base-files at version."""
    record = copy.deepcopy(record)
    for tool in record["tools"]:
        if tool["role"] == "Debian release":
            tool["version"] = version
    return record


# glibc's changelog, as Debian writes it, two versions past the saved map's.
CHANGELOG = """glibc (2.36-9+deb12u16) bookworm-security; urgency=medium

  * Fix a buffer overflow when printing an assertion failure message
    (CVE-2025-0395).

 -- A Maintainer <someone@example.org>  Mon, 02 Feb 2026 00:00:00 +0000

glibc (2.36-9+deb12u15) bookworm-security; urgency=medium

  * Fix an integer overflow in _int_memalign (CVE-2026-0861).

 -- A Maintainer <someone@example.org>  Mon, 01 Feb 2026 00:00:00 +0000

glibc (2.36-9+deb12u14) bookworm; urgency=medium

  * Fix something old (CVE-2023-4911).

 -- A Maintainer <someone@example.org>  Mon, 05 Jan 2026 00:00:00 +0000
"""


def kind_and_target(name, record):
    """The kind and target that release/run gives the bill for an artefact
    of these tests, each named as a release names its kind."""
    kind = next((kind for ending, kind in ((".deb", "deb"), (".rpm", "rpm"), (".zip", "zip"))
                 if name.endswith(ending)), "binary-tarball")
    target = project.windows().name if kind == "zip" else record["processor"]
    return kind, target


class BillCase(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.top = Path(work.name)
        self.records = {}
        for name, target, content in ARTEFACTS:
            (self.top / name).write_bytes(content)
            self.records[name] = fixture_record(target)
        (self.top / SOURCE).write_bytes(b"the source\n")

    def bill(self, commit=COMMIT, epoch=EPOCH, records=None, extra=("--homepage", HOMEPAGE,
                                                                     "--source", SOURCE)):
        """The bytes of the bill that main writes."""
        records = records or self.records
        argv = ["--version", "1.0.0", "--commit", commit, "--epoch", str(epoch),
                "--out", str(self.top / "bill.json"), "--maintainer", MAINTAINER]
        argv += [str(self.top / value) if value == SOURCE else value for value in extra]
        # The artefacts in the other order than the bill's.
        for name, record in reversed(records.items()):
            path = self.top / f"{name}.record.json"
            path.write_text(json.dumps(record), encoding="utf-8")
            argv += ["--artefact", *kind_and_target(name, record), str(self.top / name),
                     str(path)]
        self.assertEqual(bom.main(argv), 0)
        return (self.top / "bill.json").read_bytes()



class Bill(BillCase):
    def test_the_bytes_of_the_bill(self):
        tests.golden(self, FIXTURES / "expected.cdx.json", self.bill())

    def test_serial_from_the_commit_time_from_the_epoch(self):
        # The time is UTC's, whatever the zone.
        with mock.patch.dict(os.environ, {"TZ": "Pacific/Kiritimati"}):
            time.tzset()
            try:
                made = json.loads(self.bill())
            finally:
                self.addCleanup(time.tzset)
        self.assertEqual(made["serialNumber"], "urn:uuid:068cf351-8b01-5d2c-87da-86051a54d26f")
        self.assertEqual(made["version"], 1)
        self.assertEqual(made["metadata"]["timestamp"], "2026-12-20T13:28:33Z")
        self.assertEqual(json.loads(self.bill())["serialNumber"], made["serialNumber"])
        again = json.loads(self.bill(commit="f" * 40, epoch=0))
        self.assertNotEqual(again["serialNumber"], made["serialNumber"])
        # The serial is of the release's content: another artefact, another.
        (self.top / ARTEFACTS[0][0]).write_bytes(b"another tarball\n")
        self.assertNotEqual(json.loads(self.bill())["serialNumber"], made["serialNumber"])
        self.assertEqual(again["metadata"]["timestamp"], "1970-01-01T00:00:00Z")
        self.assertEqual(again["metadata"]["component"]["properties"],
                         [{"name": "toohot:commit", "value": "f" * 40}])

    def test_artefacts_depend_on_the_libraries_at_the_top(self):
        """Scanners read only the top level, and pass over files: each piece
        of code is a library there, once however many artefacts hold it,
        and each artefact depends on those it holds."""
        made = json.loads(self.bill())
        kinds = [(part["type"], part["name"]) for part in made["components"]]
        self.assertEqual(kinds, [
            ("application", "toohot-1.0.0-Linux-x86_64.tar.gz"),
            ("application", "toohot-1.0.0-win64.zip"), ("file", SOURCE), ("library", "gcc-12"), ("library", "glibc"),
            ("library", "mingw-w64"), ("operating-system", "debian")])
        tarball = made["components"][0]
        self.assertNotIn("components", tarball)
        self.assertEqual(tarball["hashes"], [{
            "alg": "SHA-256",
            "content": "74b2f12c9a55eb6316302eb2d99bb34c617c890b8c30661345a3c77c5b508a53"}])
        self.assertEqual(tarball["licenses"],
                         [{"expression": self.records[tarball["name"]]["licence"]}])
        depends = {entry["ref"]: entry["dependsOn"] for entry in made["dependencies"]}
        self.assertEqual(depends[tarball["bom-ref"]], [GCC, GLIBC])
        self.assertEqual(depends["toohot-1.0.0-win64.zip"], [GCC, MINGW])
        glibc = made["components"][4]
        self.assertEqual((glibc["bom-ref"], glibc["purl"], glibc["version"]),
                         (GLIBC, GLIBC, "2.36-9+deb12u14"))
        self.assertEqual(glibc["properties"], [
            {"name": "toohot:linkage", "value": "static"},
            {"name": "toohot:debian-packages", "value": "libc6-dev (= 2.36-9+deb12u14)"},
            {"name": "toohot:linked-files", "value": "crt1.o crti.o crtn.o libc.a"}])
        # One gcc-12 for both, from the packages of both.
        self.assertIn("libstdc++-12-dev (= 12.2.0-14+deb12u1)",
                      made["components"][3]["properties"][1]["value"])
        self.assertIn("g++-mingw-w64-x86-64-win32 (= 12.2.0-14+deb12u1+25.2+b1)",
                      made["components"][3]["properties"][1]["value"])
        # The bill is the tooling's; the build's tools are its formulation,
        # each once, though both records name cmake.
        self.assertEqual([(tool["name"], tool["version"])
                          for tool in made["metadata"]["tools"]["components"]],
                         [("toohot_release", "1.0.0")])
        names = [tool["name"] for tool in made["formulation"][0]["components"]]
        self.assertEqual(names, sorted(set(names)))
        self.assertIn("cmake", names)
        # The operating system, Debian's, is of the Debian libraries.
        system = made["components"][-1]
        self.assertEqual(system["supplier"], {"name": "Debian"})
        self.assertEqual(depends[system["bom-ref"]], [GCC, GLIBC, MINGW])

    def test_a_library_of_two_versions_is_two(self):
        records = copy.deepcopy(self.records)
        zip_gcc = records["toohot-1.0.0-win64.zip"]["components"][0]
        self.assertEqual(zip_gcc["source"], "gcc-12")
        zip_gcc["version"] = "12.2.0-14"
        made = json.loads(self.bill(records=records))
        gcc = [part["purl"] for part in made["components"] if part["name"] == "gcc-12"]
        self.assertEqual(gcc, [GCC, GCC.replace("14%2Bdeb12u1", "14")])

    def test_the_debian_release_of_the_records(self):
        """Every Debian package URL names the release that base-files of the
        records is of, and so does the bill's operating system."""
        for base_files, release in (("12.4+deb12u11", "12"), ("13.8", "13")):
            with self.subTest(base_files):
                records = {name: with_release(record, base_files)
                           for name, record in self.records.items()}
                made = json.loads(self.bill(records=records))
                system = made["components"].pop()
                self.assertEqual((system["type"], system["name"], system["version"]),
                                 ("operating-system", "debian", release))
                purls = [part["purl"] for part in made["components"]
                         if part["purl"].startswith("pkg:deb/debian/")]
                purls += [tool["purl"] for tool in made["formulation"][0]["components"]]
                self.assertEqual(len(purls), 11)
                for purl in purls:
                    self.assertRegex(purl, rf"^pkg:deb/debian/.*[?&]distro=debian-{release}(&|$)")
        for versions in (("12.4", "13.1"), ("", "")):
            with self.subTest(versions), self.assertRaisesRegex(ReleaseError, "Debian release"):
                self.bill(records={name: with_release(record, version) for (name, record), version
                                   in zip(self.records.items(), versions)})

    def test_supplier_authors_toohot_and_its_source(self):
        made = json.loads(self.bill())
        authors = {"name": "The toohot authors", "email": "toohot@example.org"}
        supplier = {"name": "The toohot authors", "url": [HOMEPAGE], "contact": [authors]}
        metadata = made["metadata"]
        self.assertEqual((metadata["supplier"], metadata["authors"]), (supplier, [authors]))
        self.assertEqual(metadata["component"]["purl"], "pkg:generic/toohot@1.0.0")
        self.assertEqual(metadata["component"]["supplier"], supplier)
        source = made["components"][2]
        self.assertEqual(source["hashes"], [{
            "alg": "SHA-256",
            "content": "30b41a2578db0c214bd011d4885eee0b5d3cf209659a6534e3772421e1118776"}])
        self.assertIn(SOURCE, made["dependencies"][0]["dependsOn"])
        bare = json.loads(self.bill(extra=()))
        self.assertEqual(bare["metadata"]["supplier"], {"name": "The toohot authors",
                                                        "contact": [authors]})
        self.assertNotIn(SOURCE, [part["name"] for part in bare["components"]])

    def test_purl(self):
        """A version's + is encoded and its epoch's colon is not, as package
        URLs have them; the qualifiers are sorted."""
        self.assertEqual(bom.purl("deb", "g++-12", "1:12.2.0-14+deb12u1", "debian",
                                  distro="debian-12", arch="source"),
                         "pkg:deb/debian/g%2B%2B-12@1:12.2.0-14%2Bdeb12u1"
                         "?arch=source&distro=debian-12")
        self.assertEqual(bom.purl("generic", "toohot", "1.0.0"), "pkg:generic/toohot@1.0.0")

    def test_each_artefact_says_what_its_c_library_is(self):
        made = json.loads(self.bill())
        files = {part["name"]: part for part in made["components"] if part["type"] == bom.PACKAGE}
        linux = {item["name"]: item["value"] for item in files[ARTEFACTS[0][0]]["properties"]}
        self.assertEqual(linux["toohot:libc-origin"], "system")
        self.assertEqual(linux["toohot:libc-packages"], "libc6-dev (= 2.36-9+deb12u14)")
        self.assertEqual(linux["toohot:glibc-members"],
                         "crt1.o crti.o crtn.o libc.a(strtod_l.o) libc.a(vfprintf-internal.o)")
        self.assertIn("the building machine had installed", linux["toohot:glibc-updates"])
        # Windows holds no glibc: its zip says only what it is.
        self.assertEqual(files[ARTEFACTS[-1][0]]["properties"],
                         [{"name": "toohot:artefact-kind", "value": "zip"},
                          {"name": "toohot:target", "value": "windows"}])

    def test_the_cves_fixed_after_each_glibc(self):
        changelog = self.top / "changelog.Debian"
        changelog.write_text(CHANGELOG, encoding="utf-8")
        linux = self.records[ARTEFACTS[0][0]]
        next(part for part in linux["components"] if part["kind"] == "glibc")["members"] += [
            "libc.a(assert.o)"]
        made = json.loads(self.bill(extra=("--changelog", str(changelog))))
        # Each names the glibc by a BOM-Link into the bill, its bom-ref
        # percent-encoded whole.
        link = (f"urn:cdx:{made['serialNumber'].removeprefix('urn:uuid:')}/1#pkg%3Adeb%2Fdebian"
                "%2Fglibc%402.36-9%252Bdeb12u14%3Farch%3Dsource%26distro%3Ddebian-12")
        self.assertEqual([(item["id"], item["affects"], item["properties"][0]["value"])
                          for item in made["vulnerabilities"]],
                         [("CVE-2025-0395", [{"ref": link}], "glibc 2.36-9+deb12u16"),
                          ("CVE-2026-0861", [{"ref": link}], "glibc 2.36-9+deb12u15")])
        # malloc.o is not in the map; the assertion's code is.
        by_id = {item["id"]: item["analysis"] for item in made["vulnerabilities"]}
        self.assertEqual((by_id["CVE-2026-0861"]["state"], by_id["CVE-2026-0861"]["justification"]),
                         ("not_affected", "code_not_present"))
        self.assertEqual(by_id["CVE-2025-0395"]["state"], "in_triage")
        self.assertIn("links libc.a(assert.o)", by_id["CVE-2025-0395"]["detail"])
        # The archive's glibc: Debian's update is the answer.
        self.assertEqual(by_id["CVE-2025-0395"]["response"], ["update"])
        self.assertIn("Debian fixed it in glibc 2.36-9+deb12u16", by_id["CVE-2025-0395"]["detail"])
        # Without a changelog the bill says nothing of vulnerabilities.
        self.assertNotIn("vulnerabilities", json.loads(self.bill()))


# gcc-12's changelog, as Debian writes it: the fix after the cross
# compilers' version.
GCC_CHANGELOG = """gcc-12 (12.2.0-14+deb12u1) bookworm; urgency=medium

  * Fix -fstack-protector handling of overflows on AArch64 (CVE-2023-4039).

 -- A Maintainer <someone@example.org>  Mon, 07 Apr 2025 13:26:17 +0200

gcc-12 (12.2.0-14) unstable; urgency=medium

  * Update to git 20230108 from the gcc-12 branch.

 -- A Maintainer <someone@example.org>  Sun, 08 Jan 2023 10:12:42 +0100

gcc-12 (12.2.0-13) unstable; urgency=medium

  * Fix libstdc++ symbols file.

 -- A Maintainer <someone@example.org>  Mon, 02 Jan 2023 22:28:39 +0100
"""


class Statements(BillCase):
    """One entry a CVE with every library it affects, split where their
    analyses differ; the compiler's runtime stated too; each artefact
    named by a package URL of its kind."""

    def changelogs(self):
        paths = []
        newer = ("glibc (2.36-9+deb12u17) bookworm-security; urgency=medium\n\n  * Fix the "
                 "ISO-2022-CN-EXT module (CVE-2024-2961).\n\n -- A Maintainer <someone@example.org>"
                 "  Mon, 02 Mar 2026 00:00:00 +0000\n\n")
        for name, text in (("glibc", newer + CHANGELOG), ("gcc", GCC_CHANGELOG)):
            path = self.top / f"{name}.changelog"
            path.write_text(text, encoding="utf-8")
            paths += ["--changelog", str(path)]
        return tuple(paths)

    def three_linux(self):
        """The x86_64 tarball's record for three artefacts: aarch64 with the
        cross gcc-12, riscv64 with a ports glibc as well."""
        records = {}
        for name, processor, origin in (("toohot-1.0.0-Linux-x86_64.tar.gz", "x86_64", "fetched"),
                                        ("toohot-1.0.0-Linux-aarch64.tar.gz", "aarch64",
                                         "fetched"),
                                        ("toohot-1.0.0-Linux-riscv64.tar.gz", "riscv64", "cross")):
            record = copy.deepcopy(self.records[ARTEFACTS[0][0]])
            record["processor"] = processor
            for part in record["components"]:
                if part["kind"] == "glibc":
                    part["origins"] = [origin]
                    part["version"] = "2.36-9+deb12u15" if origin == "cross" else part["version"]
                    part["members"] += ["libc.a(assert.o)"]
                elif processor != "x86_64":
                    part["version"] = "12.2.0-14" if processor == "aarch64" else "12.2.0-13"
            (self.top / name).write_bytes(processor.encode())
            records[name] = record
        return records

    def test_the_ports_words_name_the_records_debian_release(self):
        records = {name: with_release(record, "13.1")
                   for name, record in self.three_linux().items()}
        made = json.loads(self.bill(records=records, extra=self.changelogs()))
        details = [item["analysis"]["detail"] for item in made["vulnerabilities"]
                   if item["id"] == "CVE-2025-0395"
                   and "can_not_fix" in item["analysis"].get("response", ())]
        self.assertEqual(len(details), 1, details)
        self.assertIn("Debian 13 gives the glibc of these architectures, a ports one, no security "
                      "updates", details[0])

    def test_one_entry_a_cve_split_where_the_analysis_differs(self):
        made = json.loads(self.bill(records=self.three_linux(), extra=self.changelogs()))
        by_id = {}
        for item in made["vulnerabilities"]:
            by_id.setdefault(item["id"], []).append(item)
        # CVE-2024-2961: in no libc.a: one entry, both glibcs.
        self.assertEqual(len(by_id["CVE-2024-2961"]), 1)
        self.assertEqual(len(by_id["CVE-2024-2961"][0]["affects"]), 2)
        self.assertTrue(by_id["CVE-2024-2961"][0]["analysis"]["detail"].endswith(
            "glibc builds that code outside libc.a, so no static toohot links it."))
        # CVE-2026-0861: malloc.o is in neither map; the ports glibc 2.36-9+deb12u15
        # is the fixed one.
        self.assertEqual([item["affects"] for item in by_id["CVE-2026-0861"]],
                         [[{"ref": bom.vex.link(made["serialNumber"][9:], 1, GLIBC)}]])
        # CVE-2025-0395: linked in both; Debian updates one, not the ports one.
        split = {tuple(item["analysis"]["response"]): item for item in by_id["CVE-2025-0395"]}
        self.assertEqual(set(split), {("update",), ("can_not_fix", "workaround_available")})
        self.assertIn("a ports one, no security updates",
                      split[("can_not_fix", "workaround_available")]["analysis"]["detail"])
        self.assertTrue(all(len(item["affects"]) == 1 for item in split.values()))
        # gcc-12 12.2.0-14: CVE-2023-4039 on the aarch64 binary, from the table.
        gcc = by_id["CVE-2023-4039"]
        self.assertEqual(len(gcc), 1)
        self.assertEqual((gcc[0]["analysis"]["state"], gcc[0]["analysis"]["justification"]),
                         ("not_affected", "code_not_present"))
        # Both gcc-12s, the evidence once, then what each one's artefacts are.
        detail = gcc[0]["analysis"]["detail"]
        self.assertEqual(len(gcc[0]["affects"]), 2)
        self.assertEqual(detail.count("The fix changes"), 1)
        self.assertIn(". In gcc-12 12.2.0-13: None of toohot-1.0.0-Linux-riscv64.tar.gz is for "
                      "aarch64. In gcc-12 12.2.0-14: It applies to "
                      "toohot-1.0.0-Linux-aarch64.tar.gz.", detail)
        self.assertIn("__stack_chk_guard", gcc[0]["analysis"]["detail"])
        self.assertEqual(gcc[0]["properties"][0]["value"], "gcc-12 12.2.0-14+deb12u1")
        # Each library says which changelog its statements are of.
        stated = {part["bom-ref"]: {item["name"]: item["value"] for item in part["properties"]}
                  .get("toohot:vex-changelog") for part in made["components"]
                  if part["type"] == "library"}
        self.assertEqual(stated[GCC], "gcc-12 12.2.0-14+deb12u1")
        self.assertEqual(stated[GCC.replace("14%2Bdeb12u1", "13")], "gcc-12 12.2.0-14+deb12u1")

    def test_the_fix_only_of_other_processors(self):
        records = self.three_linux()
        del records["toohot-1.0.0-Linux-aarch64.tar.gz"]
        made = json.loads(self.bill(records=records, extra=self.changelogs()))
        gcc = [item for item in made["vulnerabilities"] if item["id"] == "CVE-2023-4039"]
        self.assertEqual(len(gcc), 1)
        self.assertIn("None of toohot-1.0.0-Linux-riscv64.tar.gz is for aarch64",
                      gcc[0]["analysis"]["detail"])

    def test_each_artefact_has_a_package_url_of_its_kind(self):
        self.maxDiff = None
        records = {"toohot_1.0.0_amd64.deb": self.records[ARTEFACTS[0][0]],
                   "toohot-1.0.0-1.x86_64.rpm": self.records[ARTEFACTS[0][0]],
                   **self.records}
        for name in records:
            (self.top / name).write_bytes(name.encode())
        made = json.loads(self.bill(records=records, extra=("--homepage", HOMEPAGE)))
        purls = {part["name"]: (part["version"], part.get("purl"))
                 for part in made["components"] if part["type"] == bom.PACKAGE}
        digest = hashes.of_file(self.top / "toohot-1.0.0-win64.zip")
        self.assertEqual(purls, {
            "toohot_1.0.0_amd64.deb": ("1.0.0", "pkg:deb/toohot/toohot@1.0.0?arch=amd64"
                                                "&distro=debian-12"),
            "toohot-1.0.0-1.x86_64.rpm": ("1.0.0-1", "pkg:rpm/toohot/toohot@1.0.0-1?arch=x86_64"),
            "toohot-1.0.0-Linux-x86_64.tar.gz": ("1.0.0", purls["toohot-1.0.0-Linux-x86_64.tar.gz"][1]),
            "toohot-1.0.0-win64.zip": ("1.0.0", f"pkg:generic/toohot@1.0.0?checksum=sha256:{digest}"
                                                "&download_url=https:%2F%2Ftoohot.example.org%2F"
                                                "releases%2F1.0.0%2Ftoohot-1.0.0-win64.zip"),
        })
        # The .deb is a package of Debian 12, as its libraries are; the RPM is not.
        depends = {entry["ref"]: entry["dependsOn"] for entry in made["dependencies"]}
        self.assertEqual(depends["debian-12"], [GCC, GLIBC, MINGW, "toohot_1.0.0_amd64.deb"])


class StackProtector(unittest.TestCase):
    """What toolchain-fixes.table says of CVE-2023-4039 on aarch64 holds on
    this machine: neither toohot, as its build compiles it, nor the cross
    compiler's runtime is compiled with -fstack-protector, whose frame
    layout the fix changes."""

    CXX = "aarch64-linux-gnu-g++"
    NM = "aarch64-linux-gnu-nm"
    GUARD = "__stack_chk_guard"

    def setUp(self):
        tests.needs(self.CXX, self.NM)

    def symbols(self, path):
        return subprocess.run([self.NM, "-A", str(path)], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, check=True, text=True).stdout

    def test_the_runtime_is_not_protected(self):
        for archive in ("libstdc++.a", "libsupc++.a", "libgcc.a", "libgcc_eh.a"):
            with self.subTest(archive):
                path = subprocess.run([self.CXX, f"-print-file-name={archive}"], check=True,
                                      stdout=subprocess.PIPE, text=True).stdout.strip()
                self.assertTrue(Path(path).is_file(), path)
                self.assertNotIn(self.GUARD, self.symbols(path))

    def test_toohot_is_not_protected(self):
        top = project.TOP
        cmake = "".join(path.read_text(encoding="utf-8", errors="replace")
                        for path in [top / "CMakeLists.txt", top / "CMakePresets.json",
                                     *sorted((top / "cmake").glob("*"))] if path.is_file())
        self.assertNotIn("stack-protector", cmake)
        with tempfile.TemporaryDirectory() as work:
            made = Path(work) / "toohot.o"
            subprocess.run([self.CXX, "-std=c++17", "-O2", "-c", str(top / "src" / "toohot.cpp"),
                            "-o", str(made)], check=True)
            self.assertNotIn(self.GUARD, self.symbols(made))
            # The same compiler, asked to protect, does refer to the guard.
            subprocess.run([self.CXX, "-std=c++17", "-O2", "-fstack-protector-all", "-c",
                            str(top / "src" / "toohot.cpp"), "-o", str(made)], check=True)
            self.assertIn(self.GUARD, self.symbols(made))


# The component types that Trivy's CycloneDX decoder keeps (it skips the
# others, file among them), and the package URL types it takes as packages:
# those of an operating system's packages, and some of the languages'. A
# generic package URL is of no type it knows.
SCANNED_TYPES = {"application", "container", "framework", "library", "operating-system",
                 "platform"}
SYSTEM_PURLS = {"apk", "deb", "rpm"}
LANGUAGE_PURLS = {"cargo", "composer", "conan", "gem", "golang", "maven", "npm", "nuget",
                  "pypi"}


def scanner_view(made):
    """The packages that a scanner reading the bill as Trivy's decoder does
    lists, each with the packages that depend on it, by name; or the
    reason it refuses the bill."""
    kept = {part["bom-ref"]: part for part in made["components"]
            if part["type"] in SCANNED_TYPES}
    packages = {ref: part for ref, part in kept.items()
                if part.get("purl", "").partition(":")[2].partition("/")[0]
                in SYSTEM_PURLS | LANGUAGE_PURLS}
    depends = {entry["ref"]: [ref for ref in entry.get("dependsOn", []) if ref in packages]
               for entry in made["dependencies"] if entry["ref"] in kept}
    system = next(ref for ref, part in kept.items() if part["type"] == "operating-system")
    held, todo = set(), list(depends.get(system, []))
    while todo:
        ref = todo.pop()
        if ref not in held:
            held.add(ref)
            todo += depends.get(ref, [])
    orphans = {packages[ref]["purl"][4:].partition("/")[0] for ref in packages
               if ref not in held} & SYSTEM_PURLS
    if len(orphans) > 1:
        return f"multiple types of OS packages: {sorted(orphans)}"
    return {part["name"] + "@" + part["version"]: sorted(
        packages[other]["name"] for other in packages if ref in depends.get(other, []))
        for ref, part in packages.items()}


class ScannerView(BillCase):
    """What a scanner that lists packages makes of the bill. No scanner runs
    here (none is in Debian 12 or on npm), so this stands for one: it reads
    the bill by the rules of Trivy's CycloneDX decoder, as its source gives
    them (components of a type it knows, with a package URL of a type it
    knows, are packages, and a file is passed over; dependencies are
    followed from the operating system; packages of two operating-system
    kinds that nothing holds make it refuse the bill). It is a model of those
    rules, not Trivy: a release of Trivy may read the bill otherwise."""

    def made(self):
        x86_64, aarch64 = fixture_record("x86_64"), fixture_record("aarch64")
        glibc = next(part for part in aarch64["components"] if part["source"] == "glibc")
        glibc["version"] = "2.36-8"
        records = {"toohot_1.0.0_amd64.deb": x86_64, "toohot-1.0.0-1.x86_64.rpm": x86_64,
                   "toohot_1.0.0_arm64.deb": aarch64, "toohot-1.0.0-1.aarch64.rpm": aarch64,
                   "toohot-1.0.0-Linux-aarch64.tar.gz": aarch64, **self.records}
        for name in records:
            (self.top / name).write_bytes(name.encode())
        return json.loads(self.bill(records=records))

    def test_each_glibc_names_the_toohot_packages_that_carry_it(self):
        view = scanner_view(self.made())
        self.assertIsInstance(view, dict, view)
        self.assertEqual(view["glibc@2.36-9+deb12u14"], [
            "toohot-1.0.0-1.x86_64.rpm", "toohot_1.0.0_amd64.deb"])
        self.assertEqual(view["glibc@2.36-8"], [
            "toohot-1.0.0-1.aarch64.rpm", "toohot_1.0.0_arm64.deb"])
        # The packages themselves are listed; a generic package URL is of no
        # type the scanner knows, so the tarballs and the zip are not.
        self.assertEqual(view["toohot_1.0.0_amd64.deb@1.0.0"], [])
        self.assertEqual(view["toohot-1.0.0-1.x86_64.rpm@1.0.0-1"], [])
        self.assertFalse([name for name in view if name.startswith("toohot-1.0.0-Linux")])

    def test_a_file_or_a_deb_outside_the_system_is_lost(self):
        made = self.made()
        as_files = copy.deepcopy(made)
        for part in as_files["components"]:
            if part["type"] == bom.PACKAGE:
                part["type"] = "file"
        self.assertEqual(scanner_view(as_files)["glibc@2.36-8"], [])
        alone = copy.deepcopy(made)
        system = next(entry for entry in alone["dependencies"] if entry["ref"] == "debian-12")
        system["dependsOn"] = [ref for ref in system["dependsOn"] if not ref.endswith(".deb")]
        self.assertEqual(scanner_view(alone), "multiple types of OS packages: ['deb', 'rpm']")
