"""The packages' fields that name the code of others in a static toohot,
from a small record, as cpack takes them: the RPM's through the command
package-fields and the set() commands CMake reads, the .deb's through
normalize."""

import json
import subprocess
import tempfile
import unittest
from pathlib import Path

from toohot_release import project, tests
from toohot_release.tests.test_normalize import ENTRIES, deb_of

GLIBC = {"source": "glibc", "version": "2.36-9+deb12u15",
         "licence": "LGPL-2.1-or-later AND BSD-3-Clause", "bundled": ["glibc"]}
GCC = {"source": "gcc-12", "version": "12.2.0-14+deb12u1",
       "licence": "GPL-3.0-or-later WITH GCC-exception-3.1", "bundled": ["libstdc++", "libgcc"]}
MINGW = {"source": "mingw-w64", "version": "10.0.0-3", "licence": "ZPL-2.1 AND LicenseRef-gdtoa",
         "bundled": ["mingw-w64-crt"]}


def small_record(*parts):
    """A record of parts, in the order the record gives them, with the
    licence of all it holds."""
    return {"licence": " AND ".join(["MIT", *(part["licence"] for part in parts)]),
            "components": list(parts)}


def tool(*argv):
    done = subprocess.run([*project.PYTHON, "-m", "toohot_release", *argv],
                          env={"PYTHONPATH": str(project.TOP / "release"), "PATH": "/usr/bin:/bin"},
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return done.returncode, done.stdout + done.stderr


class Fields(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.top = Path(work.name)

    def write_record(self, record):
        path = self.top / "components.json"
        path.write_text(json.dumps(record), encoding="utf-8")
        return path

    def rpm_fields(self, record):
        """What package-fields writes of record: (status, what it said, the file)."""
        out = self.top / "package-fields.cmake"
        status, said = tool("package-fields", "--record", str(self.write_record(record)),
                            "--out", str(out))
        return status, said, out.read_text(encoding="utf-8") if out.exists() else None

    def test_the_rpm_s_licence_and_bundled_provides(self):
        status, said, text = self.rpm_fields(small_record(GLIBC, GCC))
        self.assertEqual((status, said), (0, ""))
        # Each bundled() by its upstream version, Debian's less its revision.
        self.assertEqual(text, (
            'set(CPACK_RPM_PACKAGE_LICENSE "MIT AND LGPL-2.1-or-later AND BSD-3-Clause AND '
            'GPL-3.0-or-later WITH GCC-exception-3.1")\n'
            'set(CPACK_RPM_PACKAGE_PROVIDES "bundled(glibc) = 2.36, bundled(libstdc++) = 12.2.0, '
            'bundled(libgcc) = 12.2.0")\n'))

    def test_cmake_reads_every_value_as_it_is(self):
        tests.needs("cmake")
        odd = dict(GLIBC, licence='LicenseRef-"a" ${HOME} $ENV{HOME} \\n; \\', version="1:2-3-4")
        status, said, _ = self.rpm_fields(small_record(odd))
        self.assertEqual((status, said), (0, ""))
        script = self.top / "print.cmake"
        script.write_text(f'include("{self.top}/package-fields.cmake")\n'
                          'message("${CPACK_RPM_PACKAGE_LICENSE}|${CPACK_RPM_PACKAGE_PROVIDES}")\n',
                          encoding="utf-8")
        done = subprocess.run(["cmake", "-P", str(script)], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        self.assertEqual((done.returncode, done.stdout),
                         (0, 'MIT AND LicenseRef-"a" ${HOME} $ENV{HOME} \\n; \\|'
                             'bundled(glibc) = 1:2-3\n'))

    def test_a_record_that_is_missing_writes_nothing(self):
        out = self.top / "package-fields.cmake"
        status, said = tool("package-fields", "--record", str(self.top / "none.json"),
                            "--out", str(out))
        self.assertNotEqual(status, 0, said)
        self.assertFalse(out.exists())

    def deb_fields(self, record):
        """The fields normalize adds to a small .deb from record, as
        dpkg-deb reads them."""
        tests.needs("dpkg-deb")
        deb = self.top / "toohot_1.0.0_amd64.deb"
        deb.write_bytes(deb_of(ENTRIES))
        status, said = tool("normalize", "--record", str(self.write_record(record)),
                            "usr/bin/toohot", "--", str(deb))
        self.assertEqual((status, said), (0, ""))
        return subprocess.run(["dpkg-deb", "--field", str(deb), "Built-Using",
                               "Static-Built-Using"], check=True, stdout=subprocess.PIPE,
                              text=True).stdout

    def test_the_deb_names_glibc_for_its_licence_and_every_source_for_updates(self):
        # Static-Built-Using sorted, whatever the record's order.
        self.assertEqual(self.deb_fields(small_record(GLIBC, GCC)),
                         "Built-Using: glibc (= 2.36-9+deb12u15)\n"
                         "Static-Built-Using: gcc-12 (= 12.2.0-14+deb12u1), "
                         "glibc (= 2.36-9+deb12u15)\n")

    def test_without_lgpl_code_there_is_no_built_using(self):
        self.assertEqual(self.deb_fields(small_record(MINGW, GCC)),
                         "Static-Built-Using: gcc-12 (= 12.2.0-14+deb12u1), "
                         "mingw-w64 (= 10.0.0-3)\n")
