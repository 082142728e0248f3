"""The check of the source tarball against the commit it is of, where the
check runs in a git checkout that holds that commit."""

import io
import subprocess
import sys

from .. import project
from ..findings import Finding
from .base import check, from_tar
from .buildrecord import tarball_commit


def commit_tree(commit):
    """What git archive makes of commit in this checkout, as an Archive;
    None, with why, where the checkout cannot tell."""
    if not (project.TOP / ".git").exists():
        return None, f"{project.TOP} is not a git checkout"
    git = ["git", "-c", f"safe.directory={project.TOP}", "-C", str(project.TOP)]
    known = subprocess.run([*git, "cat-file", "-e", f"{commit}^{{commit}}"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if known.returncode:
        return None, f"the git checkout {project.TOP} does not hold the commit {commit}"
    made = subprocess.run([*git, "archive", "--format=tar", commit], stdout=subprocess.PIPE,
                          check=True).stdout
    return from_tar(io.BytesIO(made)), None


@check("source-tree")
def check_source_tree(context, started):
    """The source tarball holds its commit's files, byte for byte, where this checkout has it."""
    name = context.source_tarball()
    commit = tarball_commit(context)
    if commit is None:
        return []  # no source tarball, or present and source-owners name it
    tree, why = commit_tree(commit)
    if tree is None:
        print(f"release/check: source-tree is not checked: {why}", file=sys.stderr)
        return []
    held = context.archive(name)
    missing = sorted(set(tree.files()) - set(held.files()))
    extra = sorted(set(held.files()) - set(tree.files()))
    changed = sorted(path for path in set(tree.files()) & set(held.files())
                     if tree.read(path) != held.read(path))
    return [Finding(name, "source-tree", f"{what} its commit {commit}: {', '.join(paths)}")
            for what, paths in (("lacks files of", missing), ("holds files not in", extra),
                                ("holds files other than those of", changed)) if paths]
