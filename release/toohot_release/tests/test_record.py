"""The record of what a static toohot is linked with, from saved linker maps
and the answers dpkg gave for them."""

import contextlib
import io
import json
import os
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from toohot_release import __main__, record
from toohot_release.errors import ReleaseError

FIXTURES = Path(__file__).parent / "fixtures"
# The tools that built each saved map, as record.tool_paths found them.
TOOLS = {
    "x86_64": [("compiler", "/usr/bin/x86_64-linux-gnu-g++-12"),
               ("linker", "/usr/bin/x86_64-linux-gnu-ld.bfd"), ("build tool", "/usr/bin/cmake"),
               ("Debian package tool", "/usr/bin/dpkg"), ("Debian release", "/etc/debian_version")],
    "aarch64": [("compiler", "/usr/bin/aarch64-linux-gnu-g++-12"),
                ("linker", "/usr/bin/aarch64-linux-gnu-ld.bfd"), ("build tool", "/usr/bin/cmake"),
                ("Debian package tool", "/usr/bin/dpkg"),
                ("Debian release", "/etc/debian_version")],
    "windows": [("compiler", "/usr/bin/x86_64-w64-mingw32-g++-win32"),
                ("linker", "/usr/bin/x86_64-w64-mingw32-ld"), ("build tool", "/usr/bin/cmake"),
                ("Debian package tool", "/usr/bin/dpkg"),
                ("MinGW-w64", "/usr/x86_64-w64-mingw32/lib/libmingw32.a"),
                ("Debian release", "/etc/debian_version")],
}
SYSTEMS = {"x86_64": ("Linux", "x86_64"), "aarch64": ("Linux", "aarch64"),
           "windows": ("Windows", "x86_64")}


def fixture(name):
    return (FIXTURES / name).read_text(encoding="utf-8")


def fixture_files(target, build_dir="/build"):
    # normpath: the saved paths need not exist here.
    return record.linked_files(record.linked_inputs(fixture(f"{target}.map")), build_dir,
                               os.path.normpath)


def fixture_record(target, owners=None, fields=None):
    """The record of a saved map, from dpkg's saved answers or from others."""
    return record.record_of(*SYSTEMS[target], fixture_files(target), TOOLS[target],
                            fixture(f"{target}.dpkg-S") if owners is None else owners,
                            fixture(f"{target}.dpkg-query") if fields is None else fields)


def parts(made):
    return {part["kind"]: part for part in made["components"]}


class Record(unittest.TestCase):
    def test_files_and_members_of_each_target(self):
        # Kind: the linked files' names, and the members the linker took in.
        expected = {
            "x86_64": {
                "gcc": (["crtbeginT.o", "crtend.o", "libgcc.a", "libgcc_eh.a", "libstdc++.a"],
                        ["crtbeginT.o", "crtend.o", "libgcc.a(addtf3.o)",
                         "libgcc_eh.a(unwind-dw2.o)", "libstdc++.a(ios_init.o)",
                         "libstdc++.a(locale.o)"]),
                "glibc": (["crt1.o", "crti.o", "crtn.o", "libc.a"],
                          ["crt1.o", "crti.o", "crtn.o", "libc.a(strtod_l.o)",
                           "libc.a(vfprintf-internal.o)"]),
            },
            "aarch64": {
                "glibc": (["crt1.o", "crti.o", "crtn.o", "libc.a"],
                          ["crt1.o", "crti.o", "crtn.o", "libc.a(strtod_l.o)"]),
                "gcc": (["crtbeginT.o", "crtend.o", "libgcc.a", "libgcc_eh.a", "libstdc++.a"],
                        ["crtbeginT.o", "crtend.o", "libgcc.a(addtf3.o)",
                         "libgcc_eh.a(unwind-dw2.o)", "libstdc++.a(ios_init.o)"]),
            },
            "windows": {
                "gcc": (["crtbegin.o", "crtend.o", "libgcc_eh.a", "libstdc++.a"],
                        ["crtbegin.o", "crtend.o", "libgcc_eh.a(unwind-seh.o)",
                         "libstdc++.a(ios_init.o)"]),
                "mingw-w64": (["crt2.o", "libkernel32.a", "libmingw32.a", "libmingwex.a"],
                              ["crt2.o", "libkernel32.a(libkernel32s01409.o)",
                               "libmingw32.a(lib64_libmingw32_a-gccmain.o)",
                               "libmingwex.a(lib64_libmingwex_a-strtodnrp.o)"]),
            },
        }
        for target, kinds in expected.items():
            with self.subTest(target=target):
                made = parts(fixture_record(target))
                # In the order of the kinds, which the notices follow.
                self.assertEqual(list(made), [kind for kind in record.KINDS if kind in kinds])
                for kind, (files, members) in kinds.items():
                    self.assertEqual(made[kind]["files"], files)
                    self.assertEqual(made[kind]["members"], members)

    def test_what_the_packages_and_kinds_say(self):
        made = fixture_record("x86_64")
        self.assertEqual(list(made), ["system", "processor", "licence", "components", "headers",
                                      "libc", "fetched", "tools"])
        self.assertEqual(made["licence"], "MIT AND LGPL-2.1-or-later AND BSD-3-Clause AND "
                                          "GPL-3.0-or-later WITH GCC-exception-3.1")
        glibc = parts(made)["glibc"]
        self.assertEqual(list(glibc), ["kind", "name", "source", "version", "licence", "packages",
                                       "packaged by", "copyrights", "bundled", "files",
                                       "members", "origins"])
        # The machine's own C library, which no release links with.
        self.assertEqual(glibc["origins"], ["system"])
        self.assertEqual(made["libc"], {"origins": ["system"],
                                        "packages": ["libc6-dev (= 2.36-9+deb12u14)"]})
        self.assertEqual((glibc["source"], glibc["version"]), ("glibc", "2.36-9+deb12u14"))
        # The architecture dpkg -S names is not part of the package's name.
        self.assertEqual(glibc["packages"], ["libc6-dev (= 2.36-9+deb12u14)"])
        self.assertEqual(glibc["copyrights"], ["/usr/share/doc/libc6-dev/copyright"])
        self.assertEqual(parts(made)["gcc"]["bundled"], ["libstdc++", "libgcc"])
        self.assertEqual(made["tools"][1], {"role": "linker", "version": "2.40-2",
                                            "package": "binutils-x86-64-linux-gnu",
                                            "source": "binutils"})
        self.assertEqual([tool["role"] for tool in made["tools"]],
                         [role for role, _ in TOOLS["x86_64"]])

    def test_cross_libraries_take_their_code_from_built_using(self):
        made = parts(fixture_record("aarch64"))
        # libc6-dev-arm64-cross's Built-Using names gcc-12 before glibc.
        self.assertEqual((made["glibc"]["source"], made["glibc"]["version"]),
                         ("glibc", "2.36-8"))
        self.assertEqual(made["glibc"]["packages"], ["libc6-dev-arm64-cross (= 2.36-8cross1)"])
        self.assertEqual(made["glibc"]["packaged by"], ["cross-toolchain-base (= 66)"])
        self.assertEqual((made["gcc"]["source"], made["gcc"]["version"]), ("gcc-12", "12.2.0-14"))
        self.assertEqual(made["gcc"]["packaged by"], ["gcc-12-cross (= 15)"])
        self.assertEqual(made["glibc"]["origins"], ["cross"])

    def test_paths_with_parentheses_and_blanks(self):
        root = "/a (1) [x] & 'it' $HOME/build-release/sysroots/arm64/usr/lib/aarch64-linux-gnu"
        text = ("Archive member included to satisfy reference by file (symbol)\n\n"
                f"{root}/libc.a(strtod_l.o)\n"
                "                              CMakeFiles/toohot.dir/src/toohot.cpp.o (strtod)\n"
                "/usr/lib/libm.a(e_exp.o)      CMakeFiles/toohot.dir/src/toohot.cpp.o (exp)\n"
                "\nMemory Configuration\n\nLinker script and memory map\n\n"
                f"LOAD {root}/crt1.o\n")
        self.assertEqual(record.linked_inputs(text), [(f"{root}/libc.a", "strtod_l.o"),
                                                      ("/usr/lib/libm.a", "e_exp.o"),
                                                      (f"{root}/crt1.o", None)])

    def test_own_build_folder_and_unused_archives_left_out(self):
        text = ("Archive member included to satisfy reference by file (symbol)\n\n"
                "/src/toohot/build/libown.a(own.o)\n"
                "                              CMakeFiles/toohot.dir/src/toohot.cpp.o (own)\n"
                "CMakeFiles/toohot.dir/objects.a(toohot.cpp.obj)\n"
                "                              (--whole-archive)\n"
                "/usr/lib/x86_64-linux-gnu/libc.a(printf.o)\n"
                "                              CMakeFiles/toohot.dir/src/toohot.cpp.o (printf)\n"
                "/usr/lib/x86_64-linux-gnu/libc.a(printf.o)\n"
                "\nDiscarded input sections\n\n"
                "/usr/lib/x86_64-linux-gnu/libm.a(not-taken.o)\n"
                "\nMemory Configuration\n\nLinker script and memory map\n\n"
                "LOAD /src/toohot/build/CMakeFiles/toohot.dir/src/toohot.cpp.o\n"
                "LOAD /src/toohot/build-other/other.o\n"
                "LOAD CMakeFiles/toohot.dir/src/toohot.cpp.o\n"
                "LOAD /usr/lib/x86_64-linux-gnu/crt1.o\n"
                "LOAD /usr/lib/x86_64-linux-gnu/crt1.o\n"
                "LOAD /usr/lib/x86_64-linux-gnu/libm.a\n")
        for build_dir in ("/src/toohot/build", "/src/toohot/build/"):
            with self.subTest(build_dir=build_dir):
                self.assertEqual(
                    record.linked_files(record.linked_inputs(text), build_dir, os.path.normpath),
                    {"/src/toohot/build-other/other.o": ["other.o"],
                     "/usr/lib/x86_64-linux-gnu/crt1.o": ["crt1.o"],
                     "/usr/lib/x86_64-linux-gnu/libc.a": ["libc.a(printf.o)"]})

    def test_what_dpkg_says_of_owners(self):
        text = ("libc6-dev:amd64: /usr/lib/x86_64-linux-gnu/libc.a\n"
                "diversion by dash from: /bin/sh\n"
                "diversion by dash to: /bin/sh.distrib\n"
                "gcc-12-base:amd64, gcc-12-base:i386: /usr/share/doc/gcc-12-base\n"
                "cmake: /usr/bin/cmake\n")
        self.assertEqual(record.parse_owners(text),
                         {"/usr/lib/x86_64-linux-gnu/libc.a": "libc6-dev:amd64",
                          "/usr/share/doc/gcc-12-base": "gcc-12-base:amd64",
                          "/usr/bin/cmake": "cmake"})

    def test_records_that_cannot_be_made(self):
        fields = fixture("x86_64.dpkg-query")
        owners = fixture("x86_64.dpkg-S")
        cases = [
            ("a linked file without owner",
             owners.replace("libc6-dev:amd64: /usr/lib/x86_64-linux-gnu/libc.a\n", ""), fields,
             "No Debian package owns /usr/lib/x86_64-linux-gnu/libc.a, which toohot is linked "
             "with"),
            ("a tool without owner", owners.replace("cmake: /usr/bin/cmake\n", ""), fields,
             "No Debian package owns /usr/bin/cmake, the build tool that built toohot"),
            ("two versions of gcc's code", owners,
             fields.replace("libstdc++-12-dev:amd64\tgcc-12\t12.2.0-14+deb12u1",
                            "libstdc++-12-dev:amd64\tgcc-12\t12.2.0-14+deb12u2"),
             "toohot is linked with the gcc code of more than one version: 12.2.0-14+deb12u1, "
             "12.2.0-14+deb12u2"),
            ("gcc's code of two sources", owners,
             fields.replace("libstdc++-12-dev:amd64\tgcc-12\t",
                            "libstdc++-12-dev:amd64\tgcc-13\t"),
             "toohot is linked with the gcc code of more than one code: gcc-12, gcc-13"),
            ("code of an unknown kind", owners,
             fields.replace("libc6-dev:amd64\tglibc\t", "libc6-dev:amd64\tmusl\t"),
             "/usr/lib/x86_64-linux-gnu/crt1.o, which toohot is linked with, is of musl (from "
             "libc6-dev:amd64), whose licence record.py does not know"),
        ]
        for name, owners_text, fields_text, message in cases:
            with self.subTest(name):
                with self.assertRaises(ReleaseError) as raised:
                    fixture_record("x86_64", owners_text, fields_text)
                self.assertIn(message, str(raised.exception))


# A root that release/run fetched for aarch64, as its packages.json names it.
ROOT = "/fetched/arm64"
MANIFEST = {"packages": [
    {"package": "libc6-dev", "version": "2.36-9+deb12u15", "architecture": "arm64",
     "source": "glibc", "source version": "2.36-9+deb12u15",
     "deb": "libc6-dev_2.36-9+deb12u15_arm64.deb", "sha256": "6c82" + "0" * 60,
     "path": "pool/updates/main/g/glibc/libc6-dev_2.36-9%2bdeb12u15_arm64.deb",
     "files": ["/usr/include/stdlib.h", "/usr/lib/aarch64-linux-gnu/crt1.o",
               "/usr/lib/aarch64-linux-gnu/crti.o", "/usr/lib/aarch64-linux-gnu/crtn.o",
               "/usr/lib/aarch64-linux-gnu/libc.a"]},
    {"package": "linux-libc-dev", "version": "6.1.195-1", "architecture": "arm64",
     "source": "linux", "source version": "6.1.195-1",
     "deb": "linux-libc-dev_6.1.195-1_arm64.deb", "sha256": "7ffb" + "0" * 60,
     "path": "pool/updates/main/l/linux/linux-libc-dev_6.1.195-1_arm64.deb",
     "files": ["/usr/include/linux/errno.h"]},
]}
CROSS_LIBC = "/usr/lib/gcc-cross/aarch64-linux-gnu/12/../../../../aarch64-linux-gnu/lib/../lib/"


def fetched_record(headers, extra_owners="", root=ROOT):
    """The aarch64 map, its C library linked from root, with headers read."""
    map_text = fixture("aarch64.map").replace(CROSS_LIBC, root + "/usr/lib/aarch64-linux-gnu/")
    files = record.linked_files(record.linked_inputs(map_text), "/build", os.path.normpath)
    with mock.patch.object(record.os.path, "realpath", os.path.normpath):
        return record.record_of("Linux", "aarch64", files, TOOLS["aarch64"],
                                fixture("aarch64.dpkg-S") + extra_owners,
                                fixture("aarch64.dpkg-query"), headers, (root, MANIFEST))


class FetchedLibrary(unittest.TestCase):
    """A C library from a root of fetched packages, which no package database
    knows, and the headers a build read."""

    CXX_HEADER = "/usr/aarch64-linux-gnu/include/c++/12/cstdlib"
    CROSS_HEADER = "/usr/aarch64-linux-gnu/include/stdlib.h"
    CROSS_OWNERS = (f"libstdc++-12-dev-arm64-cross: {CXX_HEADER}\n"
                    f"libc6-dev-arm64-cross: {CROSS_HEADER}\n")

    def test_the_fetched_packages_own_its_files(self):
        made = fetched_record([f"{ROOT}/usr/include/stdlib.h", f"{ROOT}/usr/include/linux/errno.h",
                               self.CXX_HEADER], self.CROSS_OWNERS)
        glibc = parts(made)["glibc"]
        self.assertEqual((glibc["version"], glibc["origins"]), ("2.36-9+deb12u15", ["fetched"]))
        self.assertEqual(glibc["packages"], ["libc6-dev (= 2.36-9+deb12u15)"])
        self.assertEqual(glibc["files"], ["crt1.o", "crti.o", "crtn.o", "libc.a"])
        # GCC's code stays the cross compiler's.
        self.assertEqual(parts(made)["gcc"]["origins"], ["cross"])
        self.assertEqual(made["libc"], {"origins": ["fetched"], "packages": [
            "libc6-dev (= 2.36-9+deb12u15)", "linux-libc-dev (= 6.1.195-1)"]})
        self.assertEqual([(entry["package"], entry["origin"], entry["headers"])
                          for entry in made["headers"]],
                         [("libc6-dev:arm64", "fetched", 1),
                          ("libstdc++-12-dev-arm64-cross", "cross", 1),
                          ("linux-libc-dev:arm64", "fetched", 1)])
        self.assertEqual([(deb["deb"], deb["source"]) for deb in made["fetched"]],
                         [("libc6-dev_2.36-9+deb12u15_arm64.deb", "glibc"),
                          ("linux-libc-dev_6.1.195-1_arm64.deb", "linux")])
        self.assertEqual(made["fetched"][0]["sha256"], "6c82" + "0" * 60)

    def test_the_order_of_the_parts_is_not_that_of_the_paths(self):
        # A root whose path sorts after the compiler's (/usr/lib/gcc-cross)
        # gives the record, and so the notices, of one that sorts before it.
        made = fetched_record([], root="/var/fetched/arm64")
        self.assertEqual([part["kind"] for part in made["components"]], ["glibc", "gcc"])
        self.assertEqual(made["components"], fetched_record([])["components"])

    def test_a_header_of_the_cross_library_is_told(self):
        # What a plain --sysroot gives: the root's libc.a, the cross
        # package's headers.
        made = fetched_record([self.CROSS_HEADER, self.CXX_HEADER], self.CROSS_OWNERS)
        self.assertEqual(made["libc"]["origins"], ["cross", "fetched"])

    def test_a_header_without_owner_makes_no_record(self):
        with self.assertRaises(ReleaseError) as raised:
            fetched_record(["/opt/other/stdlib.h"])
        self.assertIn("No Debian package owns /opt/other/stdlib.h, a header that toohot was "
                      "compiled with", str(raised.exception))

    def test_headers_of_a_root_within_the_source_are_kept(self):
        # release/run fetches into the checkout, beside the project's own files.
        with tempfile.TemporaryDirectory() as top:
            source, build = Path(top, "src"), Path(top, "src", "build")
            root = source / "build-release" / "arm64"
            build.mkdir(parents=True)
            depfile = build / "toohot.cpp.o.d"
            depfile.write_text(f"toohot.cpp.o: {source}/src/toohot.cpp {build}/made.h \\\n"
                               f" {root}/usr/include/stdlib.h /usr/include/c++/12/cstdlib\n")
            self.assertEqual(record.read_headers([str(build / "toohot.cpp.o")],
                                                 [str(build), str(source)], str(root)),
                             sorted([f"{root}/usr/include/stdlib.h",
                                     "/usr/include/c++/12/cstdlib"]))

    def test_dependency_files_as_the_compiler_writes_them(self):
        text = ("CMakeFiles/toohot.dir/src/toohot.cpp.o: /a\\ (1)\\ $$HOME/src/toohot.cpp \\\n"
                " /usr/include/stdlib.h \\\n /usr/include/c++/12/cstdlib\n")
        self.assertEqual(record.parse_dependencies(text),
                         ["/a (1) $HOME/src/toohot.cpp", "/usr/include/stdlib.h",
                          "/usr/include/c++/12/cstdlib"])


class Main(unittest.TestCase):
    """main, with dpkg's and the compiler's answers the saved ones."""

    def run_main(self, owners, extra=()):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        top = Path(work.name)
        (top / "toohot.map").write_text(fixture("x86_64.map"), encoding="utf-8")
        out = top / "components.json"
        out.write_text('{"an earlier": "record"}\n', encoding="utf-8")
        argv = ["--map", str(top / "toohot.map"), "--build-dir", str(top), "--cxx", "c++",
                "--cmake", "cmake", "--system", "Linux", "--processor", "x86_64",
                "--out", str(out), *extra]
        with mock.patch.object(record, "tool_paths", return_value=TOOLS["x86_64"]), \
                mock.patch.object(record, "dpkg_owners", return_value=owners) as asked, \
                mock.patch.object(record, "dpkg_fields",
                                  return_value=fixture("x86_64.dpkg-query")):
            with contextlib.redirect_stderr(io.StringIO()) as said:
                status = __main__.main(["record", *argv])
        self.said = said.getvalue()
        return status, asked, top, out

    def test_writes_the_whole_record(self):
        status, asked, top, out = self.run_main(fixture("x86_64.dpkg-S"))
        self.assertEqual(status, 0)
        # dpkg is asked once, for every file and tool.
        asked.assert_called_once()
        self.assertIn("/usr/lib/x86_64-linux-gnu/libc.a", asked.call_args.args[0])
        self.assertIn("/usr/bin/cmake", asked.call_args.args[0])
        with open(out, encoding="utf-8") as file:
            self.assertEqual(json.load(file), fixture_record("x86_64"))
        self.assertEqual(sorted(path.name for path in top.iterdir()),
                         ["components.json", "toohot.map"])

    def test_a_sysroot_without_its_packages_json_writes_nothing(self):
        with tempfile.TemporaryDirectory() as root:
            status, _, top, _ = self.run_main(fixture("x86_64.dpkg-S"), ["--sysroot", root])
        self.assertEqual((status, self.said),
                         (1, f"{root} has no packages.json: no package is known to own its "
                             "files, so no record of toohot's parts is made\n"))
        self.assertEqual([path.name for path in top.iterdir()], ["toohot.map"])

    def test_a_file_without_owner_writes_nothing(self):
        owners = fixture("x86_64.dpkg-S").replace(
            "libgcc-12-dev:amd64: /usr/lib/gcc/x86_64-linux-gnu/12/libgcc.a\n", "")
        status, _, top, _ = self.run_main(owners)
        self.assertEqual(status, 1)
        self.assertTrue(self.said.startswith(
            "No Debian package owns /usr/lib/gcc/x86_64-linux-gnu/12/libgcc.a"), self.said)
        # Not even the record of an earlier link, which would pass for this one's.
        self.assertEqual([path.name for path in top.iterdir()], ["toohot.map"])
