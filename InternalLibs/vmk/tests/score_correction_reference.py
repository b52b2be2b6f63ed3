"""The score correction step by step at the precision of each step: numpy float32 for the single
precision steps, scipy's erfc and erfcinv in double precision.

Reads lines "<score> <n>" from standard input and prints, for each, the result's float32 bit pattern
in hexadecimal (or "overflow" where the lower tail rounds to zero)."""

import sys

import numpy as np
from scipy.special import erfc, erfcinv

F = np.float32
SQRT2 = 1.4142135623730951


def correct(score, n):
    score = F(score)
    if n == 1:
        mu, sigma = F(-2.95968), F(1.50834)
    else:
        # numpy's float32 power can be one unit off; the double power of the same operands, rounded
        # once, is the correctly rounded single-precision power.
        a = F(np.float64(F(n)) ** np.float64(F(1.45)))
        b = F(np.float64(F(n)) ** np.float64(F(1.35)))
        mu = F(-1.9144 / np.float64(a) - 2.37587)
        sigma = F(1.43981 / np.float64(b) + 0.841815)
    z = F((score - mu) / sigma)
    if n <= 1 or z >= F(10) or np.isnan(z):
        return F(z - F(2.5))
    p = F(0.5 * erfc(np.float64(z) / SQRT2))
    if p == F(1):
        return None
    lg = np.log1p(F(-p))
    e = np.expm1(F(lg / F(n)))
    b = F(F(-e) + F(-e))
    zp = F(erfcinv(np.float64(b)))
    zp = F(np.float64(zp) * SQRT2)
    m = zp if not (zp > F(10)) else F(10)
    return F(m - F(2.5))


def main():
    with np.errstate(all="ignore"):
        for line in sys.stdin:
            if not line.strip():
                continue
            s, n = line.split()
            r = correct(float(s), int(n))
            print("overflow" if r is None else "%08x" % int(np.array(r, dtype=F).view(np.uint32)))


if __name__ == "__main__":
    main()
