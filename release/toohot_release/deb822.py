"""The one reader of deb822 text (deb822(5)) that the tooling makes or a
Debian tool prints: a build record, a .dsc, dpkg-deb's and apt's fields,
apt's sources. It is lenient, for text that the tooling trusts; what
release/verify reads of a download, whose author may be hostile, is read
by download.py's strict parser instead."""

import re


def paragraphs(text):
    """The fields of each paragraph, in order: a field's value is the text
    after its colon and each line that continues it, stripped and joined
    by newlines. A line that starts with # is a comment; one that is
    neither a field nor a continuation is passed over."""
    found = []
    for block in re.split(r"\n[ \t]*\n", text):
        fields, key = {}, None
        for line in block.splitlines():
            if line.startswith("#"):
                continue
            if line.startswith((" ", "\t")) and key:
                fields[key] += "\n" + line.strip()
            elif ":" in line:
                key, _, value = line.partition(":")
                key = key.strip()
                fields[key] = value.strip()
        if fields:
            found.append({key: value.strip() for key, value in fields.items()})
    return found


def fields(text):
    """The fields of the first paragraph, as paragraphs gives them; none
    where there is none."""
    found = paragraphs(text)
    return found[0] if found else {}


def checksums(fields_of, key="Checksums-Sha256"):
    """(digest, size, name) of each line of a checksums field."""
    return [tuple(line.split()) for line in fields_of.get(key, "").splitlines()
            if len(line.split()) == 3]


def built_with(field, source):
    """The version of the source package that a relationship field of exact
    versions (Built-Using: NAME (= VERSION), ...) names, or None."""
    found = re.search(rf"(?:^|,)\s*{re.escape(source)} \(= ([^)]*)\)", field)
    return found.group(1) if found else None
