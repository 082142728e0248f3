"""The one error of what the tooling expects may fail: bad input, a tool
that failed, a release that cannot be made. Library code raises it with a
message that says why; only the commands (the dispatcher in __main__.py,
and a command's main where its statuses say more) turn it into that
message and an exit status. Anything else that escapes is a fault of the
tooling itself, and shows as a traceback."""


class ReleaseError(Exception):
    """An expected failure; its text says what failed and why."""
