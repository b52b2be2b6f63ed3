#!/usr/bin/env python3
"""Checks assignments against scipy.optimize.linear_sum_assignment.

Input file, one case after another:
  <rows> <cols> <negate 0|1>
  <rows lines of cols numbers>
  <rows numbers: the column given to each row; a column >= cols means none>
Each case must be one to one and reach scipy's optimum over the real pairs (maximum with negate).
Run with Debian's /usr/bin/python3.
"""
import sys

import numpy as np
from scipy.optimize import linear_sum_assignment


def main():
    tokens = open(sys.argv[1]).read().split()
    pos = 0
    cases = failures = 0
    while pos < len(tokens):
        r, c, negate = int(tokens[pos]), int(tokens[pos + 1]), int(tokens[pos + 2])
        pos += 3
        m = np.array([float(t) for t in tokens[pos:pos + r * c]]).reshape(r, c)
        pos += r * c
        assigned = [int(t) for t in tokens[pos:pos + r]]
        pos += r
        cases += 1
        real = [(i, j) for i, j in enumerate(assigned) if j < c]
        columns = [j for _, j in real]
        rows_, cols_ = linear_sum_assignment(m, maximize=bool(negate))
        best = m[rows_, cols_].sum()
        ours = sum(m[i, j] for i, j in real)
        if len(set(columns)) != len(columns) or any(j < 0 for j in assigned):
            print("FAIL: %dx%d negate=%d: not one to one: %s" % (r, c, negate, assigned))
            failures += 1
        elif len(real) != min(r, c) or ours != best:
            print("FAIL: %dx%d negate=%d: total %g over %d pairs, scipy %g over %d" %
                  (r, c, negate, ours, len(real), best, min(r, c)))
            failures += 1
    print("%d cases, %d failures" % (cases, failures))
    sys.exit(1 if failures or cases == 0 else 0)


main()
