"""Which GNU C Library a Linux build links with, as configure says it.

usage: libc LIBC [--sysroot ROOT]

Prints LIBC, the libc.a that the build links with, and which glibc it is:
for one of ROOT (TOOHOT_SYSROOT), the libc6-dev that ROOT's packages.json
names, fetched from Debian's archive; for the compiler's own, the Debian
package that owns LIBC, and its version, or, for a cross package, the glibc
that its Built-Using names (as the record takes it). Where nothing says
which, LIBC alone.
"""

import argparse
import shutil

from . import deb822, record, sysroot


def fetched(libc, manifest):
    """What a root's packages.json says of its libc.a."""
    for package in manifest["packages"]:
        if package["package"] == "libc6-dev":
            return (f"{libc}, glibc {package['version']} of "
                    f"libc6-dev:{package['architecture']} from Debian's archive")
    return libc


def owned(libc, owners_text, fields_text):
    """What dpkg -S's and dpkg-query's output (record.fields_format) say of
    the machine's libc.a."""
    package = record.parse_owners(owners_text).get(libc)
    fields = record.parse_fields(fields_text).get(package)
    if fields is None:
        return libc
    version = deb822.built_with(fields["Built-Using"], "glibc") or fields["Version"]
    return f"{libc}, glibc {version} of {package}"


def machine(libc):
    """What the machine's package database says of its libc.a; where it has
    none, or no package owns it, nothing."""
    if not (shutil.which("dpkg") and shutil.which("dpkg-query")):
        return libc
    owners_text = record.dpkg_owners([libc])
    packages = record.packages_named(owners_text)
    return owned(libc, owners_text, record.dpkg_fields(packages)) if packages else libc


def main(argv):
    parser = argparse.ArgumentParser(prog="libc", usage=__doc__)
    parser.add_argument("libc")
    parser.add_argument("--sysroot", default="")
    args = parser.parse_args(argv)
    if args.sysroot:
        manifest = sysroot.manifest(args.sysroot)
        print(fetched(args.libc, manifest) if manifest else args.libc)
    else:
        print(machine(args.libc))
    return 0
