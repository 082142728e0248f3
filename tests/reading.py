"""How toohot must read a reply, written independently of any C++ library,
and a generator of replies that probe it.

The reading skips leading white space, then takes the longest run of bytes
that is still the beginning of a decimal number: an optional sign, digits
with at most one point, and an optional exponent (e or E, an optional sign,
digits). A run that is a whole number converts with correct rounding, a
number beyond the range of a double counting as the largest of its sign; any
other run (empty, "-", ".", "1e", "1e+") reads as 0. There is no hexadecimal,
no inf and no nan, and nothing after the run is read.
"""

import re
from decimal import Decimal

THRESHOLD = 100.0
SPACE = frozenset(b" \t\n\v\f\r")
# Every beginning of a number, and the whole numbers among them.
BEGINNING = re.compile(rb"[+-]?(\d+\.?\d*([eE][+-]?\d*)?|\.(\d+([eE][+-]?\d*)?)?)?")
NUMBER = re.compile(rb"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")


def number_run(reply):
    """The bytes the reading takes as the number."""
    start = 0
    while start < len(reply) and reply[start] in SPACE:
        start += 1
    end = start
    while end < len(reply) and BEGINNING.fullmatch(reply[start:end + 1]):
        end += 1
    return reply[start:end]


def reading(reply):
    run = number_run(reply)
    if not NUMBER.fullmatch(run):
        return 0.0
    # float() rounds correctly and gives inf beyond the range, which compares
    # like the largest finite value of the same sign.
    return float(run)


def too_hot(reply):
    return reading(reply) > THRESHOLD


# Each blank the reading skips, and the line ends people type.
BLANKS = [b" ", b"\t", b"\n", b"\v", b"\f", b"\r", b"\r\n"]
# Bytes that end or spoil a number. 0x1A is left out: a Windows console reads
# it as the end of input, before the program sees any number.
STOPPERS = [b"d", b"e", b"E", b"x", b"X", b"i", b"n", b"N", b",", b".", b"+", b"-",
            b"\0", b"\x7f", b"\x80", b"\xa0", b"\xc2\xb0", b"\xff", b" ", b"\r\n", b"\n"]
TOKENS = [b"inf", b"INF", b"infinity", b"nan", b"NaN", b"nan(1)", b"0x200", b"0X1p7", b"0x",
          b"1e", b"1e+", b"1e-", b"-", b"+", b".", b"-.", b"+.e1", b".e5", b"e5", b"1..5",
          b"1.2.3", b"--120", b"+-120", b"120degrees", b"120 degrees", b"2,50", b"1,000",
          b"warm", b"1e999", b"-1e999", b"1e-999", b"\xef\xbb\xbf120"]


def digits(rng, most):
    return bytes(rng.choice(b"0123456789") for _ in range(rng.randint(0, most)))


def near_100(rng):
    """100, or a value a few units in the last place from it, in any spelling."""
    ulp = Decimal(2) ** -46  # the spacing of doubles between 64 and 128
    value = Decimal(100) + Decimal(rng.randint(-4, 4)) * ulp / 2
    if rng.random() < 0.3:
        value += Decimal(rng.choice([-1, 1])) * Decimal(10) ** -rng.randint(1, 20)
    shift = rng.randint(-6, 30)
    mantissa = format(value.scaleb(-shift), "f")
    if rng.random() < 0.3:
        mantissa = "0" * rng.randint(1, 5) + mantissa
    if rng.random() < 0.3 and "." in mantissa:
        mantissa += "0" * rng.randint(1, 5)
    if mantissa.startswith("0.") and rng.random() < 0.5:
        mantissa = mantissa[1:]
    sign = rng.choice(["", "", "+"])
    if shift > 0:
        exponent = rng.choice(["e", "E"]) + rng.choice(["", "+", "0"]) + str(shift)
    elif shift < 0:
        exponent = "e" + str(shift)
    else:
        exponent = rng.choice(["", "e0", "E-0"])
    return (sign + mantissa + exponent).encode()


def shaped(rng):
    """A number built from the grammar, now and then a part of it broken."""
    sign = rng.choice([b"", b"", b"+", b"-", b"--", b"+-"])
    whole = rng.choice([digits(rng, 4), digits(rng, 4), b"100", b"101", b"99", b"0"])
    point = rng.choice([b"", b".", b".", b".."])
    fraction = digits(rng, 6) if point else b""
    exponent = rng.choice([b"", b"", b"e", b"E", b"e+", b"e-"])
    if exponent:
        exponent += digits(rng, 3)
    parts = [sign, whole, point, fraction, exponent]
    if rng.random() < 0.3:
        parts.insert(rng.randint(0, len(parts)), rng.choice(STOPPERS))
    return b"".join(parts)


def long_run(rng):
    """Runs of hundreds of digits, leading zeros and exponents that offset them."""
    count = rng.randint(100, 800)
    return rng.choice([
        b"0" * count + rng.choice([b"100", b"101", b"99.5", b"100.5"]),
        b"1" + b"0" * count,
        b"1" + b"0" * count + b"e-" + str(count - 2).encode(),
        b"100." + b"0" * count + b"1",
        b"99." + b"9" * count,
        b"0." + b"0" * count + b"1e" + str(count + 3).encode(),
        digits(rng, count),
    ])


def noise(rng):
    alphabet = b"0123456789+-.eEdxin, \t\r\n\0\x80\xa0\xff"
    return bytes(rng.choice(alphabet) for _ in range(rng.randint(1, 12)))


def reply(rng):
    kind = rng.random()
    if kind < 0.3:
        body = near_100(rng)
    elif kind < 0.6:
        body = shaped(rng)
    elif kind < 0.75:
        body = rng.choice(TOKENS)
    elif kind < 0.85:
        body = long_run(rng)
    else:
        body = noise(rng)
    lead = b"".join(rng.choice(BLANKS) for _ in range(rng.choice([0, 0, 1, 3])))
    if rng.random() < 0.8:
        tail = rng.choice([b"\n", b"\n", b"\r\n", b"", b" degrees\n"])
    else:
        tail = rng.choice(STOPPERS) + b"120\n"
    return lead + body + tail
