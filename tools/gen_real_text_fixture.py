#!/usr/bin/env python3
"""Writes the expected JSON text of reals for the value writer tests.

Each line: the IEEE bits of a double as 16 hex digits, a blank, the expected text. The expected text is
Python's repr of the double (shortest digits that read back to the same double) with a trailing ".0"
dropped, since the writer prints whole reals without a fraction; non-finite values are written as null.
"""
import math
import random
import struct
import sys


def bits(x):
    return struct.unpack('<Q', struct.pack('<d', x))[0]


def expected(x):
    if not math.isfinite(x):
        return 'null'
    r = repr(x)
    if r.endswith('.0'):
        r = r[:-2]
    return r


def main(path):
    values = [
        0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 2.5, 3.0, 0.1, 0.2, 0.3, 0.1 + 0.2, 1 / 3, 2 / 3, math.pi, math.e,
        0.1234567, 1234567.0, 1e21, 1e22, 1e16, 1e15, 9999999999999998.0, 12345678901234567890.0,
        100000.0, 1000000.0, 0.0001, 0.00001, 0.00012345, 1.5e-5, 1e-7, 123.456, -123.456, 1e100,
        1e-100, 1.7976931348623157e308, 5e-324, 2.2250738585072014e-308, 4.35, 0.3e-4, 9007199254740993.0,
        9007199254740992.0, 123456789012.345, 1e300 * 10, -1e300 * 10, float('nan'), 299792458.0,
        6.02214076e23, 1.602176634e-19, 100.0, 1.0000000000000002, 0.9999999999999999,
    ]
    rng = random.Random(4648)
    for _ in range(300):
        values.append(struct.unpack('<d', struct.pack('<Q', rng.getrandbits(64)))[0])
    for _ in range(200):
        values.append(rng.uniform(-1e6, 1e6))
    for _ in range(100):
        values.append(round(rng.uniform(-1e4, 1e4), rng.randint(0, 6)))
    for e in range(-10, 25):
        values.append(10.0 ** e)
        values.append(-1.25 * 10.0 ** e)
    with open(path, 'w') as f:
        for x in values:
            f.write('%016x %s\n' % (bits(x), expected(x)))


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'InternalLibs/json/tests/fixtures/real_text.txt')
