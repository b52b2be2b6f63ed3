#!/usr/bin/env python3
"""Checks pose quaternions against scipy's rotations.

Input file: one pose a line, "yaw pitch roll s x y z yaw' pitch' roll'": the angles in degrees, our
quaternion, and the angles our quaternion converts back to. The quaternion must equal
Rotation.from_euler("XYZ", [roll, pitch, yaw], degrees=True) (scalar part made non-negative) within 1e-5,
and the angles must come back within 1e-2 degrees. Run with Debian's /usr/bin/python3.
"""
import sys

import numpy as np
from scipy.spatial.transform import Rotation

rows = np.loadtxt(sys.argv[1], ndmin=2)
yaw, pitch, roll = rows[:, 0], rows[:, 1], rows[:, 2]
ours = rows[:, 3:7]
back = rows[:, 7:10]
xyzw = Rotation.from_euler("XYZ", np.column_stack([roll, pitch, yaw]), degrees=True).as_quat()
want = np.column_stack([xyzw[:, 3], xyzw[:, 0], xyzw[:, 1], xyzw[:, 2]])
want[want[:, 0] < 0] *= -1
q_err = np.abs(ours - want).max()
a_err = np.abs(back - rows[:, 0:3]).max()
print("%d poses: quaternion error %.3g, angle error %.3g degrees" % (len(rows), q_err, a_err))
sys.exit(0 if q_err <= 1e-5 and a_err <= 1e-2 else 1)
