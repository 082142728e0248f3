"""release/check on the C library of each Linux artefact: where it came from,
whether it is the newest the archive serves, and what the bill states of
the CVEs fixed after it."""

import io
import json
import re
import tarfile
import unittest

from toohot_release import check, project, vex
from toohot_release.errors import ReleaseError
from toohot_release.tests.artefacts import GLIBC, SERIAL, ReleaseCase, seal, sha256

GLIBC_REF = f"glibc@{GLIBC}"


class Archive:
    """An apt that says which libc6-dev the archive serves, as apt.Apt does."""

    def __init__(self, version):
        self.version = version

    def candidates(self, packages):
        return {package: self.version for package in packages}


def changelog(*entries):
    """A Debian changelog of glibc, newest entry first: (version, text)."""
    return "".join(f"glibc ({version}) bookworm; urgency=medium\n\n  * {text}\n\n"
                   f" -- A Maintainer <someone@example.org>  Mon, 05 Jan 2026 00:00:00 +0000\n\n"
                   for version, text in entries)


def statement(cve, justification=None):
    analysis = {"state": "not_affected", "justification": justification} if justification \
        else {"state": "in_triage", "detail": "linked"}
    return {"bom-ref": f"{cve}@{GLIBC_REF}", "id": cve, "analysis": analysis,
            "affects": [{"ref": vex.link(SERIAL, 1, GLIBC_REF)}]}


class CLibrary(ReleaseCase):
    def linux_names(self):
        return [name for name in self.names.names() if (self.clean / name).exists()]

    def test_libc_origin(self):
        for origin in ("system", "cross", "cross, fetched"):
            with self.subTest(origin):
                def elsewhere(bill):
                    for part in bill["components"]:
                        for item in part.get("properties", []):
                            if item["name"] == "toohot:libc-origin":
                                item["value"] = origin

                dist = self.with_bill(elsewhere)
                self.assertCatches("libc-origin", self.names.tarball, dist)
                self.assertEqual(len(check.run(dist, self.TARGETS, {"libc-origin"})),
                                 len(self.linux_names()))

    def test_glibc_newest(self):
        served = Archive(GLIBC)
        newer = Archive("2.36-9+deb12u15")
        self.assertEqual(self.found(self.clean, {"glibc-newest"}, apt=served), set())
        found = check.run(self.clean, self.TARGETS, {"glibc-newest"}, newer)
        self.assertEqual({finding.artefact for finding in found}, set(self.linux_names()))
        self.assertIn(f"holds glibc {GLIBC}, and Debian's archive serves 2.36-9+deb12u15",
                      found[0].text)
        # An older one in the archive is no finding: the release was made later.
        self.assertEqual(self.found(self.clean, {"glibc-newest"}, apt=Archive("2.36-8")), set())
        gone = check.run(self.clean, self.TARGETS, {"glibc-newest"}, Archive(None))
        self.assertIn("serves no libc6-dev", gone[0].text)

    def test_vex_code(self):
        def claims(*statements):
            def fault(bill):
                bill["vulnerabilities"] = list(statements)
            fault.__name__ = "_".join(item["id"] for item in statements)
            return fault

        # The small releases link malloc.o; the ISO-2022-CN-EXT module is
        # never in libc.a.
        dist = self.with_bill(claims(statement("CVE-2026-0861", "code_not_present"),
                                     statement("CVE-2024-2961", "code_not_present")))
        found = check.run(dist, self.TARGETS, {"vex-code"})
        self.assertEqual({finding.artefact for finding in found}, set(self.linux_names()))
        self.assertTrue(all("CVE-2026-0861" in finding.text and "libc.a(malloc.o)" in finding.text
                            for finding in found), found)
        self.assertCatches("vex-code", self.names.tarball, dist)
        # Stated as in triage, it is no claim to check.
        honest = self.with_bill(claims(statement("CVE-2026-0861"),
                                       statement("CVE-2024-2961", "code_not_present")))
        self.assertEqual(self.found(honest, {"vex-code"}), set())
        # A claim on a CVE that no evidence maps is a finding.
        unknown = self.with_bill(claims(statement("CVE-2099-0001", "code_not_present")))
        self.assertIn((self.names.tarball, "vex-code"), self.found(unknown, {"vex-code"}))

    def with_source_changelog(self, text, vulnerabilities=(), patches=None):
        """A copy of the clean release that holds glibc's debian tarball,
        with the changelog text and patches (by name, in the order of the
        series), and whose bill states vulnerabilities."""
        dist = self.release(name="changelog")
        piece = f"glibc_{GLIBC}.debian.tar.xz"
        files = {"debian/changelog": text}
        if patches is not None:
            files["debian/patches/series"] = "# the order\n" + "".join(
                f"{name}\n" for name in patches)
            files.update({f"debian/patches/{name}": patch for name, patch in patches.items()})
        with tarfile.open(dist / piece, "w:xz") as tar:
            for path, content in files.items():
                data = content.encode()
                member = tarfile.TarInfo(path)
                member.size = len(data)
                tar.addfile(member, io.BytesIO(data))
        sources = dist / project.sources_list()
        sources.write_text(sources.read_text() + f"  {piece}  {sha256(dist / piece)}  in this "
                           "release\n", encoding="utf-8")
        bill = json.loads((dist / project.bill()).read_text())
        bill["vulnerabilities"] = list(vulnerabilities)
        (dist / project.bill()).write_text(json.dumps(bill), encoding="utf-8")
        seal(dist)
        return dist

    def test_vex_missing(self):
        newer = changelog(("2.36-9+deb12u16", "Fix assert (CVE-2025-0395)."),
                          ("2.36-9+deb12u15", "Fix memalign (CVE-2026-0861), again CVE-2025-0395."),
                          (GLIBC, "Fix an old one (CVE-2023-4911)."))
        dist = self.with_source_changelog(newer, [statement("CVE-2026-0861")])
        found = check.run(dist, self.TARGETS, {"vex-missing"})
        self.assertEqual({finding.artefact for finding in found}, set(self.linux_names()))
        # One statement is there; the CVE of the artefact's own version is not asked for.
        self.assertTrue(all("nothing of CVE-2025-0395, which glibc 2.36-9+deb12u16's" in
                            finding.text and "CVE-2023-4911" not in finding.text
                            for finding in found), found)
        self.assertCatches("vex-missing", self.names.deb, dist)
        stated = self.with_source_changelog(newer, [statement("CVE-2026-0861"),
                                                    statement("CVE-2025-0395")])
        self.assertEqual(self.found(stated, {"vex-missing"}), set())
        # A changelog no newer than the artefacts' glibc asks for nothing.
        same = self.with_source_changelog(changelog((GLIBC, "Fix (CVE-2023-4911).")))
        self.assertEqual(self.found(same, {"vex-missing"}), set())

    def test_vex_changelog(self):
        """Each statement on glibc is of a CVE its changelog names as fixed
        after the glibc held, where it names it, with a verdict the bill
        can make."""
        newer = changelog(("2.36-9+deb12u16", "Fix memalign (CVE-2026-0861)."),
                          (GLIBC, "Fix an old one (CVE-2023-4911)."))

        def fixed_in(version):
            made = statement("CVE-2026-0861")
            made["properties"] = [{"name": "toohot:fixed-in", "value": f"glibc {version}"}]
            return made
        resolved = statement("CVE-2026-0861")
        resolved["analysis"] = {"state": "resolved"}
        for name, said in (("fixed-after", [fixed_in("2.36-9+deb12u16")]),
                           ("code", [statement("CVE-2026-0861", "code_not_present")])):
            with self.subTest(name):
                self.assertEqual(self.found(self.with_source_changelog(newer, said),
                                            {"vex-changelog"}), set())
        for name, said in (("of-its-own-version", [statement("CVE-2023-4911")]),
                           ("not-in-changelog", [statement("CVE-2099-1234")]),
                           ("other-fixed-in", [fixed_in("2.36-9+deb12u15")]),
                           ("resolved", [resolved]),
                           ("other-justification", [statement(
                               "CVE-2026-0861", "vulnerable_code_not_in_execute_path")])):
            with self.subTest(name):
                self.assertEqual(self.found(self.with_source_changelog(newer, said),
                                            {"vex-changelog"}), {(project.bill(), "vex-changelog")})

    def test_vex_changelog_older_than_the_bills(self):
        """Where the release holds an older changelog of glibc than the one
        the bill says its statements are of (the archive serves the newest
        package but not its source), a CVE that only the newer names is no
        finding; a verdict the bill cannot make still is, and with the same
        changelog stated, that CVE is one."""
        held = changelog(("2.36-9+deb12u16", "Fix memalign (CVE-2026-0861)."),
                         (GLIBC, "Fix an old one (CVE-2023-4911)."))
        resolved = statement("CVE-2099-1234")
        resolved["analysis"] = {"state": "resolved"}
        newest = statement("CVE-2099-1234")
        newest["properties"] = [{"name": "toohot:fixed-in", "value": "glibc 2.36-9+deb12u17"}]
        for stated, said, found in (
                ("2.36-9+deb12u17", statement("CVE-2099-1234"), set()),
                ("2.36-9+deb12u17", newest, set()),
                ("2.36-9+deb12u17", resolved, {(project.bill(), "vex-changelog")}),
                ("2.36-9+deb12u16", statement("CVE-2099-1234"),
                 {(project.bill(), "vex-changelog")})):
            with self.subTest(stated=stated, state=said["analysis"]["state"]):
                dist = self.with_source_changelog(held, [said])
                bill = json.loads((dist / project.bill()).read_text())
                for part in bill["components"]:
                    if part.get("bom-ref") == GLIBC_REF:
                        part["properties"] = [item for item in part.get("properties", [])
                                              if item["name"] != "toohot:vex-changelog"] + [
                            {"name": "toohot:vex-changelog", "value": f"glibc {stated}"}]
                (dist / project.bill()).write_text(json.dumps(bill), encoding="utf-8")
                self.assertEqual(self.found(dist, {"vex-changelog"}), found)

    def test_vex_table(self):
        """The files that the table says a fix changes are those that the
        patches of the release's glibc source change."""
        text = changelog((GLIBC, "Fix memalign (CVE-2026-0861) and assert (CVE-2025-0395)."))

        def patch(*paths):
            return "".join(f"--- a/{path}\n+++ b/{path}\n@@ -1 +1 @@\n-old\n+new\n"
                           for path in paths)

        right = self.with_source_changelog(text, patches={
            "git-updates.diff": patch("malloc/malloc.c", "assert/assert.c"),
            "any/local-fatal.diff": patch("sysdeps/posix/libc_fatal.c")})
        self.assertEqual(self.found(right, {"vex-table"}), set())
        piece = f"glibc_{GLIBC}.debian.tar.xz"
        wrong = self.with_source_changelog(text, patches={
            "git-updates.diff": patch("malloc/arena.c", "assert/assert.c")})
        found = check.run(wrong, self.TARGETS, {"vex-table"})
        self.assertEqual([(finding.artefact, finding.check) for finding in found],
                         [(piece, "vex-table"), (piece, "vex-table")])
        self.assertIn("fix of CVE-2025-0395 changes sysdeps/posix/libc_fatal.c", found[0].text)
        self.assertIn("fix of CVE-2026-0861 changes malloc/malloc.c", found[1].text)


class Table(unittest.TestCase):
    def test_each_changed_file_has_its_object(self):
        """A row that names objects names the object of each C file that the
        fix changes: FILE.o, or the one its evidence says it is built into;
        so a row cannot leave out an object that the patch touches."""
        for cve, fix in vex.fixes().items():
            if not fix.objects:
                continue
            for path in fix.changed():
                object_name = re.sub(r"\.c$", ".o", path.rsplit("/", 1)[-1])
                with self.subTest(cve=cve, path=path):
                    self.assertTrue(not path.endswith(".c") or object_name in fix.objects
                                    or object_name in fix.evidence, fix)

    def test_a_row_without_the_changed_files_is_refused(self):
        with self.assertRaisesRegex(ReleaseError, "does not begin with the files"):
            vex.fixes("CVE-2026-0861     malloc.o      _int_memalign, in malloc\n")


class Statements(ReleaseCase):
    """The form that scanners and security teams take the statements in,
    and the package URL that names each artefact."""

    def test_each_rule_catches_its_fault(self):
        link = vex.link(SERIAL, 1, GLIBC_REF)

        def plain_ref(bill):
            bill["vulnerabilities"] = [dict(statement("CVE-2026-0861"),
                                            affects=[{"ref": GLIBC_REF}])]

        def other_bill(bill):
            bill["vulnerabilities"] = [dict(statement("CVE-2026-0861"),
                                            affects=[{"ref": link.replace("/1#", "/2#")}])]

        def no_such_element(bill):
            bill["vulnerabilities"] = [dict(statement("CVE-2026-0861"),
                                            affects=[{"ref": link + "x"}])]

        def no_response(bill):
            bill["vulnerabilities"] = [statement("CVE-2026-0861")]

        def unstated(bill):
            library = next(part for part in bill["components"] if part["type"] == "library")
            library["properties"] = library["properties"][:1]

        def wrong_kind(bill):
            deb = next(part for part in bill["components"] if part["name"] == self.names.deb)
            deb["purl"] = deb["purl"].replace("pkg:deb/", "pkg:generic/")

        def no_checksum(bill):
            tarball = next(part for part in bill["components"]
                           if part["name"] == self.names.tarball)
            tarball["purl"] = tarball["purl"].replace(sha256(self.clean / self.names.tarball),
                                                      "0" * 64)

        def no_purl(bill):
            zipped = next(part for part in bill["components"] if part["name"] == self.windows.zip)
            del zipped["purl"]

        def a_file(bill):
            rpm = next(part for part in bill["components"] if part["name"] == self.names.rpm)
            rpm["type"] = "file"

        def not_the_systems(bill):
            system = next(entry for entry in bill["dependencies"] if entry["ref"] == "debian-12")
            system["dependsOn"].remove(self.names.deb)

        for fault, id, text in ((plain_ref, "vex-links", "not a BOM-Link"),
                                (other_bill, "vex-links", "not a BOM-Link"),
                                (no_such_element, "vex-links", "not a BOM-Link"),
                                (no_response, "vex-response", "without a response"),
                                (unstated, "vex-stated", "no changelog of"),
                                (wrong_kind, "bom-purls", self.names.deb),
                                (no_checksum, "bom-purls", self.names.tarball),
                                (no_purl, "bom-purls", self.windows.zip),
                                (a_file, "bom-purls", f"{self.names.rpm} as a file"),
                                (not_the_systems, "bom-purls", f"make {self.names.deb} a package")):
            with self.subTest(fault.__name__):
                dist = self.with_bill(fault)
                self.assertCatches(id, project.bill(), dist)
                found = check.run(dist, self.TARGETS, {id})
                self.assertEqual(len(found), 1, found)
                self.assertIn(text, found[0].text)

    def test_a_statement_as_the_bill_makes_it_passes(self):
        def answered(bill):
            bill["vulnerabilities"] = [dict(statement("CVE-2026-0861"), analysis={
                "state": "in_triage", "response": ["update"], "detail": "linked; update"})]

        dist = self.with_bill(answered)
        self.assertEqual(self.found(dist, {"vex-links", "vex-response", "vex-stated",
                                           "bom-purls"}), set())
