#!/usr/bin/env python3
"""Checks the border penalty of a visual instance's quality with OpenCV: a face outline enlarged by 1.682
about the mean of its corners is penalised exactly when less than 99 % of its area lies inside the frame
rectangle (0, 0)-(width - 1, height - 1), the share measured with cv2.intersectConvexConvex.

  visibility_check.py <cases>

cases:
  frame <width> <height>
  face <x0> <y0> <x1> <y1> <x2> <y2> <x3> <y3> <penalised 0/1>   (the outline's four corners)
Outlines whose share lies within 1e-4 of 0.99 are not judged. Prints the disagreements, and fails too when
the judged faces are not both penalised and kept. Run with Debian's /usr/bin/python3.
"""
import sys

import cv2
import numpy as np


def main(path):
    failures = judged = penalised_count = 0
    frame = None
    with open(path) as f:
        for n, line in enumerate(f, 1):
            w = line.split()
            if not w:
                continue
            if w[0] == "frame":
                width, height = float(w[1]), float(w[2])
                frame = np.array([[0, 0], [width - 1, 0], [width - 1, height - 1], [0, height - 1]], np.float32)
                continue
            points = np.array([float(v) for v in w[1:9]], np.float64).reshape(4, 2)
            penalised = w[9] == "1"
            centre = points.mean(axis=0)
            enlarged = (centre + 1.682 * (points - centre)).astype(np.float32)
            outline_area = abs(cv2.contourArea(enlarged))
            visible, _ = cv2.intersectConvexConvex(frame, enlarged)
            share = visible / outline_area
            if abs(share - 0.99) < 1e-4:
                continue
            judged += 1
            penalised_count += penalised
            if penalised != (share < 0.99):
                failures += 1
                print("line %d: share %.5f, penalised %s" % (n, share, penalised))
    if judged == 0 or penalised_count in (0, judged):
        print("judged %d faces, %d penalised: both outcomes expected" % (judged, penalised_count))
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
