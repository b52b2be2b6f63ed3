"""The face boundary polygon of a detection, written from the rules alone, in double precision.

Usage: boundary.py CASES. Each line: "x y scale yaw roll style extent" (style 0 or 1). Prints one line per
case: the polygon's points as "px py" pairs separated by blanks.
"""

import math
import sys


def shift_fraction(yaw, roll):
    if abs(yaw) > 60 and abs(roll) > 0:
        return (yaw / -90.0) * 0.3
    if (yaw > 50 and roll < 0) or (yaw < -50 and roll > 0):
        t = min(abs(yaw) - 50 + abs(roll), 19)
        u = max(t - 10, 0)
        return (yaw / -90.0) * (0.6 - u / 30.0)
    return (yaw / -90.0) * 0.6


def dist(a, b):
    return math.hypot(a[0] - b[0], a[1] - b[1])


def boundary(x, y, s, yaw, roll, style, extent):
    hw, hh = 32 * s * 0.5, 40 * s * 0.5
    th = -roll * math.pi / 180
    c, sn = math.cos(th), math.sin(th)
    p = [(x + c * a - sn * b, y + sn * a + c * b) for a, b in ((-hw, -hh), (hw, -hh), (hw, hh), (-hw, hh))]
    k = shift_fraction(yaw, roll)
    if not style:
        A, B, C = 0.05, 0.95, 1.0
    elif abs(yaw) > 18:
        A, B, C = 0.15, 0.7, 0.95
    else:
        A, B, C = 0.15, 0.8, 0.8
    cx = sum(q[0] for q in p) / 4
    cy = sum(q[1] for q in p) / 4
    p = [(cx + B * (q[0] - cx), cy + B * (q[1] - cy)) for q in p]
    ll, lr = dist(p[0], p[3]), dist(p[2], p[1])
    ext = (C - 1) * ((ll + lr) * 0.5) * 0.5
    u = ((p[0][0] - p[3][0]) / ll, (p[0][1] - p[3][1]) / ll)
    p0, p1, p2, p3 = p
    p = [(p3[0] + (ll + ext) * u[0], p3[1] + (ll + ext) * u[1]),
         (p2[0] + (lr + ext) * u[0], p2[1] + (lr + ext) * u[1]),
         (p1[0] - (lr + ext) * u[0], p1[1] - (lr + ext) * u[1]),
         (p0[0] - (ll + ext) * u[0], p0[1] - (ll + ext) * u[1])]
    t = k * 0.5 * (dist(p[1], p[0]) + dist(p[3], p[2]))
    uu = 0.5 * A * (dist(p[3], p[0]) + dist(p[2], p[1]))
    beta = math.atan2(p[0][1] - p[3][1], p[0][0] - p[3][0]) - math.pi / 2
    dx = math.cos(beta) * t - math.sin(beta) * uu
    dy = math.sin(beta) * t + math.cos(beta) * uu
    p = [(q[0] - dx, q[1] - dy) for q in p]
    v = 0 if extent < 0 else 1 if extent > 2 else extent * 0.5
    if v < 0.001 or abs(yaw) < 5:
        return p
    p0, p1, p2, p3 = p
    W = dist(p1, p0)
    c = ((p1[0] + p3[0]) / 2, (p1[1] + p3[1]) / 2)
    phi = math.atan2(p1[1] - p0[1], p1[0] - p0[0])

    def along(a):
        return (c[0] + a * math.cos(phi), c[1] + a * math.sin(phi))

    def mix(wa, a, wb, b):
        return (wa * a[0] + wb * b[0], wa * a[1] + wb * b[1])

    ay = abs(yaw)
    s2 = 0 if ay <= 5 else 1 if ay >= 75 else math.sqrt((ay - 5) / 70)
    if yaw < 0:
        return [mix(1 - s2, p0, s2, mix(1 - v, p0, v, p1)), p1, p2, mix(1 - s2, p3, s2, mix(1 - v, p3, v, p2)),
                mix(1 - s2, along(-W / 2), s2, along(-(0.5 + v) * W))]
    return [p0, mix(1 - s2, p1, s2, mix(v, p0, 1 - v, p1)), mix(1 - s2, along(W / 2), s2, along((0.5 + v) * W)),
            mix(1 - s2, p2, s2, mix(v, p3, 1 - v, p2)), p3]


def main():
    out = []
    for line in open(sys.argv[1]):
        if not line.strip():
            continue
        x, y, s, yaw, roll, style, extent = line.split()
        points = boundary(float(x), float(y), float(s), float(yaw), float(roll), int(style), float(extent))
        out.append(" ".join("%.9g %.9g" % q for q in points))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
