"""Grey PGM versions of three natural images from python3-skimage's data (camera, astronaut, coffee) at
640 x 480 and 1280 x 960, for the face search benchmark.

Usage: bench_images.py OUT_DIR. Writes OUT_DIR/<name>_<width>x<height>.pgm.
"""

import os
import sys

import numpy as np
from PIL import Image
from skimage import color, data

SIZES = ((640, 480), (1280, 960))


def grey(name):
    a = getattr(data, name)()
    if a.ndim == 3:
        a = (color.rgb2gray(a) * 255.0 + 0.5).astype(np.uint8)
    return Image.fromarray(a.astype(np.uint8), mode="L")


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name in ("camera", "astronaut", "coffee"):
        image = grey(name)
        for w, h in SIZES:
            image.resize((w, h), Image.BILINEAR).save(os.path.join(out, "%s_%dx%d.pgm" % (name, w, h)))


if __name__ == "__main__":
    main()
