"""release/check on the source tarball: its owners, the packager's build
of BUILDING.md and rpmbuild -ta, each on a small source tree."""

import io
import tarfile
import unittest

from toohot_release import project, tests
from toohot_release.tests.artefacts import ReleaseCase, seal

CMAKE_LISTS = b"""cmake_minimum_required(VERSION 3.20)
project(toohot CXX)
add_executable(toohot toohot.cpp)
install(TARGETS toohot)
"""
# Enough for hardening-check: a buffer on the stack, which the stack
# protector guards, and no call that fortify could (it says "unknown").
PROGRAM = b"""#include <cstdio>
int main(int, char **argv) {
    char buffer[64] = "";
    for (unsigned i = 0; i + 1 < sizeof buffer && argv[0][i]; ++i)
        buffer[i] = argv[0][i];
    return std::puts(buffer) < 0;
}
"""

# A spec file that rpmbuild -ta builds, and rpmlint passes, from a tree that
# holds only it and a README.
SPEC = f"""Name:           toohot
Version:        {project.version()}
Release:        1
Summary:        Tells whether it is too hot to go outside
License:        MIT
Group:          Applications/System
%define packager The toohot authors <toohot@example.org>
URL:            https://toohot.example.org/
Source0:        %{{url}}%{{name}}-%{{version}}.tar.gz
BuildArch:      noarch

%description
A stand-in for toohot, which installs its README only.

%prep
%setup -q

%build

%install
install -D -m 644 README %{{buildroot}}%{{_datadir}}/doc/toohot/README

%files
%doc %{{_datadir}}/doc/toohot/README

%changelog
* Sun Dec 20 2026 The toohot authors <toohot@example.org> - {project.version()}-1
- A stand-in.
""".encode()


def source_tarball(path, files, owner=("root", 0)):
    top = project.top_folder(path.name)
    with tarfile.open(path, "w:gz") as tar:
        info = tarfile.TarInfo(top)
        info.type, info.mode, info.uname, info.gname = tarfile.DIRTYPE, 0o755, "root", "root"
        tar.addfile(info)
        for name, data in files.items():
            info = tarfile.TarInfo(f"{top}/{name}")
            info.size, info.mode = len(data), 0o644
            info.uname = info.gname = owner[0]
            info.uid = info.gid = owner[1]
            tar.addfile(info, io.BytesIO(data))


class Source(ReleaseCase):
    def with_source(self, files, owner=("root", 0), name="source"):
        dist = self.release(name=name)
        source_tarball(dist / project.source_tarball(), files, owner)
        seal(dist)
        return dist

    def test_source_owners(self):
        files = {"CMakeLists.txt": CMAKE_LISTS}
        clean = self.with_source(files, name="clean")
        self.assertEqual(self.found(clean, {"source-owners"}), set())
        self.assertIn((project.source_tarball(), "source-owners"),
                      self.found(self.with_source(files, ("someone", 1000)), {"source-owners"}))

    def test_packager_build_with_warnings_as_errors(self):
        """The packager's lines build a clean tree, which hardening-check
        passes; a warning fails the build, as -Werror makes it."""
        tests.needs("cmake", "c++", "dpkg-buildflags", "hardening-check")
        files = {"CMakeLists.txt": CMAKE_LISTS, "toohot.cpp": PROGRAM}
        self.assertEqual(self.found(self.with_source(files, name="clean"), {"packager-build"}),
                         set())
        files["toohot.cpp"] = b'#warning "a warning"\n' + PROGRAM
        self.assertEqual(self.found(self.with_source(files), {"packager-build"}),
                         {(project.source_tarball(), "packager-build")})

    def test_rpmbuild(self):
        """A source tarball with a spec file builds, whatever the path of the
        release; one without is none that rpmbuild -ta builds."""
        tests.needs("rpmbuild", "rpmlint")
        clean = self.with_source({"toohot.spec": SPEC, "README": b"toohot\n"}, name="clean")
        self.assertEqual(self.found(clean, {"rpmbuild"}), set())
        dist = self.with_source({"CMakeLists.txt": CMAKE_LISTS})
        self.assertIn((project.source_tarball(), "rpmbuild"), self.found(dist, {"rpmbuild"}))


if __name__ == "__main__":
    unittest.main()
