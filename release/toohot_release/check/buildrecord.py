"""The checks of the build record against what it records: the commit of
the source tarball, the closure of the packages it names, and the files'
sizes and MD5 beside their SHA-256."""

from .. import buildinfo, deb822, hashes
from ..findings import Finding
from .base import check


def record_fields(context):
    """The build record's fields; None where the release has none (present
    names it)."""
    name = context.buildinfo()
    if not context.has(name):
        return None
    return deb822.fields(context.path(name).read_text(encoding="utf-8", errors="replace"))


def tarball_commit(context):
    """The commit that git archive wrote into the source tarball; None where
    the release has no source tarball that can be read and holds one."""
    name = context.source_tarball()
    if not context.readable(name):
        return None  # source-owners names one that cannot be read
    data = context.archive(name).read("cmake/source-commit")
    return None if data is None else data.decode("ascii", "replace").strip()


@check("buildinfo-commit")
def check_buildinfo_commit(context, started):
    """The build record names the commit of the source tarball, where the release has it."""
    fields = record_fields(context)
    commit = tarball_commit(context)
    if fields is None or commit is None or fields.get("Toohot-Commit") == commit:
        return []
    return [Finding(context.buildinfo(), "buildinfo-commit", f"names the commit "
                    f"{fields.get('Toohot-Commit') or 'none'}, the source tarball {commit}")]


@check("buildinfo-sums")
def check_buildinfo_sums(context, started):
    """Each line of the build record's checksums gives its file's size and digest, MD5 too."""
    fields = record_fields(context)
    if fields is None:
        return []
    findings = []
    for key, algorithm in (("Checksums-Md5", "md5"), ("Checksums-Sha256", "sha256")):
        for digest, size, name in deb822.checksums(fields, key):
            path = context.path(name)
            if "/" in name or not path.is_file():
                continue  # buildinfo names a file that is not there
            if size != str(path.stat().st_size) or digest != hashes.of_file(path, algorithm):
                findings.append(Finding(name, "buildinfo-sums", f"is not the file of the line "
                                        f"of {key} in {context.buildinfo()}"))
    listed = [{name for _, _, name in deb822.checksums(fields, key)}
              for key in ("Checksums-Md5", "Checksums-Sha256")]
    if listed[0] != listed[1]:
        findings.append(Finding(context.buildinfo(), "buildinfo-sums", "its Checksums-Md5 and "
                                "Checksums-Sha256 list other files: "
                                + ", ".join(sorted(listed[0] ^ listed[1]))))
    return findings


def unlisted(listed, packages, provided):
    """What each listed package that is installed here at its listed
    version needs and the record lists nothing of: (package, relation)."""
    names = {name.split(":")[0] for name in listed}
    offered = names | {virtual for virtual, owners in provided.items()
                       if any(owner in names for owner in owners)}
    missing = []
    for name, version in listed.items():
        bare, _, arch = name.partition(":")
        for relations in [relations for at_version, at_arch, relations in packages.get(bare, [])
                          if (at_version, at_arch) == (version, arch)]:
            for choices in buildinfo.alternatives(relations):
                installed = [choice for choice in choices
                             if choice in packages or choice in provided]
                if installed and not offered & set(choices):
                    missing.append((name, " | ".join(choices)))
    return missing


@check("buildinfo-closure")
def check_buildinfo_closure(context, started):
    """The build record names what each package it names needs, as this machine installs it."""
    fields = record_fields(context)
    if fields is None:
        return []
    listed = {name: version for name, version in buildinfo.depends(fields) if version}
    packages, provided = buildinfo.installed()
    return [Finding(context.buildinfo(), "buildinfo-closure", f"names {name}, and not what it "
                    f"needs: {relation}")
            for name, relation in unlisted(listed, packages, provided)]
