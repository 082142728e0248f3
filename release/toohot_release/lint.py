"""Compiles every Python file that git tracks, in memory, so that the tree
gains no __pycache__: a syntax error fails before any test runs."""

import subprocess
import sys

from . import project


def main(argv):
    if argv:
        print("usage: lint", file=sys.stderr)
        return 2
    names = subprocess.run(["git", "ls-files", "-z", "*.py"], cwd=project.TOP, check=True,
                           stdout=subprocess.PIPE, text=True).stdout.split("\0")[:-1]
    for name in names:
        compile((project.TOP / name).read_bytes(), name, "exec")
    return 0
