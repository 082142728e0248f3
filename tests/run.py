#!/usr/bin/env python3
"""Runs toohot as a process and checks the exact bytes it writes.

usage: run.py [--system NAME] CASE [ARG] -- COMMAND...

ARG is the row of replies.table for the case reply, and the number of
replies for the case differential.

COMMAND starts the program, an emulator in front of it if there is one.
--system is the system the program was built for: on Windows each line it
writes ends with CR LF. Exit status 0 is a pass, 77 a skip (the case needs
something this host or target lacks), anything else a failure.
"""

import argparse
import ast
import os
import queue
import random
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import reading

SKIP = 77
TIMEOUT = 30.0
SEED = 20261220
TABLE = Path(__file__).with_name("replies.table")

QUESTION = b"What is the temperature out?"
ANSWERS = {
    "hot": b"It's too hot!",
    "not": b"It's not too hot, let's go outside",
}
WRITE_ERROR = b"toohot: write error"


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def expect(what, actual, wanted):
    if actual != wanted:
        raise Failure(f"{what}:\n  expected {wanted!r}\n  got      {actual!r}")


def table_row(name):
    for line in TABLE.read_text(encoding="utf-8").splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        row_name, answer, reply = line.split(None, 2)
        if row_name == name:
            return ANSWERS[answer], ast.literal_eval(reply)
    raise Failure(f"no row {name!r} in {TABLE.name}")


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
    def __init__(self, command, system):
        self.command = command
        self.windows = system == "Windows"
        self.eol = b"\r\n" if self.windows else b"\n"

    def lines(self, *texts):
        return b"".join(text + self.eol for text in texts)

    def check_exchange(self, reply, answer, extra_args=(), **streams):
        status, out, err = run(self.command + list(extra_args), reply, **streams)
        expect("standard output", out, self.lines(QUESTION, answer))
        expect("standard error", err, b"")
        expect("exit status", status, 0)

    def check_write_error(self, **streams):
        status, out, err = run(self.command, b"120\n", **streams)
        expect("standard output", out, None)
        expect("standard error", err, self.lines(WRITE_ERROR))
        expect("exit status", status, 1)

    def needs_unix(self, facility):
        if self.windows or os.name != "posix":
            raise Skip(f"{facility} is a Unix facility")


def case_reply(program, row):
    answer, reply = table_row(row)
    program.check_exchange(reply, answer)


def case_arguments(program, _arg):
    program.check_exchange(b"120\n", ANSWERS["hot"], ["--help", "-v", "50"])


def case_stdin_closed(program, _arg):
    program.check_exchange(None, ANSWERS["not"], stdin=subprocess.DEVNULL,
                           preexec_fn=lambda: os.close(0))


def case_stdout_closed(program, _arg):
    # Under Wine too: Windows then hands the program no standard output.
    if os.name != "posix":
        raise Skip("closing a descriptor before exec needs a POSIX host")
    program.check_write_error(stdout=None, preexec_fn=lambda: os.close(1))


def case_stdout_full(program, _arg):
    program.needs_unix("/dev/full")
    if not os.path.exists("/dev/full"):
        raise Skip("this host has no /dev/full")
    with open("/dev/full", "wb") as full:
        program.check_write_error(stdout=full)


def start_reader(read):
    """Moves what read() returns to a queue, an empty chunk at the end."""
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
    """Sends reply only once question is out; returns output, stderr, status.

    Descriptors given in streams belong to the child once it has started.
    """
    with subprocess.Popen(command, stderr=subprocess.PIPE, **streams) as process:
        for stream in streams.values():
            if isinstance(stream, int) and stream >= 0:
                os.close(stream)
        try:
            chunks = start_reader(lambda: read(process))
            seen = read_until(chunks, b"", question)
            expect("output before the reply was sent", seen, question)
            write(process, reply)
            seen = read_until(chunks, seen, None)
            return seen, process.stderr.read(), process.wait(timeout=TIMEOUT)
        finally:
            if process.poll() is None:
                process.kill()


def case_prompt_over_pipes(program, _arg):
    # Over a pipe standard output is fully buffered: the question shows up
    # before the reply is sent only if the program flushed it.
    def write(process, reply):
        process.stdin.write(reply)
        process.stdin.close()

    out, err, status = converse(
        program.command,
        {"stdin": subprocess.PIPE, "stdout": subprocess.PIPE},
        lambda process: os.read(process.stdout.fileno(), 4096),
        write,
        program.lines(QUESTION),
        b"120\n",
    )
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
        out, err, status = converse(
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
    rng = random.Random(SEED)
    replies = [reading.reply(rng) for _ in range(int(count))]
    print(f"seed {SEED}, {len(replies)} replies")

    def outcome(reply):
        return reply, run(program.command, reply)

    wrong = []
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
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


CASES = {
    "reply": case_reply,
    "arguments": case_arguments,
    "stdin-closed": case_stdin_closed,
    "stdout-closed": case_stdout_closed,
    "stdout-full": case_stdout_full,
    "prompt-over-pipes": case_prompt_over_pipes,
    "prompt-on-terminal": case_prompt_on_terminal,
    "differential": case_differential,
}


def main():
    argv = sys.argv[1:]
    if "--" not in argv:
        sys.exit(__doc__)
    split = argv.index("--")
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--system", default="Linux")
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("arg", nargs="?")
    args = parser.parse_args(argv[:split])
    command = argv[split + 1:]
    if not command:
        sys.exit(__doc__)
    try:
        CASES[args.case](Program(command, args.system), args.arg)
    except Skip as skip:
        print(f"skipped: {skip}")
        return SKIP
    except (Failure, subprocess.TimeoutExpired) as failure:
        print(f"FAILED: {failure}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
