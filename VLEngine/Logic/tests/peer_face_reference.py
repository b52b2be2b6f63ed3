#!/usr/bin/env python3
"""Face boxes of a peer's face records on this library's photos, computed apart from the engine.

Reads a JSON list of cases from standard input, each {"size": [w, h] (the unedited photo), "edits": the
photo's edit list, "tl", "tr", "bl", "br": the box corners on the edited photo}, and prints one line per
case: bbox_x bbox_y bbox_w bbox_h bbox_rotate (the rotation with three decimals).

The corners' centre is carried back to the unedited photo through the edits (rotate, rcrop, mirror),
single precision where the stored coordinates have it; the box size stays that of the edited photo; the
rotation is the mean of the four edge angles, each taken within half a turn of the top edge's, less the
turns of the edits.
"""
import json
import math
import struct
import sys


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def kind(entry):
    for k in ("rotate", "rcrop", "mirror"):
        if k in entry:
            return k
    return None


def rotation(v):
    r = int(v) % 360 if isinstance(v, (int, float)) else 0
    return r if r in (0, 90, 180, 270) else 0


def crop(v):
    if not isinstance(v, list) or len(v) < 4:
        return None
    angle = float(v[4]) if len(v) > 4 else 0.0
    return int(v[0]), int(v[1]), int(v[2]), int(v[3]), angle


def to_processed(point, size, edits, stop):
    x, y = point
    w, h = size
    for i in range(stop):
        e = edits[i]
        k = kind(e)
        if k == "rotate":
            r = rotation(e["rotate"])
            if r == 90:
                x, y = h - 1 - y, x
                w, h = h, w
            elif r == 180:
                x, y = w - 1 - x, h - 1 - y
            elif r == 270:
                x, y = y, w - 1 - x
                w, h = h, w
        elif k == "rcrop":
            c = crop(e["rcrop"])
            if c is None:
                continue
            cx, cy = to_processed((c[0], c[1]), size, edits, i)
            dx, dy = x - cx, y - cy
            w, h = c[2], c[3]
            t = f32(c[4] * 0.017453292519943295)
            k_, s = f32(math.cos(t)), f32(math.sin(t))
            rx = f32(f32(k_ * dx) - f32(s * dy))
            ry = f32(f32(s * dx) + f32(k_ * dy))
            x = round(rx + w * 0.5)
            y = round(ry + h * 0.5)
        elif k == "mirror" and e["mirror"]:
            x = w - 1 - x
    return x, y


def to_original(p, s, edits, i, size):
    if i == len(edits):
        return p
    e = edits[i]
    k = kind(e)
    if k == "rotate":
        r = rotation(e["rotate"])
        if r == 90:
            q = to_original(p, (s[1], s[0]), edits, i + 1, size)
            return f32(q[1]), f32(s[1] - 1 - q[0])
        if r == 180:
            q = to_original(p, s, edits, i + 1, size)
            return f32(s[0] - 1 - q[0]), f32(s[1] - 1 - q[1])
        if r == 270:
            q = to_original(p, (s[1], s[0]), edits, i + 1, size)
            return f32(s[0] - 1 - q[1]), f32(q[0])
        return to_original(p, s, edits, i + 1, size)
    if k == "rcrop":
        c = crop(e["rcrop"])
        if c is None:
            return to_original(p, s, edits, i + 1, size)
        cx, cy = to_processed((c[0], c[1]), size, edits, i)
        q = to_original(p, (c[2], c[3]), edits, i + 1, size)
        dx = f32(q[0] - c[2] * 0.5)
        dy = f32(q[1] - c[3] * 0.5)
        t = f32(c[4] * -0.017453292519943295)
        k_, sn = f32(math.cos(t)), f32(math.sin(t))
        return (f32(f32(f32(dx * k_) - f32(dy * sn)) + cx), f32(f32(f32(dx * sn) + f32(dy * k_)) + cy))
    if k == "mirror" and e["mirror"]:
        q = to_original(p, s, edits, i + 1, size)
        return f32(s[0] - q[0] - 1), q[1]
    return to_original(p, s, edits, i + 1, size)


def angle(dx, dy, offset):
    a = math.degrees(math.atan2(dy, dx)) - offset
    while a < -180:
        a += 360
    while a > 180:
        a -= 360
    return a


def near(a, ref):
    while a - ref > 180:
        a -= 360
    while a - ref < -180:
        a += 360
    return a


def total_rotation(edits):
    total = 0.0
    for e in edits:
        k = kind(e)
        if k == "rotate":
            total += rotation(e["rotate"])
        elif k == "rcrop" and isinstance(e["rcrop"], list) and len(e["rcrop"]) >= 5:
            total += float(e["rcrop"][4])
    return total


def box(case):
    tl, tr, bl, br = (tuple(map(float, case[k])) for k in ("tl", "tr", "bl", "br"))
    edits = case["edits"]
    size = tuple(case["size"])
    cx = (tl[0] + tr[0] + bl[0] + br[0]) * 0.25
    cy = (tl[1] + tr[1] + bl[1] + br[1]) * 0.25
    ox, oy = to_original((f32(cx), f32(cy)), size, edits, 0, size)
    T = (tr[0] - tl[0], tr[1] - tl[1])
    B = (br[0] - bl[0], br[1] - bl[1])
    L = (bl[0] - tl[0], bl[1] - tl[1])
    R = (br[0] - tr[0], br[1] - tr[1])
    w = int((math.hypot(*T) + math.hypot(*B)) * 0.5)
    h = int((math.hypot(*L) + math.hypot(*R)) * 0.5)
    aT = angle(T[0], T[1], 0)
    aB = near(angle(B[0], B[1], 0), aT)
    aL = near(angle(L[0], L[1], 90), aT)
    aR = near(angle(R[0], R[1], 90), aT)
    rotate = (aT + aB + aL + aR) * 0.25 - total_rotation(edits)
    return round(ox), round(oy), w, h, rotate


for c in json.load(sys.stdin):
    x, y, w, h, r = box(c)
    print(f"{x} {y} {w} {h} {r:.3f}")
