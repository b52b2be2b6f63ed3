#!/usr/bin/env python3
"""numpy references of a tracked face's overlap polygon and of the window offset, for tests.

  polygon_check.py <cases>

Each line of the cases file is one case, checked within 1e-4 (absolute, in pixels):
  polygon x y scale roll yaw  then 8 numbers: the four corners the library gave
      the corners of a 24 x 32 window scaled by scale, centred on (x, y) and turned by -roll degrees (x to
      the right, y downwards): top-left, top-right, bottom-right, bottom-left of the upright window
  offset dx dy  then 8 numbers: an outline, then 8 numbers: the library's moved outline
      every point moved by dx times the mean of sides 0-1 and 3-2 along the unit vector from corner 0 to 1,
      and by dy times the mean of sides 0-3 and 1-2 along the unit vector from corner 0 to 3
Prints one line per failing case and exits 1 when any fails. Run with Debian's /usr/bin/python3.
"""
import sys

import numpy as np


def rectangle(x, y, scale, roll):
    half = np.array([[-12.0, -16.0], [12.0, -16.0], [12.0, 16.0], [-12.0, 16.0]]) * scale
    theta = np.radians(-roll)
    turn = np.array([[np.cos(theta), -np.sin(theta)], [np.sin(theta), np.cos(theta)]])
    return half @ turn.T + np.array([x, y])


def moved(outline, dx, dy):
    p = outline
    side_x = 0.5 * (np.linalg.norm(p[1] - p[0]) + np.linalg.norm(p[2] - p[3]))
    side_y = 0.5 * (np.linalg.norm(p[3] - p[0]) + np.linalg.norm(p[2] - p[1]))
    ex = (p[1] - p[0]) / np.linalg.norm(p[1] - p[0])
    ey = (p[3] - p[0]) / np.linalg.norm(p[3] - p[0])
    return p + dx * side_x * ex + dy * side_y * ey


def main(path):
    failures = 0
    with open(path) as f:
        for n, line in enumerate(f, 1):
            words = line.split()
            if not words:
                continue
            values = [float(w) for w in words[1:]]
            if words[0] == "polygon":
                x, y, scale, roll, _yaw = values[:5]
                got = np.array(values[5:13]).reshape(4, 2)
                expected = rectangle(x, y, scale, roll)
            elif words[0] == "offset":
                dx, dy = values[:2]
                outline = np.array(values[2:10]).reshape(4, 2)
                got = np.array(values[10:18]).reshape(4, 2)
                expected = moved(outline, dx, dy)
            else:
                print("line %d: unknown case %r" % (n, words[0]))
                failures += 1
                continue
            error = np.max(np.abs(got - expected))
            if not error <= 1e-4:
                print("line %d: %s: got %s, expected %s (error %g)" % (n, words[0], got.tolist(), expected.tolist(),
                                                                     error))
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
