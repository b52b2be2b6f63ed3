#!/usr/bin/python3
"""Independent numpy reference for the face library's lighting correction and its linear solvers.

Usage: lighting_reference.py SEED OUT.txt

Writes random cases, one per line, each with its inputs and the values numpy computes for them in
float64 from the documented formulas (the solvers through numpy.linalg). Patches hold integer grey
values 0..255 at an origin (OX, OY); rectangles are {x, y, width, height}.

  g1 OX OY W H V... X Y E0 E1                    contrast gains of rows Y+10..Y+26, columns X+5..X+11
                                                 and X+12..X+18 (relative to the origin of the patch)
  g2 OX OY W H V... X Y BX BY BW BH E0 E1        255 / max(64, B)
  g3 OX OY W H V... X Y AX AY AW AH BX BY BW BH E0 E1   left / right of A's midpoint
  g4 (as g3)                                     top / bottom of A's midpoint
  g8 OX OY W H V... RX RY RW RH E0 E1            least-squares gains of the halves (numpy.linalg.lstsq)
  cs OX OY W H V... RX RY RW RH E                0.0172 / sqrt(|variance| + 5e-7)
  lstsq M C A... B... X...                       numpy.linalg.lstsq (A row by row)
  solve N A... B... X...                         numpy.linalg.solve
"""

import sys

import numpy as np


def patch_text(ox, oy, p):
    h, w = p.shape
    return f"{ox} {oy} {w} {h} " + " ".join(str(int(v)) for v in p.ravel())


def floats(values):
    return " ".join(repr(float(v)) for v in np.asarray(values, dtype=np.float64).ravel())


def contrast_gain(block):
    m = block.mean()
    q = (block * block).mean()
    s = np.sqrt(0.5 - m * m + q)
    return 3.0 if s < 12.0 else 36.0 / s


def midpoint(start, length):
    return int((2 * start + length - 1) / 2)


def brightness(values):
    return 255.0 / max(64.0, values.max()) if values.size else 255.0 / 64.0


def main():
    seed, out_path = int(sys.argv[1]), sys.argv[2]
    rng = np.random.default_rng(seed)
    lines = []

    def random_patch(w, h):
        return rng.integers(0, 256, size=(h, w)).astype(np.float64)

    for _ in range(20):
        ox, oy = int(rng.integers(-5, 6)), int(rng.integers(-5, 6))
        p = random_patch(26, 32)
        # Dark patches keep the spread below 12 now and then.
        if rng.random() < 0.3:
            p = np.floor(p / 24.0)
        x, y = int(rng.integers(0, 7)), int(rng.integers(0, 4))
        left = p[y + 10:y + 27, x + 5:x + 12]
        right = p[y + 10:y + 27, x + 12:x + 19]
        lines.append(f"g1 {patch_text(ox, oy, p)} {x + ox} {y + oy} "
                     f"{floats([contrast_gain(left), contrast_gain(right)])}")

    for kind in ("g2", "g3", "g4"):
        for _ in range(20):
            ox, oy = int(rng.integers(-5, 6)), int(rng.integers(-5, 6))
            p = random_patch(30, 30)
            # Some patches stay at or below 64 so that the floor of the maxima matters.
            if rng.random() < 0.3:
                p = np.floor(p / 4.0)
            x, y = int(rng.integers(0, 4)), int(rng.integers(0, 4))
            ax, ay = int(rng.integers(0, 3)), int(rng.integers(0, 3))
            aw, ah = int(rng.integers(12, 25)), int(rng.integers(12, 25))
            bx, by = int(rng.integers(0, 10)), int(rng.integers(0, 10))
            bw, bh = int(rng.integers(1, 27 - bx)), int(rng.integers(1, 27 - by))
            b = p[y + by:y + by + bh, x + bx:x + bx + bw]
            cols = np.arange(bx, bx + bw)
            rows = np.arange(by, by + bh)
            if kind == "g2":
                e = [brightness(b)] * 2
                lines.append(f"g2 {patch_text(ox, oy, p)} {x + ox} {y + oy} {bx} {by} {bw} {bh} {floats(e)}")
                continue
            if kind == "g3":
                first = cols <= midpoint(ax, aw)
                e = [brightness(b[:, first]), brightness(b[:, ~first])]
            else:
                first = rows <= midpoint(ay, ah)
                e = [brightness(b[first, :]), brightness(b[~first, :])]
            lines.append(f"{kind} {patch_text(ox, oy, p)} {x + ox} {y + oy} {ax} {ay} {aw} {ah} "
                         f"{bx} {by} {bw} {bh} {floats(e)}")

    for _ in range(20):
        ox, oy = int(rng.integers(-5, 6)), int(rng.integers(-5, 6))
        p = random_patch(20, 16)
        rw, rh = int(rng.integers(2, 19)), int(rng.integers(1, 15))
        rx, ry = int(rng.integers(0, 20 - rw)) + ox, int(rng.integers(0, 16 - rh)) + oy
        r = p[ry - oy:ry - oy + rh, rx - ox:rx - ox + rw]
        half = rw // 2
        d, m = [], []
        for part in (r[:, :half], r[:, half:]):
            mean = part.mean()
            d.append(np.abs(part - mean).mean())
            m.append(mean)
        a = np.array([[d[0], 0], [m[0], 0], [0, d[1]], [0, m[1]]])
        g = np.linalg.lstsq(a, np.array([15.0, 130.0, 15.0, 130.0]), rcond=None)[0]
        closed = [(15 * d[i] + 130 * m[i]) / (d[i] ** 2 + m[i] ** 2) for i in range(2)]
        assert np.allclose(g, closed, rtol=1e-12), (g, closed)
        lines.append(f"g8 {patch_text(ox, oy, p)} {rx} {ry} {rw} {rh} {floats(g)}")

    for _ in range(20):
        ox, oy = int(rng.integers(-5, 6)), int(rng.integers(-5, 6))
        p = random_patch(16, 16)
        if rng.random() < 0.3:
            p = np.floor(p / 32.0)
        rw, rh = int(rng.integers(1, 13)), int(rng.integers(1, 13))
        rx, ry = int(rng.integers(0, 16 - rw)) + ox, int(rng.integers(0, 16 - rh)) + oy
        r = p[ry - oy:ry - oy + rh, rx - ox:rx - ox + rw]
        v = abs((r * r).mean() - r.mean() ** 2)
        lines.append(f"cs {patch_text(ox, oy, p)} {rx} {ry} {rw} {rh} {floats([0.0172 / np.sqrt(v + 5e-7)])}")

    for _ in range(30):
        c = int(rng.integers(1, 7))
        m = int(rng.integers(c, 9))
        while True:
            a = rng.normal(size=(m, c)).astype(np.float32)
            if np.linalg.cond(a.astype(np.float64)) < 10:
                break
        b = rng.normal(scale=10.0, size=m).astype(np.float32)
        x = np.linalg.lstsq(a.astype(np.float64), b.astype(np.float64), rcond=None)[0]
        lines.append(f"lstsq {m} {c} {floats(a)} {floats(b)} {floats(x)}")

    for _ in range(30):
        n = int(rng.integers(1, 7))
        while True:
            a = rng.normal(size=(n, n)).astype(np.float32)
            if np.linalg.cond(a.astype(np.float64)) < 20:
                break
        b = rng.normal(scale=10.0, size=n).astype(np.float32)
        x = np.linalg.solve(a.astype(np.float64), b.astype(np.float64))
        lines.append(f"solve {n} {floats(a)} {floats(b)} {floats(x)}")

    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
