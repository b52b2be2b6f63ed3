#!/usr/bin/env python3
"""numpy oracle of the track motion model's quadratic filter, written from its rule rather than its steps:
the filter is weighted least squares of a quadratic p(t) = c0 + c1 t + c2 t^2 over every observation,
where t counts the filter's steps back from the newest, each observation's row is scaled by its weight,
and by the forgetting factor once for every update or advance that has ended since the observation was
made (an update's own discount is applied after it solves). initialize(v, w) counts as three observations
of v with weight w at t = 0, -1, -2. |det R| is sqrt(det(M^T M)) of the discounted rows M.

  motion_oracle.py <cases>

cases, one run after another:
  run <forgetting factor>
  init <v> <w> | update <v> <w> | advance      (one line per step, in order)
  result <c0> <c1> <c2> <|det R|>              (the library's state after the run)
Each coefficient and |det R| must agree within 1e-3 relative; a coefficient may also lie within 1e-6 of
the largest expected coefficient, a few units of single precision at that size, which is all a nearly
zero c2 beside a c0 of hundreds can hold. Prints the failing runs and exits 1 when any fails. Run with
Debian's /usr/bin/python3.
"""
import sys

import numpy as np


def basis(t):
    return np.array([1.0, t, t * t])


class Oracle:
    def __init__(self, factor):
        self.f = factor
        self.rows = []  # [t, weight, value, discounts]
        self.c = None

    def init(self, v, w):
        self.rows = [[0.0, w, v, 0], [-1.0, w, v, 0], [-2.0, w, v, 0]]
        self.c = np.array([v, 0.0, 0.0])

    def system(self):
        m = np.array([r[1] * self.f ** r[3] * basis(r[0]) for r in self.rows])
        y = np.array([r[1] * self.f ** r[3] * r[2] for r in self.rows])
        return m, y

    def step(self):
        for r in self.rows:
            r[0] -= 1.0

    def update(self, v, w):
        self.step()
        self.rows.append([0.0, w, v, 0])
        m, y = self.system()
        self.c = np.linalg.lstsq(m, y, rcond=None)[0]
        for r in self.rows:
            r[3] += 1

    def advance(self):
        self.step()
        for r in self.rows:
            r[3] += 1

    def information(self):
        m, _ = self.system()
        return float(np.sqrt(max(np.linalg.det(m.T @ m), 0.0)))


def main(path):
    failures = 0
    runs = 0
    oracle = None
    with open(path) as f:
        for n, line in enumerate(f, 1):
            w = line.split()
            if not w:
                continue
            if w[0] == "run":
                oracle = Oracle(float(w[1]))
                steps = []
            elif w[0] == "init":
                oracle.init(float(w[1]), float(w[2]))
                steps.append("i")
            elif w[0] == "update":
                oracle.update(float(w[1]), float(w[2]))
                steps.append("u")
            elif w[0] == "advance":
                oracle.advance()
                steps.append("a")
            elif w[0] == "result":
                runs += 1
                got = np.array([float(x) for x in w[1:4]])
                det = float(w[4])
                allowed = 1e-3 * np.abs(oracle.c) + 1e-6 * np.max(np.abs(oracle.c))
                coefficient_error = float(np.max(np.abs(got - oracle.c) / allowed)) * 1e-3
                expected_det = oracle.information()
                det_error = abs(det - expected_det) / expected_det
                if not (coefficient_error <= 1e-3 and det_error <= 1e-3):
                    failures += 1
                    print("line %d (f %g, steps %s): coefficients %s, expected %s (error %.2e); |det R| %g, "
                          "expected %g (error %.2e)" % (n, oracle.f, "".join(steps), got.tolist(), oracle.c.tolist(),
                                                       coefficient_error, det, expected_det, det_error))
            else:
                print("line %d: unknown %r" % (n, w[0]))
                failures += 1
    if runs == 0:
        print("no runs")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
