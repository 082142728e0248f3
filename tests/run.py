#!/usr/bin/env python3
"""Runs toohot as a process and checks the exact bytes it writes.

usage: run.py [--system NAME] [--wine] [--cannot-run REASON] CASE [ARG] -- COMMAND...
       run.py --list
       run.py --list-replies

ARG is the row of replies.table for the case reply, the number of replies
for the case differential, and the source folder for documented-replies. --list names the cases that take no ARG.
--list-replies names the rows of replies.table, one a line, and fails on a
row that is not NAME hot|not BYTES.

COMMAND starts the program, an emulator in front of it if there is one.
--system is the system the program was built for: on Windows each line it
writes ends with CR LF. --wine says that COMMAND starts the program under
Wine, which now and then fails before the program runs: such a run is tried
once more, and the log says so. --cannot-run says that nothing here can run
the program, for REASON: the case is skipped. Exit status 0 is a pass, 77 a skip (the case
needs something this host or target lacks), anything else a failure. With
TOOHOT_REQUIRE_ALL=1 in the environment a skip is a failure too, for hosts
that are known to have everything the cases need, unless the case does not
apply to the system the program was built for.
"""

# CI starts this runner a thousand times and more, once a test: what only
# some cases use, each of them imports itself, and it reads its arguments
# and paths with what Python starts with (argparse and pathlib cost each
# start a fifth of its time).
import os
import re
import signal
import subprocess
import sys
import time

SKIP = 77
TIMEOUT = 30.0
SEED = 20261220
TABLE_NAME = "replies.table"
TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), TABLE_NAME)

QUESTION = b"What is the temperature out?"
ANSWERS = {
    "hot": b"It's too hot!",
    "not": b"It's not too hot, let's go outside",
}
WRITE_ERROR = b"toohot: write error"
# Locales that write a decimal comma; the first one this host has is used.
COMMA_LOCALES = ("de_DE.UTF-8", "fr_FR.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8",
                 "nl_NL.UTF-8", "ru_RU.UTF-8", "pt_BR.UTF-8")


def text_of(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


class Skip(Exception):
    pass


class NotForThisSystem(Skip):
    """The case cannot apply to the program's system, whatever the host has."""


class Failure(Exception):
    pass


def expect(what, actual, wanted):
    if actual != wanted:
        raise Failure(f"{what}:\n  expected {wanted!r}\n  got      {actual!r}")


# A row of replies.table: a lower-case name, the answer, a bytes literal.
ROW = re.compile(r"([a-z0-9][a-z0-9-]*) +(hot|not) +b(\"[^\"]*\"|'[^']*')")


def reply_names():
    """The names of the rows of replies.table, in its order; fails on a row
    of another form."""
    names = []
    for line in text_of(TABLE).splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        found = ROW.fullmatch(line)
        if not found:
            raise Failure(f"tests/{TABLE_NAME}: this row is not NAME hot|not BYTES (a lower-case "
                          f"name, then a Python bytes literal):\n  {line}")
        names.append(found.group(1))
    return names


def table_row(name):
    import ast  # pylint: disable=import-outside-toplevel
    for line in text_of(TABLE).splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        row_name, answer, reply = line.split(None, 2)
        if row_name == name:
            return ANSWERS[answer], ast.literal_eval(reply)
    raise Failure(f"no row {name!r} in {TABLE_NAME}")


def run(command, reply, **streams):
    streams.setdefault("stdout", subprocess.PIPE)
    result = subprocess.run(
        command,
        input=reply,
        stderr=subprocess.PIPE,
        timeout=TIMEOUT,
        check=False,
        **streams,
    )
    return result.returncode, result.stdout, result.stderr


class Program:
    def __init__(self, command, system, wine):
        self.command = command
        self.windows = system == "Windows"
        self.wine = wine
        self.eol = b"\r\n" if self.windows else b"\n"

    def lines(self, *texts):
        return b"".join(text + self.eol for text in texts)

    def attempt(self, start):
        """Returns start()'s status, output and error, trying again once if
        Wine failed before the program ran: toohot always writes the question,
        or its own message, before it can fail."""
        status, out, err = start()
        if self.wine and status != 0 and not out and not err.startswith(b"toohot: "):
            print(f"Wine failed before toohot ran (exit status {status}, "
                  f"standard error {err[:200]!r}): trying once more")
            status, out, err = start()
        return status, out, err

    def run(self, reply, extra_args=(), **streams):
        return self.attempt(lambda: run(self.command + list(extra_args), reply, **streams))

    def check_exchange(self, reply, answer, extra_args=(), **streams):
        status, out, err = self.run(reply, extra_args, **streams)
        expect("standard output", out, self.lines(QUESTION, answer))
        expect("standard error", err, b"")
        expect("exit status", status, 0)

    def check_write_error(self, **streams):
        status, _out, err = self.run(b"120\n", **streams)
        expect("standard error", err, self.lines(WRITE_ERROR))
        expect("exit status", status, 1)

    def needs_unix(self, facility):
        if self.windows:
            raise NotForThisSystem(f"{facility} is a Unix facility")
        if os.name != "posix":
            raise Skip(f"{facility} needs a Unix host")


def needs_posix_host(what):
    if os.name != "posix":
        raise Skip(f"{what} needs a POSIX host")


def case_reply(program, row):
    answer, reply = table_row(row)
    program.check_exchange(reply, answer)


def case_arguments(program, _arg):
    program.check_exchange(b"120\n", ANSWERS["hot"], ["--help", "-v", "50"])


def case_comma_locale(program, _arg):
    # toohot never sets a locale, so where people write 100,5 the point still
    # is the decimal separator, and the comma still ends the number.
    import locale  # pylint: disable=import-outside-toplevel
    found = None
    try:
        for name in COMMA_LOCALES:
            try:
                locale.setlocale(locale.LC_ALL, name)
            except locale.Error:
                continue
            if locale.localeconv()["decimal_point"] == ",":
                found = name
                break
    finally:
        locale.setlocale(locale.LC_ALL, "C")
    if not found:
        raise Skip("this host has no locale with a decimal comma; on Debian, as root, "
                   "apt-get install locales, then localedef -i de_DE -f UTF-8 de_DE.UTF-8")
    print(f"LC_ALL={found}")
    env = dict(os.environ, LC_ALL=found)
    program.check_exchange(b"100,5\n", ANSWERS["not"], env=env)
    program.check_exchange(b"100.5\n", ANSWERS["hot"], env=env)


def case_stdin_closed(program, _arg):
    needs_posix_host("closing a descriptor before exec")
    program.check_exchange(None, ANSWERS["not"], stdin=subprocess.DEVNULL,
                           preexec_fn=lambda: os.close(0))


def case_stdout_closed(program, _arg):
    # Under Wine too: Windows then hands the program no standard output.
    needs_posix_host("closing a descriptor before exec")
    program.check_write_error(stdout=None, preexec_fn=lambda: os.close(1))


def case_answer_write_fails(program, _arg):
    # The file takes the question line and refuses the answer, so the write
    # check has to look after the answer has been flushed.
    program.needs_unix("a file-size limit")
    try:
        import resource  # pylint: disable=import-outside-toplevel
        limit = resource.RLIMIT_FSIZE
    except (ImportError, AttributeError) as error:
        raise Skip(f"this host has no file-size limit: {error}") from error
    if os.path.basename(program.command[0]).startswith("valgrind") and "--vgdb=no" not in program.command:
        raise Skip("valgrind writes files of its own, which the limit would stop, "
                   "unless it is given --vgdb=no")
    question = program.lines(QUESTION)
    _soft, hard = resource.getrlimit(limit)
    if hard != resource.RLIM_INFINITY and hard < len(question):
        raise Skip(f"the hard file-size limit is {hard} bytes")

    def only_the_question():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(limit, (len(question), hard))

    import tempfile  # pylint: disable=import-outside-toplevel
    with tempfile.TemporaryFile() as file:
        status, _out, err = program.run(b"120\n", stdout=file, preexec_fn=only_the_question)
        file.seek(0)
        expect("the file on standard output", file.read(), question)
    expect("standard error", err, program.lines(WRITE_ERROR))
    expect("exit status", status, 1)


def case_stdout_full(program, _arg):
    # Under Wine too, which hands the program the host's file.
    if not os.path.exists("/dev/full"):
        raise Skip("this host has no /dev/full")
    with open("/dev/full", "wb") as full:
        program.check_write_error(stdout=full)


def start_reader(read):
    """Moves what read() returns to a queue, an empty chunk at the end."""
    import queue  # pylint: disable=import-outside-toplevel
    import threading  # pylint: disable=import-outside-toplevel
    chunks = queue.Queue()

    def pump():
        while True:
            try:
                chunk = read()
            except OSError:  # a terminal whose other side has closed
                chunk = b""
            chunks.put(chunk)
            if not chunk:
                return

    threading.Thread(target=pump, daemon=True).start()
    return chunks


def read_until(chunks, seen, wanted):
    """Adds output to seen until it holds wanted (None: the end) or times out."""
    import queue  # pylint: disable=import-outside-toplevel
    deadline = time.monotonic() + TIMEOUT
    while wanted is None or wanted not in seen:
        try:
            chunk = chunks.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty as error:
            raise Failure(f"no more output in {TIMEOUT} s after {seen!r}") from error
        if not chunk:
            break
        seen += chunk
    return seen


def converse(command, streams, read, write, question, reply):
    """Sends reply only once question is out; returns status, output, stderr.

    Descriptors given in streams belong to the child once it has started.
    """
    with subprocess.Popen(command, stderr=subprocess.PIPE, **streams) as process:
        for stream in streams.values():
            if isinstance(stream, int) and stream >= 0:
                os.close(stream)
        try:
            chunks = start_reader(lambda: read(process))
            seen = read_until(chunks, b"", question)
            if seen:
                expect("output before the reply was sent", seen, question)
                write(process, reply)
                seen = read_until(chunks, seen, None)
            return process.wait(timeout=TIMEOUT), seen, process.stderr.read()
        finally:
            if process.poll() is None:
                process.kill()


def case_prompt_over_pipes(program, _arg):
    # Over a pipe standard output is fully buffered: the question shows up
    # before the reply is sent only if the program flushed it.
    def write(process, reply):
        process.stdin.write(reply)
        process.stdin.close()

    status, out, err = program.attempt(lambda: converse(
        program.command,
        {"stdin": subprocess.PIPE, "stdout": subprocess.PIPE},
        lambda process: os.read(process.stdout.fileno(), 4096),
        write,
        program.lines(QUESTION),
        b"120\n",
    ))
    expect("standard output", out, program.lines(QUESTION, ANSWERS["hot"]))
    expect("standard error", err, b"")
    expect("exit status", status, 0)


def case_prompt_on_terminal(program, _arg):
    program.needs_unix("a pseudo-terminal")
    try:
        import pty  # pylint: disable=import-outside-toplevel
        controller, terminal = pty.openpty()
    except (ImportError, OSError) as error:
        raise Skip(f"no pseudo-terminal: {error}") from error
    try:
        # The terminal echoes what is typed and turns each end-of-line into
        # CR LF on the way out: this is the screen a person sees.
        status, out, err = converse(
            program.command,
            {"stdin": terminal, "stdout": os.dup(terminal)},
            lambda _process: os.read(controller, 4096),
            lambda _process, reply: os.write(controller, reply),
            QUESTION + b"\r\n",
            b"120\r",
        )
    finally:
        os.close(controller)
    expect("screen", out, QUESTION + b"\r\n120\r\n" + ANSWERS["hot"] + b"\r\n")
    expect("standard error", err, b"")
    expect("exit status", status, 0)


def case_differential(program, count):
    """Answers as many generated replies as count says, each as the oracle does."""
    import random  # pylint: disable=import-outside-toplevel
    from concurrent.futures import ThreadPoolExecutor  # pylint: disable=import-outside-toplevel

    import reading  # pylint: disable=import-outside-toplevel
    rng = random.Random(SEED)
    replies = [reading.reply(rng) for _ in range(int(count))]
    print(f"seed {SEED}, {len(replies)} replies")

    def outcome(reply):
        return reply, program.run(reply)

    wrong = []
    # The cores it may run on, where the system says (Linux does).
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    with ThreadPoolExecutor(max_workers=cores or 2) as pool:
        for reply, actual in pool.map(outcome, replies):
            answer = ANSWERS["hot" if reading.too_hot(reply) else "not"]
            if actual != (0, program.lines(QUESTION, answer), b""):
                wrong.append((reply, answer, actual))
    for reply, answer, (status, out, err) in wrong[:20]:
        print(f"reply {reply[:80]!r} (number {reading.number_run(reply)[:40]!r}): "
              f"expected {answer!r}, got status {status}, {out!r}, {err!r}")
    if wrong:
        raise Failure(f"{len(wrong)} of {len(replies)} replies answered differently")
    hot = sum(map(reading.too_hot, replies))
    print(f"all answered as expected ({hot} too hot, {len(replies) - hot} not)")


def documented_replies(source):
    """The replies that the manual page's list and the README name, each with
    the number they are said to read as."""
    found = []
    page = text_of(os.path.join(source, "doc", "toohot.1.in"))
    listed = page.split(".SS Replies and what they read as\n", 1)[-1].split("\n.PP\n", 1)[0]
    for match in re.finditer(r'^\.TP[ 0-9]*\n\.B (.*)\n(\S+?)[:,]', listed, re.M):
        reply, number = (text.strip('"').replace("\\-", "-") for text in match.groups())
        found.append(("toohot.1", reply, number))
    readme = text_of(os.path.join(source, "README.md"))
    for match in re.finditer(r"`([^`]+)` reads (-?[0-9]+(?:\.[0-9]+)?(?:e[0-9]+)?)", readme):
        found.append(("README.md", *match.groups()))
    return found


def case_documented_replies(program, source):
    """Every reply the docs give an example of gets the answer of the number
    they say it reads as. A reply that replies.table holds has its answer
    there, which its own test checks; the others are sent to the program."""
    import ast  # pylint: disable=import-outside-toplevel
    found = documented_replies(source)
    if len({name for name, _reply, _number in found}) < 2:
        raise Failure(f"the examples of replies were not found in both docs: {found}")
    tabled = {}
    for line in text_of(TABLE).splitlines():
        if line.strip() and not line.startswith("#"):
            _name, answer, reply = line.split(None, 2)
            tabled[ast.literal_eval(reply)] = ANSWERS[answer]
    wrong = []
    sent = 0
    for name, reply, number in found:
        answer = ANSWERS["hot" if float(number) > 100 else "not"]
        reply = reply.encode() + b"\n"
        if reply in tabled:
            if tabled[reply] != answer:
                wrong.append(f"{name}: {reply!r} reads {number}, so {answer!r}, "
                             f"but {TABLE_NAME} answers {tabled[reply]!r}")
            continue
        sent += 1
        actual = program.run(reply)
        if actual != (0, program.lines(QUESTION, answer), b""):
            wrong.append(f"{name}: {reply!r} reads {number}, so {answer!r}, but got {actual!r}")
    print(f"{len(found)} documented replies, {sent} of them sent to the program")
    if wrong:
        raise Failure("\n".join(wrong))


# The cases that take an ARG; the others are named by --list.
WITH_ARGUMENT = ("reply", "differential", "documented-replies")
CASES = {
    "reply": case_reply,
    "arguments": case_arguments,
    "comma-locale": case_comma_locale,
    "stdin-closed": case_stdin_closed,
    "stdout-closed": case_stdout_closed,
    "answer-write-fails": case_answer_write_fails,
    "stdout-full": case_stdout_full,
    "prompt-over-pipes": case_prompt_over_pipes,
    "prompt-on-terminal": case_prompt_on_terminal,
    "differential": case_differential,
    "documented-replies": case_documented_replies,
}


def arguments(words):
    """The options, the case and its argument, of the words before --, as
    the usage gives them; None for words of another form."""
    found = {"--system": "Linux", "--wine": False, "--cannot-run": None}
    positional = []
    words = iter(words)
    for word in words:
        if word == "--wine":
            found[word] = True
        elif word in ("--system", "--cannot-run"):
            found[word] = next(words, None)
            if found[word] is None:
                return None
        elif word.startswith("-") or len(positional) == 2:
            return None
        else:
            positional.append(word)
    if not positional or positional[0] not in CASES:
        return None
    return {**found, "case": positional[0], "arg": (positional + [None])[1]}


def main():
    argv = sys.argv[1:]
    if argv == ["--list"]:
        print("\n".join(case for case in CASES if case not in WITH_ARGUMENT))
        return 0
    if argv == ["--list-replies"]:
        try:
            print("\n".join(reply_names()))
        except Failure as failure:
            print(failure, file=sys.stderr)
            return 1
        return 0
    if "--" not in argv:
        print(__doc__, file=sys.stderr)
        return 2
    split = argv.index("--")
    args, command = arguments(argv[:split]), argv[split + 1:]
    if args is None or not command:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        if args["--cannot-run"] is not None:
            raise Skip(args["--cannot-run"])
        CASES[args["case"]](Program(command, args["--system"], args["--wine"]), args["arg"])
    except Skip as skip:
        if os.environ.get("TOOHOT_REQUIRE_ALL") == "1" and not isinstance(skip, NotForThisSystem):
            print(f"FAILED: TOOHOT_REQUIRE_ALL=1, and this case would be skipped: {skip}")
            return 1
        print(f"skipped: {skip}")
        return SKIP
    except (Failure, subprocess.TimeoutExpired) as failure:
        print(f"FAILED: {failure}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
