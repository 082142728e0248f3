"""The bill of materials, of two artefacts and the saved records of their
builds."""

import copy
import json
import os
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

from toohot_release import bom
from toohot_release.tests.test_record import FIXTURES, fixture_record

COMMIT = "0123456789abcdef0123456789abcdef01234567"
EPOCH = 1797773313
# Artefact, the saved map its toohot was linked by, and its bytes.
ARTEFACTS = (("toohot-1.0.0-Linux-x86_64.tar.gz", "x86_64", b"a tarball\n"),
             ("toohot-1.0.0-win64.zip", "windows", b"a zip\n"))


class Bill(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.top = Path(work.name)
        self.records = {}
        for name, target, content in ARTEFACTS:
            (self.top / name).write_bytes(content)
            self.records[name] = fixture_record(target)

    def bill(self, commit=COMMIT, epoch=EPOCH, records=None):
        """The bytes of the bill that main writes."""
        records = records or self.records
        argv = ["--version", "1.0.0", "--commit", commit, "--epoch", str(epoch),
                "--out", str(self.top / "bill.json")]
        # The artefacts in the other order than the bill's.
        for name, record in reversed(records.items()):
            path = self.top / f"{name}.record.json"
            path.write_text(json.dumps(record), encoding="utf-8")
            argv += ["--artefact", str(self.top / name), str(path)]
        self.assertEqual(bom.main(argv), 0)
        return (self.top / "bill.json").read_bytes()

    def test_the_bytes_of_the_bill(self):
        self.assertEqual(self.bill(), (FIXTURES / "expected.cdx.json").read_bytes())

    def test_serial_from_the_commit_time_from_the_epoch(self):
        # The time is UTC's, whatever the zone.
        with mock.patch.dict(os.environ, {"TZ": "Pacific/Kiritimati"}):
            time.tzset()
            try:
                made = json.loads(self.bill())
            finally:
                self.addCleanup(time.tzset)
        self.assertEqual(made["serialNumber"], "urn:uuid:21a3520e-d251-56ec-8c91-3f7098593e64")
        self.assertEqual(made["metadata"]["timestamp"], "2026-12-20T13:28:33Z")
        again = json.loads(self.bill(commit="f" * 40, epoch=0))
        self.assertNotEqual(again["serialNumber"], made["serialNumber"])
        self.assertEqual(again["metadata"]["timestamp"], "1970-01-01T00:00:00Z")
        self.assertEqual(again["metadata"]["component"]["properties"],
                         [{"name": "toohot:commit", "value": "f" * 40}])

    def test_artefacts_with_their_checksums_and_static_code(self):
        made = json.loads(self.bill())
        self.assertEqual([part["name"] for part in made["components"]],
                         ["toohot-1.0.0-Linux-x86_64.tar.gz", "toohot-1.0.0-win64.zip"])
        tarball = made["components"][0]
        self.assertEqual(tarball["hashes"], [{
            "alg": "SHA-256",
            "content": "74b2f12c9a55eb6316302eb2d99bb34c617c890b8c30661345a3c77c5b508a53"}])
        self.assertEqual(tarball["licenses"],
                         [{"expression": self.records[tarball["name"]]["licence"]}])
        self.assertEqual([part["bom-ref"] for part in tarball["components"]],
                         ["toohot-1.0.0-Linux-x86_64.tar.gz#gcc-12",
                          "toohot-1.0.0-Linux-x86_64.tar.gz#glibc"])
        glibc = tarball["components"][1]
        self.assertEqual(glibc["purl"], "pkg:deb/debian/glibc@2.36-9%2Bdeb12u14?arch=source")
        self.assertEqual(glibc["properties"], [
            {"name": "toohot:linkage", "value": "static"},
            {"name": "toohot:debian-packages", "value": "libc6-dev (= 2.36-9+deb12u14)"},
            {"name": "toohot:linked-files", "value": "crt1.o crti.o crtn.o libc.a"}])
        self.assertIn({"ref": "toohot-1.0.0-win64.zip",
                       "dependsOn": ["toohot-1.0.0-win64.zip#gcc-12",
                                     "toohot-1.0.0-win64.zip#mingw-w64"]}, made["dependencies"])
        # Each tool once, though both records name cmake.
        names = [tool["name"] for tool in made["metadata"]["tools"]["components"]]
        self.assertEqual(names, sorted(set(names)))
        self.assertIn("cmake", names)

    def test_the_members_change_nothing(self):
        without = copy.deepcopy(self.records)
        for record in without.values():
            for part in record["components"]:
                del part["members"]
        self.assertEqual(self.bill(records=without), self.bill())
