"""What a check finds wrong: the artefact, the check's id and what is wrong.
Every check reports findings; the caller collects them all, then fails."""

import dataclasses


@dataclasses.dataclass(frozen=True, order=True)
class Finding:
    artefact: str
    check: str
    text: str

    def __str__(self):
        return f"{self.artefact}: [{self.check}] {self.text}"
