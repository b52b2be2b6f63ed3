"""The generator's reference chain against the face library's own transforms.

    library_chain.py inputs DIR    writes the images to transform: every scene and three seeded random
                                   64 x 80 images, as float64 .npy files named in DIR/names.txt
    library_chain.py compare DIR   reads what the library made of them (DIR/<image>/<band>.npy with the
                                   band's first column and row in DIR/<image>/origins.txt) and compares
                                   level 0, both wavelet levels and both normalisation kinds with the
                                   reference chain, within 1e-4 of each band's largest magnitude

The library's side is a test of the face library's image transforms; a disagreement is a fault in one of
the two chains, never a reason to widen the bound.
"""

import os
import sys

import numpy as np

import support  # noqa: F401
import reftransform as rt
import scenes

RELATIVE_BOUND = 1e-4
RANDOM_SEEDS = (1, 2, 3)


def write_npy(path, a):
    np.save(path, np.ascontiguousarray(a, np.float64))


def inputs(out):
    os.makedirs(out, exist_ok=True)
    names = []
    for name in scenes.names():
        img, _ = scenes.render(name)
        write_npy(os.path.join(out, name + ".npy"), img)
        names.append(name)
    for seed in RANDOM_SEEDS:
        rng = np.random.default_rng(seed)
        # Smooth areas and sharp edges both: thresholds of both normalisations are crossed somewhere.
        img = rng.integers(0, 256, (80, 64)).astype(np.float64)
        img[20:60, 10:50] = np.round(img[20:60, 10:50] * 0.05) + 100
        name = "random%d" % seed
        write_npy(os.path.join(out, name + ".npy"), img)
        names.append(name)
    with open(os.path.join(out, "names.txt"), "w") as f:
        f.write("\n".join(names) + "\n")


def reference_bands(image):
    level0 = rt.level0(image)
    levels = rt.wavelet_transform(level0)
    bands = {"level0": level0}
    for n, level in enumerate(levels, 1):
        for b, g in level.items():
            bands["L%d_%s" % (n, b)] = g
    for kind in (1, 2):
        for n, level in enumerate(rt.normalized_transform(levels, kind), 1):
            for b, g in level.items():
                bands["N%d_L%d_%s" % (kind, n, b)] = g
    return bands


def compare(out):
    failures = []
    compared = 0
    with open(os.path.join(out, "names.txt")) as f:
        names = f.read().split()
    for name in names:
        image = np.load(os.path.join(out, name + ".npy")).astype(np.float32)
        want = reference_bands(image)
        folder = os.path.join(out, name)
        origins = {}
        with open(os.path.join(folder, "origins.txt")) as f:
            for line in f:
                band, x0, y0 = line.split()
                origins[band] = (int(x0), int(y0))
        missing = sorted(set(want) ^ set(origins))
        if missing:
            failures.append("%s: bands on one side only: %s" % (name, ", ".join(missing)))
        for band in sorted(set(want) & set(origins)):
            w = want[band]
            got = np.load(os.path.join(folder, band + ".npy"))
            what = "%s %s" % (name, band)
            if origins[band] != (w.x0, w.y0) or got.shape != w.a.shape:
                failures.append("%s: library grid at %s of %s, reference at %s of %s" %
                                (what, origins[band], got.shape, (w.x0, w.y0), w.a.shape))
                continue
            if got.size == 0:
                continue
            scale = max(1e-12, float(np.abs(w.a).max()))
            diff = np.abs(got - w.a.astype(np.float64)) / scale
            worst = float(diff.max())
            compared += 1
            if worst > RELATIVE_BOUND:
                r, c = np.unravel_index(int(diff.argmax()), diff.shape)
                failures.append("%s: at (%d, %d) the library has %r, the reference %r (%.3g of the "
                                "largest magnitude)" % (what, c + w.x0, r + w.y0, float(got[r, c]),
                                                        float(w.a[r, c]), worst))
    for line in failures:
        print(line)
    print("%d bands compared, %d disagree" % (compared, len(failures)))
    return 0 if not failures and compared > 0 else 1


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("inputs", "compare"):
        print(__doc__)
        sys.exit(2)
    if sys.argv[1] == "inputs":
        inputs(sys.argv[2])
        sys.exit(0)
    sys.exit(compare(sys.argv[2]))
