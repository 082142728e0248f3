"""The normalisation of cpack's packages, on small ones made as cpack leaves
them: a user's entries, in the file system's order, with the umask's modes."""

import contextlib
import gzip
import io
import json
import os
import subprocess
import tarfile
import tempfile
import time
import unittest
import zipfile
from pathlib import Path
from unittest import mock

from toohot_release import normalize, tests

EPOCH = 1797773313
TOP = "toohot-1.0.0-Linux-x86_64"
# Name, content (None for a folder) and mode, in no order.
ENTRIES = [(f"{TOP}/share/man/man1/toohot.1.gz", b"the page", 0o664),
           (f"{TOP}/bin", None, 0o775),
           (f"{TOP}/bin/toohot", b"the program", 0o775),
           (TOP, None, 0o775),
           (f"{TOP}/share/doc/toohot/README.md", b"the readme", 0o600)]
WANTED = ["bin/toohot", "share/man/man1/toohot.1.gz"]


def tar_of(entries, **owner):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as archive:
        for name, content, mode in entries:
            info = tarfile.TarInfo(name)
            info.mode, info.mtime = mode, EPOCH
            for key, value in owner.items():
                setattr(info, key, value)
            if content is None:
                info.type = tarfile.DIRTYPE
                archive.addfile(info)
            else:
                info.size = len(content)
                archive.addfile(info, io.BytesIO(content))
    return out.getvalue()


def user_tar(entries):
    return tar_of(entries, uid=1000, gid=1000, uname="user", gname="user")


def tar_gz(data, mtime=12345):
    return normalize.gzipped(data, mtime)


def ar_of(members):
    out = bytearray(b"!<arch>\n")
    for name, body in members:
        out += f"{name:<16}{1000:<12}{1000:<6}{1000:<6}{0o100664:<8o}{len(body):<10}`\n".encode()
        out += body + (b"\n" if len(body) % 2 else b"")
    return bytes(out)


CONTROL = b"Package: toohot\nVersion: 1.0.0\nArchitecture: amd64\nDescription: too hot\n ok\n"


def deb_of(entries):
    data = [("." + name[len(TOP):].replace("/bin", "/usr/bin", 1).replace("/share", "/usr/share"),
             content, mode) for name, content, mode in entries]
    return ar_of([("debian-binary", b"2.0\n"),
                  ("control.tar.gz", tar_gz(user_tar([("./control", CONTROL, 0o664)]))),
                  ("data.tar.gz", tar_gz(user_tar(data)))])


def zip_of(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name, content, mode in entries:
            # Local time, as CPack's zip takes it: here of a zone 14 hours ahead.
            info = zipfile.ZipInfo(name + ("/" if content is None else ""),
                                   date_time=time.gmtime(EPOCH + 14 * 3600)[:6])
            info.external_attr = ((0o040000 if content is None else 0o100000) | mode) << 16
            archive.writestr(info, content or b"")
    return out.getvalue()


class Normalize(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.top = Path(work.name)

    def normalise(self, name, data, *arguments, epoch=EPOCH, zone=None):
        """Runs normalize on a package name of data; its status, what it
        printed and the path of the package."""
        path = self.top / name
        path.write_bytes(data)
        environment = {"SOURCE_DATE_EPOCH": str(epoch)} if epoch is not None else {}
        if zone:
            environment["TZ"] = zone
        printed = io.StringIO()
        with mock.patch.dict(os.environ, environment), contextlib.redirect_stderr(printed):
            if zone:
                time.tzset()
            try:
                status = normalize.main([*arguments, "--", str(path)])
            finally:
                if zone:
                    self.addCleanup(time.tzset)
        return status, printed.getvalue(), path

    def test_a_tarball_sorted_roots_with_fixed_modes_and_date(self):
        status, printed, path = self.normalise(f"{TOP}.tar.gz", tar_gz(user_tar(ENTRIES)),
                                               *WANTED)
        self.assertEqual((status, printed), (0, ""))
        data = path.read_bytes()
        self.assertEqual(int.from_bytes(data[4:8], "little"), EPOCH)
        with tarfile.open(fileobj=io.BytesIO(gzip.decompress(data))) as archive:
            members = archive.getmembers()
            self.assertEqual([member.name for member in members],
                             sorted(name for name, _, _ in ENTRIES))
            self.assertEqual({(m.uid, m.gid, m.uname, m.gname) for m in members},
                             {(0, 0, "root", "root")})
            self.assertEqual({m.name.removeprefix(TOP): oct(m.mode) for m in members}, {
                "": "0o755", "/bin": "0o755", "/bin/toohot": "0o755",
                "/share/man/man1/toohot.1.gz": "0o644", "/share/doc/toohot/README.md": "0o644"})
            self.assertEqual(archive.extractfile(f"{TOP}/bin/toohot").read(), b"the program")
        # The same bytes from another order, another user and another umask.
        other = [(name, content, mode & 0o755) for name, content, mode in reversed(ENTRIES)]
        _, _, again = self.normalise(f"{TOP}.tar.gz", tar_gz(tar_of(other), mtime=1), *WANTED)
        self.assertEqual(again.read_bytes(), data)

    def test_without_an_epoch_the_times_stay(self):
        _, _, path = self.normalise(f"{TOP}.tar.gz", tar_gz(user_tar(ENTRIES), mtime=12345),
                                    epoch=None)
        self.assertEqual(int.from_bytes(path.read_bytes()[4:8], "little"), 12345)

    def test_a_zips_times_in_utc_whatever_the_zone(self):
        made = {}
        for zone in ("UTC", "Pacific/Kiritimati", "America/Los_Angeles"):
            with self.subTest(zone=zone):
                status, _, path = self.normalise("toohot-1.0.0-win64.zip", zip_of(ENTRIES),
                                                 "bin/toohot", zone=zone)
                self.assertEqual(status, 0)
                made[zone] = path.read_bytes()
                with zipfile.ZipFile(path) as archive:
                    infos = archive.infolist()
                # EPOCH in UTC, to the even second that a zip keeps.
                self.assertEqual({info.date_time for info in infos}, {(2026, 12, 20, 13, 28, 32)})
                self.assertEqual({info.filename: oct(info.external_attr >> 16) for info in infos}[
                    f"{TOP}/share/doc/toohot/README.md"], "0o100644")
                self.assertEqual({info.filename: info.external_attr for info in infos}[
                    f"{TOP}/bin/"], (0o040755 << 16) | 0x10)
        self.assertEqual(len(set(made.values())), 1)

    def test_a_deb_gains_its_fields(self):
        # The fields of the record of what toohot is linked with.
        record = self.top / "components.json"
        record.write_text(json.dumps({"licence": "MIT AND LGPL-2.1-or-later AND GPL-3.0-or-later",
                                      "components": [
                                          {"source": "glibc", "version": "2.36-8",
                                           "licence": "LGPL-2.1-or-later", "bundled": ["glibc"]},
                                          {"source": "gcc-12", "version": "12.2.0-14",
                                           "licence": "GPL-3.0-or-later", "bundled": ["libgcc"]}]}),
                          encoding="utf-8")
        status, printed, path = self.normalise("toohot_1.0.0_amd64.deb", deb_of(ENTRIES),
                                               "--record", str(record), "usr/bin/toohot")
        self.assertEqual((status, printed), (0, ""))
        data = path.read_bytes()
        # The ar members' headers: dated by the epoch, root's.
        self.assertEqual(data[8 + 16:8 + 40].decode().split(), [str(EPOCH), "0", "0"])
        control_at = data.index(b"control.tar.gz")
        size = int(data[control_at + 48:control_at + 58])
        body = data[control_at + 60:control_at + 60 + size]
        with tarfile.open(fileobj=io.BytesIO(gzip.decompress(body))) as archive:
            control = archive.extractfile("./control").read()
            self.assertEqual(archive.getmember("./control").uid, 0)
        self.assertEqual(control, b"Package: toohot\nVersion: 1.0.0\nArchitecture: amd64\n"
                                  b"Built-Using: glibc (= 2.36-8)\n"
                                  b"Static-Built-Using: gcc-12 (= 12.2.0-14), glibc (= 2.36-8)\n"
                                  b"Description: too hot\n ok\n")
        tests.needs("dpkg-deb")
        read = subprocess.run(["dpkg-deb", "--field", str(path), "Built-Using",
                               "Static-Built-Using"], stdout=subprocess.PIPE, check=True)
        self.assertEqual(read.stdout, b"Built-Using: glibc (= 2.36-8)\n"
                                      b"Static-Built-Using: gcc-12 (= 12.2.0-14), "
                                      b"glibc (= 2.36-8)\n")
        listed = subprocess.run(["dpkg-deb", "--contents", str(path)], stdout=subprocess.PIPE,
                                check=True, text=True).stdout
        self.assertIn("-rwxr-xr-x root/root", listed)

    def test_a_package_lacking_a_wanted_file_fails_and_is_gone(self):
        lacking = [entry for entry in ENTRIES if not entry[0].endswith("toohot.1.gz")]
        cases = [(f"{TOP}.tar.gz", tar_gz(user_tar(lacking)), WANTED),
                 ("toohot_1.0.0_amd64.deb", deb_of(lacking),
                  ["usr/bin/toohot", "usr/share/man/man1/toohot.1.gz"]),
                 ("toohot-1.0.0-win64.zip", zip_of(lacking), WANTED)]
        for name, data, wanted in cases:
            with self.subTest(name):
                status, printed, path = self.normalise(name, data, *wanted)
                self.assertEqual(status, 1)
                self.assertEqual(printed, f"normalize: {os.path.realpath(path)} lacks {wanted[1]}; "
                                          f"it holds {len(lacking)} entries, and is removed\n")
                self.assertFalse(path.exists())
                # One that holds them all is kept.
                status, _, path = self.normalise(name, data, wanted[0])
                self.assertEqual(status, 0)
                self.assertTrue(path.exists())
