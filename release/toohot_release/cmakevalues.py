"""A file of CMake set() commands that the build includes: values that the
tooling works out, handed to CMake finished."""

import os


def quoted(value):
    """value as a CMake quoted argument, which expands neither a variable
    nor an escape of its own."""
    escaped = value.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$")
    return f'"{escaped}"'


def write(path, values):
    """Writes set(NAME "VALUE") for each of values, a dict, in its order:
    beside path first, then renamed there, so that CMake never includes a
    half-written file."""
    text = "".join(f"set({name} {quoted(value)})\n" for name, value in values.items())
    temporary = f"{path}.new"
    with open(temporary, "w", encoding="utf-8") as file:
        file.write(text)
    os.replace(temporary, path)
