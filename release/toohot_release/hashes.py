"""The one way the tooling takes a file's digest: SHA-256 unless another
algorithm is named (the build record's MD5)."""

import hashlib


def of_stream(file, algorithm="sha256"):
    """The hex digest of what the open binary file holds from where it
    stands, read a block at a time."""
    hashing = hashlib.new(algorithm)
    for block in iter(lambda: file.read(1 << 20), b""):
        hashing.update(block)
    return hashing.hexdigest()


def of_file(path, algorithm="sha256"):
    """The hex digest of the file at path."""
    with open(path, "rb") as file:
        return of_stream(file, algorithm)
