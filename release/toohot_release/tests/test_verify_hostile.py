"""release/verify on a hostile download: each field of SHA256SUMS and of
the build record that an attacker could make an option, a path or a second
reading of, each refused with status 4 and a message that names its line,
before anything runs; the source tied to the checkout; and what a 0
covers."""

import contextlib
import hashlib
import io
import json
import os
import shutil
import socket
import subprocess
import tempfile
import unittest
from unittest import mock
from pathlib import Path

from toohot_release import (apt, buildinfo, download, glibc_source, hashes, make, project,
                            tests, verdicts, verify)
from toohot_release.tests.artefacts import seal

HOST = apt.host_architecture()
RELEASE = project.version()
TARBALL = project.source_tarball(RELEASE)
DEB = project.artefacts(project.native_target().name, RELEASE).deb
RECORD = buildinfo.name(RELEASE, HOST)
GIT = (project.TOP / ".git").exists()


def git(*arguments):
    return subprocess.run(["git", *arguments], cwd=project.TOP, check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def leftovers(marker):
    """The processes whose command line holds marker."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if marker.encode() in (entry / "cmdline").read_bytes():
                found.append(entry.name)
        except OSError:
            continue
    return found


class Hostile(unittest.TestCase):
    """A small release whose record is of this checkout's HEAD, with a
    payload that, run, writes a file into a folder of the test's."""

    @classmethod
    def setUpClass(cls):
        if not GIT:
            raise unittest.SkipTest("the source is tied to a git checkout, and this is none")
        cls.folder = tempfile.TemporaryDirectory()
        cls.tarball = Path(cls.folder.name) / TARBALL
        make.archive("HEAD", RELEASE, cls.tarball)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def setUp(self):
        scratch = tests.scratch_dist(self)
        self.dist = scratch / "dist"
        self.marker = scratch / "written-by-the-payload"
        shutil.copyfile(self.tarball, self.dist / TARBALL)
        (self.dist / DEB).write_bytes(b"a package\n")
        self.depends = [f"make:{HOST} (= 4.3-4.1)", f"dpkg:{HOST} (= 1.21.22)"]
        self.fetched = [f"libc6-dev:{HOST} (= 2.36-9+deb12u14) {'ab' * 32} "
                        "pool/main/g/glibc/libc6-dev_2.36-9%2bdeb12u14_amd64.deb"]

    def payload(self):
        """A shell command that writes the marker, with no blank in it."""
        return f"touch${{IFS}}{self.marker}"

    def write_record(self, text=None):
        if text is None:
            text = buildinfo.text(RELEASE, git("rev-parse", "HEAD"), [HOST], HOST, self.depends,
                                  {"LC_ALL": "C.UTF-8"},
                                  [self.dist / TARBALL, self.dist / DEB], self.fetched)
        (self.dist / RECORD).write_text(text, encoding="utf-8")
        seal(self.dist)

    def verified(self, *options):
        out = io.StringIO()
        # As a user who is not root, so that what the checks let through
        # stops before the root: a check that fails then fails its test
        # at once, and does not start a rebuild.
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()), \
                mock.patch.object(os, "geteuid", return_value=65534):
            status = verify.main([str(self.dist), *options])
        self.assertFalse(self.marker.exists(), "the payload ran")
        self.assertEqual(leftovers(str(self.marker)), [])
        return status, out.getvalue()

    def assertRefused(self, said_part, *options):
        status, said = self.verified(*options)
        self.assertEqual(status, 4, said)
        self.assertIn("release/verify: not verified: ", said)
        self.assertIn(said_part, said)
        self.assertNotIn("making a root", said)


class Fields(Hostile):
    """Each field of the record that could be taken for an option, a path
    or another field."""

    def test_a_clean_record_is_taken(self):
        # What release/run writes reads back; verify would go on to the
        # root, which the tests of the whole release make.
        self.write_record()
        fields = download.record((self.dist / RECORD).read_text(encoding="utf-8"), RECORD)
        self.assertEqual(fields["depends"], [(f"make:{HOST}", "4.3-4.1"),
                                             (f"dpkg:{HOST}", "1.21.22")])
        self.assertEqual([entry["path"] for entry in fields["fetched"]],
                         ["pool/main/g/glibc/libc6-dev_2.36-9%2bdeb12u14_amd64.deb"])
        self.assertEqual((fields["release"], fields["architecture"]), (RELEASE, HOST))
        with tempfile.TemporaryDirectory() as work, \
                contextlib.redirect_stdout(io.StringIO()) as out:
            verify.trusted_source(self.dist / TARBALL, fields, None, Path(work))
        self.assertIn(f"{TARBALL} is byte for byte git archive of", out.getvalue())

    def test_a_rebuild_s_release_is_taken_and_one_of_another_form_refused(self):
        self.write_record()
        clean = (self.dist / RECORD).read_text(encoding="utf-8")
        rebuilt = clean.replace(f"Version: {RELEASE}\n", f"Version: {RELEASE}+b1\n")
        self.assertEqual(download.record(rebuilt, RECORD)["release"], f"{RELEASE}+b1")
        for release in (f"{RELEASE}+b0", f"{RELEASE}+b1/..", f"{RELEASE}+", f"{RELEASE}-2",
                        f"{RELEASE}+b01"):
            with self.subTest(release), self.assertRaises(download.Refused):
                download.record(clean.replace(f"Version: {RELEASE}\n", f"Version: {release}\n"),
                                RECORD)

    def test_package_names_that_are_options(self):
        # Each an option of apt-get, of mmdebstrap's --include, of
        # apt-cache, a local package's path, a second package after a comma
        # or a line of apt's preferences.
        for name in (f"-oAPT::Update::Pre-Invoke::={self.payload()}",
                     f"--option=Dpkg::Pre-Invoke::={self.payload()}", "-oDebug::pkgAcquire=1",
                     "/tmp/evil.deb", "./evil.deb", "make,-oAPT::Get::Assume-Yes=1", "a=b",
                     "Make", "m", "make\\", "mäke"):
            for field, entries in (("Installed-Build-Depends", self.depends),
                                   ("Toohot-Fetched", self.fetched)):
                with self.subTest(name=name, field=field):
                    before = list(entries)
                    entries[0] = entries[0].replace(entries[0].split(":")[0], name, 1)
                    self.write_record()
                    entries[:] = before
                    self.assertRefused(f"line ")

    def test_versions_architectures_paths_and_digests(self):
        cases = [
            (0, "(= 4.3-4.1)", "(= -oAPT::Get::Force=1)", "the version"),
            (0, "(= 4.3-4.1)", "(= 4.3-)", "the version"),
            (0, "(= 4.3-4.1)", "(= a4.3)", "the version"),
            (0, "(= 4.3-4.1)", "(= 4.3:1)", "the version"),
            (0, f"make:{HOST}", "make:-oX=1", "the architecture"),
            (0, f"make:{HOST}", "make:AMD64", "the architecture"),
            (1, "pool/main/g/glibc/", "pool/../../../etc/", "the path in the archive"),
            (1, "pool/main/g/glibc/", "pool/main/%2e%2e/%2e%2e/", "the path in the archive"),
            (1, "pool/main/g/glibc/", "pool/main/g%2fglibc/", "the path in the archive"),
            (1, "pool/main/g/glibc/", "/etc/", "the path in the archive"),
            (1, "ab" * 32, "AB" * 32, "the SHA-256"),
        ]
        for which, old, new, said in cases:
            with self.subTest(new=new):
                entries = (self.depends, self.fetched)[which]
                before = list(entries)
                entries[0] = entries[0].replace(old, new, 1)
                self.write_record()
                entries[:] = before
                self.assertRefused(said)

    def test_lines_not_of_the_records_form(self):
        self.write_record()
        clean = (self.dist / RECORD).read_text(encoding="utf-8")
        entry = f" make:{HOST} (= 4.3-4.1),\n"
        cases = [
            ("two entries on a line",
             clean.replace(entry, f" make:{HOST} (= 4.3-4.1), a:{HOST} (= 1),\n")),
            ("an entry without its version", clean.replace(entry, f" make:{HOST},\n")),
            ("no comma between", clean.replace(entry, entry.replace(",", ""))),
            ("a field twice", clean + f"Toohot-Commit: {'0' * 40}\n"),
            ("a line that is no field", clean.replace("Build-Origin:", "Build-Origin")),
            ("a carriage return", clean.replace(entry, entry.replace(",\n", ",\r\n"))),
            ("no last newline", clean.rstrip("\n")),
            ("a commit that is not one", clean.replace(git("rev-parse", "HEAD"), "HEAD")),
            ("a release that is a path", clean.replace(f"Version: {RELEASE}",
                                                       "Version: ../../1.0.0")),
        ]
        for why, text in cases:
            with self.subTest(why):
                self.write_record(text)
                self.assertRefused(RECORD)

    def test_absurd_sizes(self):
        self.depends = [f"p{at}:{HOST} (= 1.0)" for at in range(download.MAX_PACKAGES + 1)]
        self.write_record()
        self.assertRefused(f"more than the {download.MAX_PACKAGES}")
        self.depends = ["p:amd64 (= 1.0)"]
        self.write_record()
        with open(self.dist / RECORD, "a", encoding="utf-8") as record:
            record.write(f"Padding: {'x' * download.MAX_RECORD_BYTES}\n")
        seal(self.dist)
        self.assertRefused(f"larger than {download.MAX_RECORD_BYTES} bytes")
        self.write_record()
        (self.dist / "SHA256SUMS").write_text(f"{'0' * 64}  x\n" * 100000, encoding="utf-8")
        self.assertRefused("SHA256SUMS")


class Sums(Hostile):
    """SHA256SUMS read one way by sha256sum and another by a second
    parser: verify has one, and it decides what is compared."""

    def sealed_with(self, lines):
        self.write_record()
        digest = hashes.of_file(self.dist / DEB)
        seal(self.dist)
        text = (self.dist / "SHA256SUMS").read_text(encoding="utf-8")
        kept = "".join(line + "\n" for line in text.splitlines() if not line.endswith(DEB))
        (self.dist / "SHA256SUMS").write_bytes(
            (kept + "".join(line.format(digest=digest, deb=DEB) + "\n" for line in lines))
            .encode("utf-8", "surrogateescape"))

    def test_lines_a_second_parser_reads_otherwise(self):
        cases = [
            ("a comment to sha256sum", ["#{digest}  {deb}"]),
            ("an escaped name", ["\\{digest}  {deb}"]),
            ("binary mode", ["{digest} *{deb}"]),
            ("one blank", ["{digest} {deb}"]),
            ("a tab", ["{digest}\t{deb}"]),
            ("a trailing blank", ["{digest}  {deb} "]),
            ("a carriage return", ["{digest}  {deb}\r"]),
            ("a name with a slash", ["{digest}  ../{deb}"]),
            ("a name with a leading dash", ["{digest}  -{deb}"]),
            ("a hidden name", ["{digest}  .{deb}"]),
            ("a name twice", ["{digest}  {deb}", "{digest}  {deb}"]),
            ("an upper-case digest", ["{digest_upper}  {deb}"]),
            ("a short digest", ["{short}  {deb}"]),
            ("an empty line", ["{digest}  {deb}", ""]),
            ("the list itself", ["{digest}  {deb}", "{digest}  SHA256SUMS"]),
        ]
        for why, lines in cases:
            with self.subTest(why):
                digest = hashes.of_file(self.dist / DEB)
                self.sealed_with([line.replace("{digest_upper}", digest.upper())
                                  .replace("{short}", digest[:63]) for line in lines])
                self.assertRefused("SHA256SUMS, line ")

    def test_a_listed_file_that_is_missing_or_not_a_regular_file(self):
        secret = Path(self.dist.parent / "secret")
        secret.write_text("root's own\n", encoding="utf-8")
        self.write_record()
        (self.dist / DEB).unlink()
        self.assertRefused(f"the release lacks {DEB}, which SHA256SUMS lists")
        (self.dist / DEB).symlink_to(secret)
        self.assertRefused(f"{DEB} is not a regular file")
        (self.dist / DEB).unlink()
        os.mkfifo(self.dist / DEB)
        self.assertRefused(f"{DEB} is not a regular file")

    def test_a_file_that_differs_is_1_and_named(self):
        self.write_record()
        (self.dist / DEB).write_bytes(b"another package\n")
        report = self.dist.parent / "report.json"
        status, said = self.verified("--report", str(report))
        self.assertEqual(status, 1)
        self.assertIn(f"DIFFERS from SHA256SUMS: {DEB}", said)
        # And its report, read as a program reads it.
        for fact, lines in (("status", "1\n"), ("differs", f"{DEB}\n"), ("signature", "none\n"),
                            ("identical", ""), ("not-had", ""), ("reason", "\n")):
            with self.subTest(fact):
                self.assertEqual(report_fact(report, fact), (0, lines))

    def test_a_report_of_nothing_verified_says_why(self):
        """A line of SHA256SUMS not of its form: status 4, and why, in the
        report; and verify-report refuses what is no report."""
        self.write_record()
        with open(self.dist / "SHA256SUMS", "a", encoding="utf-8") as sums:
            sums.write("not a digest\n")
        report = self.dist.parent / "report.json"
        self.assertEqual(self.verified("--report", str(report))[0], 4)
        self.assertEqual(report_fact(report, "status"), (0, "4\n"))
        status, reason = report_fact(report, "reason")
        self.assertEqual(status, 0)
        self.assertIn("not a digest, two blanks and a file name", reason)
        (self.dist.parent / "other.json").write_text('{"status": 0}\n', encoding="utf-8")
        for argv in ([str(self.dist.parent / "other.json"), "status"], [str(report), "colour"],
                     [str(report)], [str(self.dist / "SHA256SUMS"), "status"]):
            with self.subTest(argv):
                self.assertEqual(subprocess.run(
                    [*project.PYTHON, "-m", "toohot_release", "verify-report", *argv],
                    env={**os.environ, "PYTHONPATH": str(project.TOP / "release")},
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode, 2)

    def test_the_report_says_how_the_rebuild_came(self):
        """How the rebuild came, and where it was made with --reuse, in
        which inputs the nearest kept rebuild differs, a line each."""
        report = self.dist.parent / "report.json"
        for how, differs in (("taken", None), ("made, not kept", ["indexes", "only"]),
                             (None, None)):
            with self.subTest(how):
                found = verdicts.Report()
                found.rebuild, found.rebuild_differs = how, differs
                found.write(report, 0)
                self.assertEqual(report_fact(report, "rebuild"), (0, f"{how or ''}\n"))
                self.assertEqual(report_fact(report, "rebuild-differs"),
                                 (0, "".join(f"{name}\n" for name in differs or [])))



def report_fact(report, fact):
    """verify-report REPORT FACT, as a program runs it: status, output."""
    done = subprocess.run([*project.PYTHON, "-m", "toohot_release", "verify-report",
                           str(report), fact], stdout=subprocess.PIPE, text=True,
                          env={**os.environ, "PYTHONPATH": str(project.TOP / "release")})
    return done.returncode, done.stdout


class Source(Hostile):
    """The source tied to what the user trusts."""

    def test_a_tarball_that_is_not_the_commits(self):
        with tempfile.TemporaryDirectory() as folder:
            # The commit's files, and one more: release/run copying
            # ready-made files into dist.
            subprocess.run(["tar", "-xzf", str(self.tarball), "-C", folder], check=True)
            top = Path(folder) / project.top_folder(TARBALL)
            (top / "dist").mkdir()
            (top / "dist" / DEB).write_bytes(b"a package\n")
            (self.dist / TARBALL).unlink()
            subprocess.run(["tar", "-czf", str(self.dist / TARBALL), "-C", folder,
                            top.name], check=True)
        self.write_record()
        self.assertRefused(f"{TARBALL} is not byte for byte git archive of")

    def test_a_commit_the_checkout_lacks(self):
        self.write_record()
        text = (self.dist / RECORD).read_text(encoding="utf-8")
        self.write_record(text.replace(git("rev-parse", "HEAD"), "f" * 40))
        self.assertRefused(f"the record's commit {'f' * 40} is not in the checkout")

    def test_a_tarball_the_user_names(self):
        self.write_record()
        trusted = self.dist.parent / "trusted.tar.gz"
        shutil.copyfile(self.tarball, trusted)
        fields = {"commit": "f" * 40, "release": RELEASE}
        with contextlib.redirect_stdout(io.StringIO()) as out:
            self.assertEqual(verify.trusted_source(self.dist / TARBALL, fields, trusted,
                                                   self.dist.parent), trusted)
        self.assertIn(f"{TARBALL} is byte for byte the tarball given", out.getvalue())
        trusted.write_bytes(b"another source\n")
        self.assertRefused("is not byte for byte the tarball given", "--source", str(trusted))
        trusted.unlink()
        self.assertRefused(f"--source {trusted} is not a file", "--source", str(trusted))

    def test_a_release_of_an_earlier_commit_from_a_later_checkout(self):
        if subprocess.run(["git", "rev-parse", "--verify", "-q", "HEAD~1"], cwd=project.TOP,
                          stdout=subprocess.DEVNULL).returncode:
            self.skipTest("the checkout has one commit only")
        earlier = git("rev-parse", "HEAD~1")
        with tempfile.TemporaryDirectory() as folder:
            made = Path(folder) / TARBALL
            make.archive(earlier, RELEASE, made)
            fields = {"commit": earlier, "release": RELEASE}
            (Path(folder) / "w").mkdir()
            with contextlib.redirect_stdout(io.StringIO()) as out:
                self.assertEqual(verify.trusted_source(made, fields, None, Path(folder) / "w")
                                 .read_bytes(), made.read_bytes())
            self.assertIn(f"byte for byte git archive of {earlier}", out.getvalue())
            # And not outside a checkout.
            with self.assertRaises(download.Refused) as refused:
                verify.trusted_source(made, fields, None, Path(folder), top=Path(folder))
            self.assertIn("is not a git checkout", str(refused.exception))


class Covered(unittest.TestCase):
    """What a 0 says it covers, and the rebuild's output that is not a
    regular file."""

    def test_what_was_not_compared_is_named(self):
        with tempfile.TemporaryDirectory() as folder:
            work, dist = Path(folder) / "work", Path(folder) / "dist"
            (work / "rebuilt").mkdir(parents=True)
            dist.mkdir()
            (work / "rebuilt" / DEB).write_bytes(b"a package\n")
            (work / "not-regular.json").write_text("[]", encoding="utf-8")
            listed = {DEB: hashes.of_file(work / "rebuilt" / DEB), "x.zip": "0" * 64}
            found = verdicts.Report()
            found.skipped = [("x.zip", "not rebuilt: --only"),
                             ("extra", "not listed in SHA256SUMS")]
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                self.assertEqual(verify.verdict(work, dist, [DEB], listed, [], found), 0)
            self.assertIn("not compared: x.zip (not rebuilt: --only)\n", out.getvalue())
            self.assertIn("not compared: extra (not listed in SHA256SUMS)\n", out.getvalue())
            self.assertIn("2 not compared, named above", out.getvalue())
            # The report says the same.
            self.assertEqual([(entry["name"], entry["verdict"], entry.get("why"))
                              for entry in found.document(0)["files"]],
                             [(DEB, "identical", None),
                              ("x.zip", "not compared", "not rebuilt: --only"),
                              ("extra", "not compared", "not listed in SHA256SUMS")])
            (work / "not-regular.json").write_text(json.dumps([DEB]), encoding="utf-8")
            (work / "rebuilt" / DEB).unlink()
            found = verdicts.Report()
            with contextlib.redirect_stdout(io.StringIO()) as out:
                self.assertEqual(verify.verdict(work, dist, [DEB], listed, [], found), 1)
            self.assertIn(f"DIFFERS: {DEB} is not a regular file", out.getvalue())
            self.assertEqual(found.files, {DEB: ("differs", "the rebuild")})

    def test_the_output_is_read_without_following_links(self):
        with tempfile.TemporaryDirectory() as folder:
            root, into = Path(folder) / "root", Path(folder) / "into"
            (root / "home/dist").mkdir(parents=True)
            into.mkdir()
            secret = Path(folder) / "secret"
            secret.write_text("the host's\n", encoding="utf-8")
            (root / "home/dist/made.deb").write_bytes(b"made\n")
            (root / "home/dist/link.deb").symlink_to(secret)
            os.mkfifo(root / "home/dist/fifo.deb")
            (root / "home/dist/folder.deb").mkdir()
            others = verify.copy_regular(root, Path("home/dist"), into)
            self.assertEqual(others, ["fifo.deb", "folder.deb", "link.deb"])
            self.assertEqual(sorted(path.name for path in into.iterdir()), ["made.deb"])
            # A dist that is a link to the host's folder is not followed.
            shutil.rmtree(root / "home/dist")
            (root / "home/dist").symlink_to(Path(folder))
            with self.assertRaises(OSError):
                verify.copy_regular(root, Path("home/dist"), into)
            self.assertEqual(sorted(path.name for path in into.iterdir()), ["made.deb"])


class Sealed(unittest.TestCase):
    """The rebuild's commands, in namespaces of their own: here in a root
    that is this machine's own /, as the rebuild's user."""

    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("the namespaces of the rebuild need root and unshare")

    def run_sealed(self, *command):
        return subprocess.run(verify.sealed(Path("/"), Path("/tmp"), *command),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=60)

    def test_nothing_it_starts_outlives_it(self):
        # A sleep of its own length, to be found by it.
        done = self.run_sealed("sh", "-c", "sleep 3141.5926 & echo started")
        self.assertEqual(done.stdout, "started\n")
        self.assertEqual(leftovers("3141.5926"), [])
        # And it sees no process but its own.
        done = self.run_sealed("sh", "-c", "ls /proc | grep -c '^[0-9]'")
        self.assertLessEqual(int(done.stdout), 3, done.stdout)

    def test_no_network(self):
        with socket.create_server(("127.0.0.1", 0)) as server:
            port = server.getsockname()[1]
            reach = ["/usr/bin/python3", "-c", "import socket, sys; "
                     f"socket.create_connection(('127.0.0.1', {port}), 5)"]
            # Outside, it reaches the server.
            self.assertEqual(subprocess.run(reach, timeout=60).returncode, 0)
            refused = self.run_sealed(*reach)
            self.assertNotEqual(refused.returncode, 0)
            self.assertIn("Network is unreachable", refused.stdout)

    def test_as_the_rebuilds_user(self):
        self.assertEqual(self.run_sealed("id", "-u").stdout, f"{verify.USER.split(':')[0]}\n")

    def test_diffoscope_reads_copies_as_the_rebuilds_user(self):
        tests.needs("diffoscope")
        with tempfile.TemporaryDirectory() as folder:
            # As release/verify's own folder is.
            os.chmod(folder, 0o755)
            work, dist = Path(folder) / "work", Path(folder) / "dist"
            (work / "rebuilt").mkdir(parents=True)
            dist.mkdir(mode=0o700)
            (dist / "a.txt").write_text("released\n", encoding="utf-8")
            (dist / "a.txt").chmod(0o600)
            (work / "rebuilt" / "a.txt").write_text("rebuilt\n", encoding="utf-8")
            said = verify.report(work, dist, "a.txt").decode()
            self.assertIn("-released", said)
            self.assertIn("+rebuilt", said)
            self.assertIn(f"--- {work}/released/dist/a.txt", said)
            # The download's own file is left as it was.
            self.assertEqual((dist / "a.txt").stat().st_mode & 0o777, 0o600)


class Mode(unittest.TestCase):
    def test_root_or_a_user_namespace(self):
        with mock.patch.object(os, "geteuid", return_value=0):
            self.assertEqual(verify.root_mode(), "root")
        # A user without ranges of ids: nobody has none.
        with mock.patch.object(os, "geteuid", return_value=65534), \
                mock.patch.object(Path, "read_text", return_value="someone:100000:65536\n"), \
                self.assertRaises(download.Refused) as refused:
            verify.root_mode()
        self.assertIn("/etc/subuid and /etc/subgid", str(refused.exception))
        with mock.patch.object(os, "geteuid", return_value=65534), \
                mock.patch.object(Path, "read_text", return_value="nobody:100000:65536\n"), \
                mock.patch.object(Path, "is_file", return_value=True), \
                mock.patch.object(shutil, "which", return_value="/usr/bin/newuidmap"), \
                mock.patch.object(subprocess, "run", return_value=subprocess.CompletedProcess(
                    [], 0)):
            self.assertEqual(verify.root_mode(), "unshare")


class GlibcSource(Hostile):
    """The pieces of glibc's source that the whole release's rebuild reads,
    fetched on this machine before it starts, each checked against the
    release's sources list, so that the rebuild has no network."""

    VERSION = "2.36-9+deb12u14"
    PIECE = "glibc_2.36.orig.tar.xz"
    GONE = "glibc_2.36-9+deb12u14.debian.tar.xz"

    def setUp(self):
        super().setUp()
        self.served = b"glibc's source\n"
        self.write_list(self.VERSION, self.PIECE, hashlib.sha256(self.served).hexdigest())

    def write_list(self, version, piece, digest):
        (self.dist / project.sources_list(RELEASE)).write_text(
            "The Debian source of each GNU C Library in the static executables,\n"
            "as the release was made.\n\n"
            f"glibc {version}:\n  {piece}  {digest}  {download.IN_RELEASE}\n"
            f"  {self.GONE}  {'cd' * 32}  as the .dsc records it; Debian's archive does not "
            "serve it\n", encoding="utf-8")

    def apt(self, newest):
        """An apt whose archive serves self.served as the piece, and a
        piece the list does not name, and whose index of binary packages
        shows newest."""
        served = self.served

        class Served:
            def update(self):
                pass

            def source_uris(self):
                return []

            # It serves none of the recorded versions, so that the root
            # gets no pin.
            def served(self, packages):
                return {package: set() for package in packages}

            def candidates(self, packages):
                return dict.fromkeys(packages)

            def run(self, *arguments, tool="apt-get", cwd=None):
                if arguments[0] == "source":
                    (Path(cwd) / GlibcSource.PIECE).write_bytes(served)
                    (Path(cwd) / "glibc_2.36-9+deb12u14.dsc").write_bytes(b"unnamed\n")
                    return "", True
                if arguments[0] == "show":
                    return newest, True
                return "Package: glibc\n", True
        return Served()

    def rebuilt(self, gone=(), newest=None):
        """verify's status, what it said, and the plan of the rebuild
        where it came to mmdebstrap (which is then made to fail), with the
        C libraries it fetched before; gone, the recorded ones that the
        archive no longer serves, newest what its index says of the
        newest it serves."""
        plans, fetched, real = [], [], subprocess.run

        def run(command, *arguments, **options):
            if command[0] != "mmdebstrap":
                return real(command, *arguments, **options)
            with open(options["env"]["TOOHOT_VERIFY_PLAN"], encoding="utf-8") as file:
                plan = json.load(file)
            plan["glibc_files"] = sorted(path.name for path in Path(plan["glibc"]).iterdir())
            plan["record_text"] = Path(plan["record"]).read_text(encoding="utf-8")
            plans.append(plan)
            return subprocess.CompletedProcess(command, 1)
        self.write_record()
        recorded = download.record((self.dist / RECORD).read_text(encoding="utf-8"),
                                   RECORD)["fetched"]
        apt = self.apt(newest)
        with mock.patch.object(verify, "libraries", return_value=(recorded, apt, list(gone))), \
                mock.patch.object(verify, "prefetch",
                                  side_effect=lambda entries, *_: fetched.extend(entries)), \
                mock.patch.object(verify, "root_mode", return_value="root"), \
                mock.patch.object(verify.debian, "need"), \
                mock.patch.object(verify.subprocess, "run", side_effect=run):
            status, said = self.verified()
        return status, said, plans, fetched

    def test_the_whole_rebuild_reads_what_was_fetched_before(self):
        status, said, plans, fetched = self.rebuilt()
        self.assertEqual((status, len(plans)), (4, 1), said)
        plan = plans[0]
        self.assertEqual(plan["glibc_files"], sorted([glibc_source.INDEX, self.PIECE]))
        self.assertEqual(verify.rebuild_command(plan)[-4:],
                         ["--glibc-source", "../glibc", "--buildinfo", f"../{RECORD}"])
        self.assertEqual([entry["version"] for entry in fetched], ["2.36-9+deb12u14"])
        self.assertEqual(plan["record_text"], (self.dist / RECORD).read_text(encoding="utf-8"))

    def test_a_library_the_archive_no_longer_serves_is_fetched_before_at_its_newest(self):
        package = f"libc6-dev:{HOST}"
        path = f"pool/updates/main/g/glibc/libc6-dev_2.36-9+deb12u15_{HOST}.deb"
        status, said, plans, fetched = self.rebuilt(
            [(package, "2.36-9+deb12u14", "2.36-9+deb12u15")],
            f"Package: libc6-dev\nFilename: {path}\nSHA256: {'ef' * 32}\n\n"
            f"Package: libc6-dev\nFilename: elsewhere\nSHA256: {'01' * 32}\n")
        self.assertEqual((status, len(plans)), (4, 1), said)
        quoted = path.replace("+", "%2b")
        self.assertEqual([(entry["version"], entry["sha256"], entry["path"])
                          for entry in fetched], [("2.36-9+deb12u15", "ef" * 32, quoted)])
        self.assertIn(f" {package} (= 2.36-9+deb12u15) {'ef' * 32} {quoted}\n",
                      plans[0]["record_text"])
        self.assertNotIn("2.36-9+deb12u14) ", plans[0]["record_text"])

    def test_a_library_the_archive_serves_not_at_all_is_refused(self):
        status, said, plans, _ = self.rebuilt([(f"libc6-dev:{HOST}", "2.36-9+deb12u14", None)])
        self.assertEqual((status, plans), (4, []), said)
        self.assertIn(f"not verified: Debian's archive serves no libc6-dev:{HOST} at all", said)

    def test_an_index_entry_not_of_its_form_is_refused(self):
        status, said, plans, _ = self.rebuilt(
            [(f"libc6-dev:{HOST}", "2.36-9+deb12u14", "2.36-9+deb12u15")],
            f"Filename: pool/../../etc/x.deb\nSHA256: {'ef' * 32}\n")
        self.assertEqual((status, plans), (4, []), said)
        self.assertIn("the path 'pool/../../etc/x.deb' is not of the syntax", said)

    def test_a_piece_the_archive_serves_otherwise_is_refused_before_the_rebuild(self):
        self.served = b"another source\n"
        status, said, plans, _ = self.rebuilt()
        self.assertEqual((status, plans), (4, []), said)
        self.assertIn(f"not verified: {self.PIECE}, as Debian's archive serves it, is not the "
                      "one", said)
        self.assertNotIn("making a root", said)

    def test_lines_of_the_list_that_are_not_its_form(self):
        digest = "ab" * 32
        for version, piece, line, part in (
                ("-oAPT::Get::Only-Source=1", self.PIECE, 4, "the version"),
                (self.VERSION, "../../etc/shadow", 5, "the file name"),
                (self.VERSION, "-d", 5, "the file name"),
                (self.VERSION, f"{self.PIECE} {self.PIECE}", 5, "not a glibc version")):
            with self.subTest(version=version, piece=piece):
                self.write_list(version, piece, digest)
                status, said, plans, _ = self.rebuilt()
                self.assertEqual((status, plans), (4, []), said)
                self.assertIn(f"not verified: {project.sources_list(RELEASE)}, line {line}", said)
                self.assertIn(part, said)
