"""The check of the release's build record."""

from .. import buildinfo, deb822, hashes
from ..findings import Finding
from .base import bill_of, check, glibc_held, linux_artefacts, properties


@check("buildinfo")
def check_buildinfo(context, started):
    """The build record has deb-buildinfo(5)'s fields and every other file's checksum.

    The build record is in the fields of Debian's .buildinfo, lists every
    file of the release but SHA256SUMS, the bill and itself with its
    checksum, names each package as NAME:ARCH (= VERSION), and names, as
    fetched, the libc6-dev of each Linux artefact whose C library was
    fetched, at the glibc version the bill gives it."""
    name = context.buildinfo()
    if not context.has(name):
        return []  # present names it
    fields = deb822.fields(context.path(name).read_text(encoding="utf-8"))
    findings = []
    for key in ("Format", "Source", "Version", "Architecture", "Build-Architecture",
                "Checksums-Md5", "Checksums-Sha256", "Installed-Build-Depends", "Environment"):
        if not fields.get(key):
            findings.append(Finding(name, "buildinfo", f"has no {key} field"))
    if fields.get("Format") != buildinfo.FORMAT or fields.get("Version") != context.version:
        findings.append(Finding(name, "buildinfo", f"is not of format {buildinfo.FORMAT} and "
                                f"version {context.version}"))
    listed = {file_name: digest for digest, _, file_name in deb822.checksums(fields)}
    files = {path.name for path in context.dist.iterdir()} - {"SHA256SUMS", "SHA256SUMS.asc",
                                                               context.bill(), name}
    for missing in sorted(files - set(listed)):
        findings.append(Finding(name, "buildinfo", f"does not list {missing}"))
    for extra in sorted(set(listed) - files):
        findings.append(Finding(name, "buildinfo", f"lists {extra}, which is not in the release"))
    for file_name in sorted(files & set(listed)):
        if hashes.of_file(context.path(file_name)) != listed[file_name]:
            findings.append(Finding(file_name, "buildinfo", f"is not the file whose SHA-256 {name} "
                                    "gives"))
    packages = dict(buildinfo.depends(fields))
    fetched = dict(buildinfo.depends(fields, "Toohot-Fetched"))
    wrong = sorted(package for package, version in [*packages.items(), *fetched.items()]
                   if version is None)
    if wrong:
        findings.append(Finding(name, "buildinfo", f"names packages as other than NAME:ARCH "
                                f"(= VERSION): {', '.join(wrong)}"))
    read = bill_of(context)
    if read is not None:
        _, bill_files, code, depends, _ = read
        for target, artefact in linux_artefacts(context):
            if artefact not in bill_files or \
                    properties(bill_files[artefact]).get("toohot:libc-origin") != "fetched":
                continue
            glibc = glibc_held(bill_files, code, depends, artefact)
            package = f"libc6-dev:{target.debian}"
            if glibc and fetched.get(package) != glibc["version"]:
                findings.append(Finding(artefact, "buildinfo", f"holds glibc {glibc['version']}, "
                                        f"and {name} names {package} "
                                        f"{fetched.get(package) or 'not at all'} as fetched"))
    return findings
