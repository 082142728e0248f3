"""The artefacts of a release as one typed list: each file that a stage of
release/run made, with its kind, its target and the record of the toohot
inside. release/run records each as the stage that makes it hands it over
(a package's kind is that of the cpack generator that made it), and every
later stage takes the list. The bill is where it is written out, for
release/check and release/verify on a release they are given: each
artefact's component there says its kind and target."""

import dataclasses
import enum
from pathlib import Path


class Kind(enum.Enum):
    SOURCE = "source tarball"
    TARBALL = "binary tarball"
    DEB = "deb"
    RPM = "rpm"
    ZIP = "zip"
    SIGNED_ZIP = "signed zip"


# The kind of package each cpack generator that the build names makes.
GENERATORS = {"TGZ": Kind.TARBALL, "DEB": Kind.DEB, "RPM": Kind.RPM, "ZIP": Kind.ZIP}
# The kinds that are zips, signed or not.
ZIPS = (Kind.ZIP, Kind.SIGNED_ZIP)
# The kinds that are archives with a top folder of the file's name.
TOP_FOLDERED = (Kind.SOURCE, Kind.TARBALL, *ZIPS)
# The properties of an artefact's component in the bill that say what it is.
KIND_PROPERTY = "toohot:artefact-kind"
TARGET_PROPERTY = "toohot:target"


@dataclasses.dataclass(frozen=True)
class Artefact:
    """A file of the release that a stage made; record is the path of the
    record of what its toohot is linked with (None for the source)."""
    name: str
    path: Path
    kind: Kind
    target: str = None
    record: Path = None


def made(path, kind, target=None, record=None):
    path = Path(path)
    return Artefact(path.name, path, kind, target, record)


def of_kind(artefacts, *kinds):
    return [artefact for artefact in artefacts if artefact.kind in kinds]


def properties(artefact):
    """What the bill says of what an artefact is."""
    said = [{"name": KIND_PROPERTY, "value": artefact.kind.value}]
    if artefact.target:
        said.append({"name": TARGET_PROPERTY, "value": artefact.target})
    return said


def from_bill(components, dist):
    """The artefacts that a bill's components (by name) say the release in
    dist holds, with their kinds and targets; a component that says no
    kind, or one that is not a kind, is not listed."""
    kinds = {kind.value: kind for kind in Kind}
    found = []
    for name, part in sorted(components.items()):
        said = {item.get("name"): item.get("value") for item in part.get("properties", [])
                if isinstance(item, dict)}
        if said.get(KIND_PROPERTY) in kinds:
            found.append(Artefact(name, Path(dist) / name, kinds[said[KIND_PROPERTY]],
                                  said.get(TARGET_PROPERTY)))
    return found
