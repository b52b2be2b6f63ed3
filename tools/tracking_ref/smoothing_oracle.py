#!/usr/bin/env python3
"""numpy reference of track smoothing: a weighted moving average whose window is cut at the ends of the
sequence and whose remaining weights are renormalised, with the weights
K[k] = centre + (edge - centre) (|k| / r) ^ (1 / ramp) for k = -r..r (the single weight 1 for r = 0).

  smoothing_oracle.py <cases>

cases, one per line:
  mean <r> <edge> <centre> <ramp> <v0> <v1> ...     the averaged values
  scale <r> <edge> <centre> <ramp> <s0> <s1> ...    scale factors averaged as levels 4 log2(s), turned back
                                                    into factors 2^(level / 4)
Prints one line of results per case, in order, with 9 significant digits. Run with Debian's
/usr/bin/python3.
"""
import sys

import numpy as np


def kernel(r, edge, centre, ramp):
    if r == 0:
        return np.array([1.0])
    k = np.abs(np.arange(-r, r + 1)) / r
    return centre + (edge - centre) * k ** (1.0 / ramp)


def moving_average(v, r, edge, centre, ramp):
    weights = kernel(r, edge, centre, ramp)
    n = len(v)
    out = np.empty(n)
    for i in range(n):
        lo, hi = max(0, i - r), min(n - 1, i + r)
        w = weights[lo - i + r:hi - i + r + 1]
        out[i] = np.dot(w, v[lo:hi + 1]) / np.sum(w)
    return out


def main(path):
    with open(path) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            r = int(w[1])
            edge, centre, ramp = (float(x) for x in w[2:5])
            v = np.array([float(x) for x in w[5:]])
            if w[0] == "mean":
                out = moving_average(v, r, edge, centre, ramp)
            elif w[0] == "scale":
                out = 2.0 ** (moving_average(4.0 * np.log2(v), r, edge, centre, ramp) / 4.0)
            else:
                print("unknown %r" % w[0])
                return 1
            print(" ".join("%.9g" % x for x in out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
