"""The checks that the distributions' own tools make: lintian, rpmlint, an
install into a scratch root, and toohot.spec against the RPM."""

import datetime
import gzip
import os
import subprocess

from .. import buildinfo, deb822, project
from ..findings import Finding
from .base import QUESTION, SPEC, check, present, rpmlint

# lintian's strictest: every tag it has fails. An override that the .deb
# carries is honoured: each says why.
LINTIAN = ["lintian", "--pedantic", "--display-experimental", "--display-info",
           "--fail-on", "error,warning,info,pedantic,experimental"]
# What toohot.spec repeats of the package, as the build says it. Not the
# licence: toohot.spec builds a dynamic toohot, which holds toohot's code
# alone.
SPEC_FIELDS = "%{VERSION} %{GROUP}\n%{SUMMARY}\n%{URL}\n%{PACKAGER}\n%{DESCRIPTION}\n"


def debs(context):
    return present(context, [names.deb for _, names in context.linux()])


def rpms(context):
    return present(context, [names.rpm for _, names in context.linux()])


def start_lintian(context):
    """One lintian for every .deb is a fraction of the cost of one a
    package, and it works on one core for a while: it starts first."""
    if not debs(context):
        return None
    log = open(context.scratch / "lintian.log", "wb")
    with log:
        return subprocess.Popen([*LINTIAN, *debs(context)], stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, cwd=context.dist, env=context.env)


def without_root_notice(out):
    return "\n".join(line for line in out.splitlines()
                     if not line.startswith("running with root privileges"))


@check("lintian", start=start_lintian)
def check_lintian(context, started):
    """lintian, with every tag it has failing, finds nothing in any .deb."""
    if started is None or started.wait() == 0:
        return []
    # The shared report names no file, since every package is toohot: only
    # where it fails is each package linted alone.
    findings = []
    for deb in debs(context):
        status, out = context.tool([*LINTIAN, deb])
        if status:
            findings.append(Finding(deb, "lintian", without_root_notice(out)))
    if not findings:
        out = (context.scratch / "lintian.log").read_text(encoding="utf-8", errors="replace")
        findings.append(Finding(" ".join(debs(context)), "lintian", without_root_notice(out)))
    return findings


@check("rpmlint")
def check_rpmlint(context, started):
    """rpmlint, with packaging/rpm/rpmlint.toml, finds nothing in any RPM."""
    if not rpms(context):
        return []
    status, out = context.tool([*rpmlint(), *rpms(context)])
    if not status:
        return []
    findings = [Finding(rpm, "rpmlint", out) for rpm in rpms(context)
                if context.tool([*rpmlint(), rpm])[0]]
    return findings or [Finding(" ".join(rpms(context)), "rpmlint", out)]


def works(context, root):
    """What is wrong with the toohot installed below root, and with its
    manual page."""
    findings = []
    done = subprocess.run([str(root / "usr" / "bin" / "toohot")], input=b"120\n",
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=context.env)
    wanted = f"{QUESTION}\nIt's too hot!\n".encode()
    if done.stdout != wanted or done.returncode:
        findings.append(f"installed, toohot answers 120 with {done.stdout!r} and exit status "
                        f"{done.returncode}")
    status, page = context.tool(["man", "-P", "cat", "toohot"],
                                env={**context.env, "MANPATH": str(root / "usr" / "share" / "man")})
    if "toohot - tell whether it is too hot to go outside" not in page:
        findings.append(f"installed, man toohot does not show its page: {page}")
    return findings


def left_behind(root, paths):
    """The paths of a removed package still below root, but the shared
    folders; its own folder (one named toohot) must go."""
    return [path for path in paths if os.path.lexists(root / path.lstrip("/"))
            and not ((root / path.lstrip("/")).is_dir() and not path.endswith("/toohot"))]


def native(context, kind):
    """The .deb or RPM of the target of this machine's processor, where the
    release holds it."""
    for target, names in context.linux():
        if target.processor == context.machine:
            name = getattr(names, kind)
            return name if context.has(name) else None
    return None


@check("deb-install")
def check_deb_install(context, started):
    """The native .deb installs into a scratch root, runs, shows its page and goes."""
    deb = native(context, "deb")
    if deb is None:
        return []
    root = context.scratch / "deb-root"
    (root / "var" / "lib" / "dpkg" / "info").mkdir(parents=True)
    (root / "var" / "lib" / "dpkg" / "updates").mkdir()
    (root / "var" / "lib" / "dpkg" / "status").touch()
    # --force-not-root: a user who is not root installs into a root of his
    # own. dpkg wants ldconfig and start-stop-daemon on the path, which a
    # user's may lack: /usr/sbin and /sbin come after it.
    dpkg = ["dpkg", "--force-not-root", f"--root={root}", "--log=/dev/null"]
    env = {**context.env, "PATH": f"{context.env.get('PATH', '')}:{buildinfo.DEBIAN_PATH}"}
    status, out = context.tool([*dpkg, "-i", deb], env=env)
    if status:
        return [Finding(deb, "deb-install", f"dpkg --root -i fails: {out}")]
    texts = works(context, root)
    installed = context.output([*dpkg, "-L", "toohot"]).decode().splitlines()
    status, out = context.tool([*dpkg, "-r", "toohot"], env=env)
    if status:
        texts.append(f"dpkg -r fails: {out}")
    left = left_behind(root, installed)
    if left:
        texts.append(f"its removal left behind: {' '.join(left)}")
    return [Finding(deb, "deb-install", text) for text in texts]


@check("rpm-install")
def check_rpm_install(context, started):
    """The native RPM installs into a scratch root, runs, shows its page and goes."""
    rpm = native(context, "rpm")
    if rpm is None:
        return []
    root = context.scratch / "rpm-root"
    status, out = context.tool(["rpm", "--root", str(root), "--initdb"])
    if not status:
        # --nodeps: the scratch root has no packages; a static toohot needs
        # none.
        status, out = context.tool(["rpm", "--root", str(root), "--nodeps", "-i", rpm])
    if status:
        return [Finding(rpm, "rpm-install", f"rpm --root -i fails: {out}")]
    texts = works(context, root)
    status, out = context.tool(["rpm", "--root", str(root), "-e", "toohot"])
    if status:
        texts.append(f"rpm -e fails: {out}")
    left = left_behind(root, context.rpm_query(rpm, "[%{FILENAMES}\n]").splitlines())
    if left:
        texts.append(f"its removal left behind: {' '.join(left)}")
    return [Finding(rpm, "rpm-install", text) for text in texts]


def spec_query(context, queryformat):
    spec = project.TOP / SPEC
    return context.output(["rpmspec", "-q", "--srpm", "--queryformat", queryformat, spec.name],
                          cwd=spec.parent).decode("utf-8", "replace")


@check("spec")
def check_spec(context, started):
    """toohot.spec says of the package what the build says.

    toohot.spec is in the source tarball as it is, so it repeats what the
    build says of the package; the two must agree."""
    if not rpms(context):
        return []
    rpm = rpms(context)[0]
    spec, built = spec_query(context, SPEC_FIELDS), context.rpm_query(rpm, SPEC_FIELDS)
    if spec != built:
        return [Finding(rpm, "spec", f"says otherwise than {SPEC}: {built!r}, toohot.spec "
                        f"{spec!r}")]
    return []


def newest_entry():
    """The lines that are not empty of CHANGELOG.md's entry of the newest
    version: toohot.spec, a dynamic build, has no rebuild of its own."""
    return [line for line in project.rebuilds()[-1].text.splitlines() if line.strip()]


@check("spec-changelog")
def check_spec_changelog(context, started):
    """toohot.spec's newest %changelog entry has the date and items of CHANGELOG.md's.

    The newest %changelog entry of toohot.spec has the date of the .deb's
    changelog, which is made from CHANGELOG.md, and its items."""
    if not rpms(context) or not debs(context):
        return []
    findings = []
    path = deb_changelog(context, debs(context)[0])
    # The date of the version's own entry, below those of its rebuilds.
    rebuilt = project.rebuilds()[0].rebuild
    status, released = context.tool(["dpkg-parsechangelog", "-l", str(path),
                                     *(["-o", str(rebuilt), "-c", "1"] if rebuilt else []),
                                     "-S", "Date"])
    released = released.strip()
    changed = datetime.datetime.fromtimestamp(int(spec_query(context, "%{CHANGELOGTIME}")),
                                              datetime.timezone.utc)
    try:
        date = datetime.datetime.strptime(released, "%a, %d %b %Y %H:%M:%S %z")
    except ValueError:
        date = None
    if status or date is None or date.astimezone(datetime.timezone.utc).date() != changed.date():
        findings.append(Finding(SPEC, "spec-changelog", f"its newest %changelog entry is dated "
                                f"{changed.date()}, the .deb's changelog {released!r}"))
    items = spec_query(context, "%{CHANGELOGTEXT}\n").splitlines()
    if items != newest_entry():
        findings.append(Finding(SPEC, "spec-changelog", "its newest %changelog entry says "
                                f"otherwise than CHANGELOG.md's: {items}, not {newest_entry()}"))
    return findings


def deb_changelog(context, deb):
    """The .deb's changelog, unpacked into a file of the scratch folder (an
    empty one where it has none, or none that gzip reads): the path."""
    changelog = context.archive(deb).read("./usr/share/doc/toohot/changelog.gz")
    path = context.scratch / f"{deb}.changelog"
    try:
        path.write_bytes(gzip.decompress(changelog or b""))
    except (OSError, EOFError):
        path.write_bytes(b"")
    return path


def deb_newest(context, deb):
    """The version and the text of the newest entry of a .deb's changelog,
    as dpkg-parsechangelog reads them; (None, what it said) where it cannot."""
    path = deb_changelog(context, deb)
    found = {}
    for field in ("Version", "Changes"):
        status, found[field] = context.tool(["dpkg-parsechangelog", "-l", str(path), "-S", field])
        if status:
            return None, found[field].strip()
    return found["Version"].strip(), found["Changes"]


def why_wrong(text, glibc):
    """What a rebuild's newest entry lacks of why it was made: the glibc it
    holds (None where its .deb is not there to say) and a CVE."""
    lacks = [f"glibc {glibc}"] if glibc and f"glibc {glibc}" not in text else []
    lacks += [] if project.CVE.search(text) else ["a CVE"]
    return f"a rebuild's, it does not say {' or '.join(lacks)}" if lacks else None


def deb_changelog_wrong(context, deb, rebuild):
    """What the newest entry of a .deb's changelog says against the
    package, or None; and the glibc the .deb is built with."""
    fields = context.deb_fields(deb)
    glibc = deb822.built_with(fields.get("Built-Using", ""), "glibc")
    newest, text = deb_newest(context, deb)
    if newest != fields.get("Version"):
        return f"is of {newest}, the package {fields.get('Version')}", glibc
    return (why_wrong(text, glibc) if rebuild else None), glibc


def rpm_changelog_wrong(context, rpm, rebuild, glibc):
    """What the newest entry of an RPM's %changelog says against the
    package, or None."""
    version, name, text = (context.rpm_query(rpm, "%{VERSION}-%{RELEASE}\n%{CHANGELOGNAME}\n"
                                                  "%{CHANGELOGTEXT}") + "\n\n").split("\n", 2)
    if not name.endswith(f" - {version}"):
        return f"is of {name!r}, the package {version}"
    return why_wrong(text, glibc) if rebuild else None


@check("package-changelog")
def check_package_changelog(context, started):
    """Each package's newest changelog entry is of its version; a rebuild's says why.

    The newest entry of each .deb's changelog and of each RPM's
    %changelog is of the package's own version, and a rebuild's says why:
    the glibc that the target's .deb is built with, and a CVE it fixes."""
    findings = []
    rebuild = project.REBUILD_MARK in context.version
    for _, names in context.linux():
        glibc = None
        if context.has(names.deb):
            wrong, glibc = deb_changelog_wrong(context, names.deb, rebuild)
            if wrong:
                findings.append(Finding(names.deb, "package-changelog",
                                        f"the newest entry of its changelog {wrong}"))
        if names.rpm and context.has(names.rpm):
            wrong = rpm_changelog_wrong(context, names.rpm, rebuild, glibc)
            if wrong:
                findings.append(Finding(names.rpm, "package-changelog",
                                        f"the newest entry of its %changelog {wrong}"))
    return findings
