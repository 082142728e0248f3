"""Paired wall times of two programs: each pair runs both on the same reply,
in turn, so that a drift of the machine's speed meets both alike, and gives
one ratio.

usage: python3 paired.py PROGRAM FLOOR REPLY

Each program is started straight from posix_spawn with REPLY on its
standard input (no shell in between to time as well). Prints the median
wall time of each in milliseconds, and the median of the ratios of the
pairs: "TOOHOT FLOOR RATIO".
"""

import os
import statistics
import sys
import time

WARM_UP, PAIRS = 200, 3000


def timer(reply):
    """A function that runs a program on reply and gives its wall time in
    nanoseconds."""
    stdin = os.open(reply, os.O_RDONLY)
    stdout = os.open(os.devnull, os.O_WRONLY)
    streams = [(os.POSIX_SPAWN_DUP2, stdin, 0), (os.POSIX_SPAWN_DUP2, stdout, 1)]

    def wall_ns(path):
        os.lseek(stdin, 0, os.SEEK_SET)
        start = time.perf_counter_ns()
        os.waitpid(os.posix_spawn(path, [path], os.environ, file_actions=streams), 0)
        return time.perf_counter_ns() - start
    return wall_ns


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    programs, wall_ns = argv[:2], timer(argv[2])
    for _ in range(WARM_UP):
        for path in programs:
            wall_ns(path)
    pairs = [[wall_ns(path) for path in programs] for _ in range(PAIRS)]
    toohot, floor = (statistics.median(times) / 1e6 for times in zip(*pairs))
    ratio = statistics.median(mine / theirs for mine, theirs in pairs)
    print(f"{toohot:.3f} {floor:.3f} {ratio:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
