#!/usr/bin/python3
"""Reference of the rotated face-box crop, written from its description: an upright picture of a turned
box, each output pixel the average (rounded down) of four nearest-neighbour samples at P, P + v/2, P + q
and P + q + v/2, q being half a pixel along u; outside samples and row padding are 128.

Arithmetic is IEEE single precision throughout (numpy float32 scalars); cos and sin are the C library's
single-precision functions, called through ctypes.

usage: rotated_crop_reference.py SOURCE
  SOURCE: "<width> <height> <bytes_per_line> <color_space>\n" then height x bytes_per_line bytes.
  stdin: one box a line, "<cx> <cy> <w> <h> <angle>", each the hex bits of a single-precision float.
  stdout: one line a box: "<width> <height> <bytes_per_line> <hex of the rows>", or "error".
"""
import ctypes
import sys

import numpy as np

f32 = np.float32
libm = ctypes.CDLL("libm.so.6")
for name in ("cosf", "sinf"):
    getattr(libm, name).argtypes = [ctypes.c_float]
    getattr(libm, name).restype = ctypes.c_float

BYTES = {0: 1, 1: 3, 2: 3, 3: 4, 4: 3}


def from_bits(text):
    return np.frombuffer(int(text, 16).to_bytes(4, "little"), dtype=np.float32)[0]


def crop(src, sw, sh, sbpl, cs, cx, cy, w, h, angle):
    W = int(float(w) + 0.5)
    H = int(float(h) + 0.5)
    if W < 1 or H < 1 or cs not in BYTES:
        return None
    B = BYTES[cs]
    L = (B * W + 3) // 4 * 4
    out = bytearray([128]) * (L * H)
    theta = f32(float(angle) * 0.017453292519943295)
    c = f32(libm.cosf(theta))
    s = f32(libm.sinf(theta))
    qx, qy = c * f32(0.5), -s * f32(0.5)
    half_w, half_h = f32(W) * f32(0.5), f32(H) * f32(0.5)
    rx = cx - half_w * c - half_h * s
    ry = cy + half_w * s - half_h * c

    def sample(x, y, total):
        col, row = int(x), int(y)  # truncation towards zero
        if 0 <= col < sw and 0 <= row < sh:
            at = row * sbpl + col * B
            for k in range(B):
                total[k] += src[at + k]
        else:
            for k in range(B):
                total[k] += 128

    for j in range(H):
        px, py = rx, ry
        for i in range(W):
            total = [0] * B
            sample(px, py, total)
            sample(px - qy, py + qx, total)
            px, py = px + qx, py + qy
            sample(px, py, total)
            sample(px - qy, py + qx, total)
            px, py = px + qx, py + qy
            for k in range(B):
                out[j * L + i * B + k] = total[k] >> 2
        rx, ry = rx + s, ry + c
    return W, H, L, bytes(out)


def main():
    with open(sys.argv[1], "rb") as f:
        head = f.readline().split()
        sw, sh, sbpl, cs = (int(v) for v in head)
        src = f.read()
    for line in sys.stdin.read().splitlines():
        if not line.strip():
            continue
        cx, cy, w, h, a = (from_bits(v) for v in line.split())
        result = crop(src, sw, sh, sbpl, cs, cx, cy, w, h, a)
        if result is None:
            print("error")
        else:
            W, H, L, data = result
            print(W, H, L, data.hex())


if __name__ == "__main__":
    main()
