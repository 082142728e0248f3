"""The checks that the release holds its artefacts, and SHA256SUMS their
checksums."""

import re

from ..findings import Finding
from .base import check


@check("present")
def check_present(context, started):
    """Every artefact of the targets checked is there, and in a whole release nothing else."""
    findings = [Finding(name, "present", "is missing")
                for name in sorted(context.expected()) if not context.has(name)]
    if not context.named:
        allowed = context.expected() | {"SHA256SUMS", "SHA256SUMS.asc", context.source_tarball()}
        findings += [Finding(path.name, "present", "is not an artefact of the release")
                     for path in sorted(context.dist.iterdir())
                     if path.is_file() and path.name not in allowed]
    return findings


def sums_findings(out):
    """The artefacts that sha256sum -c names as failed in its output."""
    findings = []
    for line in out.splitlines():
        failed = re.match(r"^(.*): FAILED( open or read)?$", line)
        if failed and failed.group(2):
            findings.append(Finding(failed.group(1), "sha256sums",
                                    "is in SHA256SUMS, and sha256sum -c cannot read it"))
        elif failed:
            findings.append(Finding(failed.group(1), "sha256sums",
                                    "does not have the SHA-256 that SHA256SUMS gives it"))
    return findings


@check("sha256sums")
def check_sha256sums(context, started):
    """sha256sum --strict -c passes SHA256SUMS, which lists every artefact and nothing else."""
    if not context.has("SHA256SUMS"):
        return [Finding("SHA256SUMS", "sha256sums", "is missing")]
    status, out = context.tool(["sha256sum", "--strict", "-c", "SHA256SUMS"])
    findings = sums_findings(out)
    if status and not findings:
        findings.append(Finding("SHA256SUMS", "sha256sums", f"sha256sum -c fails:\n{out}"))
    text = context.path("SHA256SUMS").read_text(encoding="utf-8", errors="replace")
    listed = {line[66:] for line in text.splitlines() if re.match(r"^[0-9a-f]{64}  ", line)}
    wanted = context.expected() | ({context.source_tarball()}
                                   if context.has(context.source_tarball()) else set())
    findings += [Finding(name, "sha256sums", "is not in SHA256SUMS")
                 for name in sorted(wanted - listed)]
    if not context.named:
        findings += [Finding("SHA256SUMS", "sha256sums",
                             f"lists {name}, which is not in the release")
                     for name in sorted(listed - wanted)]
    return findings
