#!/usr/bin/env python3
"""Reference face geometry, written from the rules of the mapping between an unedited photo and the photo
with its edit list applied (rotations, rotated crops, mirrors), and from the face tag rules on top of
it: mapping with and without clamping, the corner-form box and the box angle.

Reads a JSON list of cases on stdin, each {"op": ..., "size": [W, H], "edits": [...], "args": [...]}:
  "unclamped" [x, y]             -> [x, y] on the original
  "clamped"   [x, y]             -> [x, y] on the original, kept inside it
  "corner"    [l, t, w, h]       -> [cx, cy, w, h, rotate] as stored
  "angle"     [degrees]          -> the stored angle of a centre-form box
Prints the JSON list of results. Single precision is numpy's float32.
"""
import json
import math
import sys

import numpy as np

f32 = np.float32


def kind(entry):
    for k in ("rotate", "rcrop", "mirror"):
        if k in entry:
            return k
    return None


def normalized(r):
    r = int(r) % 360
    return r if r in (0, 90, 180, 270) else 0


def nearest(v):
    return int(np.rint(v))


def to_processed(point, stop, size, edits):
    x, y = point
    w, h = size
    for entry in edits[:stop]:
        k = kind(entry)
        if k == "rotate":
            r = normalized(entry["rotate"])
            if r == 90:
                x, y, w, h = h - 1 - y, x, h, w
            elif r == 180:
                x, y = w - 1 - x, h - 1 - y
            elif r == 270:
                x, y, w, h = y, w - 1 - x, h, w
        elif k == "rcrop" and len(entry["rcrop"]) >= 4:
            e = entry["rcrop"]
            c = to_processed((e[0], e[1]), edits.index(entry), size, edits)
            dx, dy = x - c[0], y - c[1]
            w, h = e[2], e[3]
            angle = float(e[4]) if len(e) > 4 else 0.0
            t = f32(angle * 0.017453292519943295)
            kk, ss = np.cos(t), np.sin(t)
            x = nearest(float(f32(kk * f32(dx)) - f32(ss * f32(dy))) + w * 0.5)
            y = nearest(float(f32(ss * f32(dx)) + f32(kk * f32(dy))) + h * 0.5)
        elif k == "mirror" and entry["mirror"] is True:
            x = w - 1 - x
    return x, y


def on_original(p, s, i, size, edits):
    if i == len(edits):
        return p
    entry = edits[i]
    k = kind(entry)
    sw, sh = s
    if k == "rotate":
        r = normalized(entry["rotate"])
        if r == 90:
            q = on_original(p, (sh, sw), i + 1, size, edits)
            return (q[1], f32(sh - 1) - q[0])
        if r == 180:
            q = on_original(p, s, i + 1, size, edits)
            return (f32(sw - 1) - q[0], f32(sh - 1) - q[1])
        if r == 270:
            q = on_original(p, (sh, sw), i + 1, size, edits)
            return (f32(sw - 1) - q[1], q[0])
        return on_original(p, s, i + 1, size, edits)
    if k == "rcrop" and len(entry["rcrop"]) >= 4:
        e = entry["rcrop"]
        c = to_processed((e[0], e[1]), i, size, edits)
        q = on_original(p, (e[2], e[3]), i + 1, size, edits)
        dx = f32(float(q[0]) - e[2] * 0.5)
        dy = f32(float(q[1]) - e[3] * 0.5)
        angle = float(e[4]) if len(e) > 4 else 0.0
        t = f32(angle * -0.017453292519943295)
        kk, ss = np.cos(t), np.sin(t)
        return (f32(dx * kk - dy * ss + f32(c[0])), f32(dx * ss + dy * kk + f32(c[1])))
    if k == "mirror" and entry["mirror"] is True:
        q = on_original(p, s, i + 1, size, edits)
        return (f32(sw) - q[0] - f32(1), q[1])
    return on_original(p, s, i + 1, size, edits)


def to_original(point, size, edits):
    q = on_original((f32(point[0]), f32(point[1])), tuple(size), 0, size, edits)
    return [nearest(q[0]), nearest(q[1])]


def processed_size(size, edits):
    w, h = size
    for entry in edits:
        k = kind(entry)
        if k == "rotate" and normalized(entry["rotate"]) in (90, 270):
            w, h = h, w
        elif k == "rcrop" and len(entry["rcrop"]) >= 4:
            w, h = entry["rcrop"][2], entry["rcrop"][3]
    return w, h


def total_rotation(edits):
    total = f32(0)
    for entry in edits:
        k = kind(entry)
        if k == "rotate":
            total = f32(total + f32(normalized(entry["rotate"])))
        elif k == "rcrop" and len(entry["rcrop"]) >= 5:
            total = f32(float(total) + float(entry["rcrop"][4]))
    return total


def clamped(point, size, edits):
    x, y = to_original(point, size, edits)
    x, y = max(x, 0), max(y, 0)
    if x >= size[0]:
        x = size[0] - 1
    if y >= size[1]:
        y = size[1] - 1
    return [x, y]


def corner(box, size, edits):
    left, top, width, height = box
    w, h = processed_size(size, edits)
    left, top = max(left, 0), max(top, 0)
    if left >= w:
        left = w - 1
    if top >= h:
        top = h - 1
    width = min(w - left, width)
    height = min(h - top, height)
    cx, cy = clamped((left + width // 2, top + height // 2), size, edits)
    return [cx, cy, width, height, float(-total_rotation(edits))]


def angle(degrees, edits):
    a = f32(f32(degrees) - total_rotation(edits))
    while a < -180:
        a = f32(a + f32(360))
    while a > 360:
        a = f32(a - f32(360))
    return float(a)


def main():
    out = []
    for case in json.load(sys.stdin):
        size, edits, args = case["size"], case["edits"], case["args"]
        op = case["op"]
        if op == "unclamped":
            out.append(to_original(args, size, edits))
        elif op == "clamped":
            out.append(clamped(args, size, edits))
        elif op == "corner":
            out.append(corner(args, size, edits))
        elif op == "angle":
            out.append(angle(args[0], edits))
        else:
            raise SystemExit("unknown op " + op)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
