"""Scene images for the detection tests, rendered from the text definitions in scenes/.

A definition is a list of lines: "size W H", "fill V", "rect X Y W H V" (a filled rectangle),
"checker X Y W H SIDE V1 V2" (a checkerboard of SIDE-pixel squares starting with V1), or, for a
derived scene, "from NAME" followed by "shift DX DY" (content moves right and down, the uncovered
part takes the base scene's fill) and "scale N" (each pixel becomes an N x N block). "#" starts a
comment.
"""

import os

import numpy as np

SCENE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scenes")


class SceneError(ValueError):
    pass


def names():
    return sorted(f[:-4] for f in os.listdir(SCENE_DIR) if f.endswith(".txt"))


def _lines(name):
    path = os.path.join(SCENE_DIR, name + ".txt")
    if name not in names():
        raise SceneError("no scene named %r" % name)
    with open(path) as f:
        for number, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if words:
                yield number, words


def render(name, _depth=0):
    """(image as uint8 array [row, column], fill value)."""
    if _depth > 8:
        raise SceneError("scene %r derives from itself" % name)
    img = None
    fill = 128
    for number, words in _lines(name):
        op, args = words[0], words[1:]
        try:
            nums = [int(a) for a in args] if op != "from" else []
        except ValueError:
            raise SceneError("%s:%d: numbers expected" % (name, number)) from None
        if op == "size":
            img = np.full((nums[1], nums[0]), fill, np.uint8)
        elif op == "fill":
            fill = nums[0]
            if img is not None:
                img[:] = fill
        elif op == "rect":
            x, y, w, h, v = nums
            img[y:y + h, x:x + w] = v
        elif op == "checker":
            x, y, w, h, side, v1, v2 = nums
            yy, xx = np.mgrid[0:h, 0:w]
            img[y:y + h, x:x + w] = np.where(((xx // side) + (yy // side)) % 2 == 0, v1, v2)
        elif op == "from":
            img, fill = render(args[0], _depth + 1)
            img = img.copy()
        elif op == "shift":
            dx, dy = nums
            out = np.full_like(img, fill)
            h, w = img.shape
            out[max(dy, 0):h + min(dy, 0), max(dx, 0):w + min(dx, 0)] = \
                img[max(-dy, 0):h - max(dy, 0), max(-dx, 0):w - max(dx, 0)]
            img = out
        elif op == "scale":
            img = np.kron(img, np.ones((nums[0], nums[0]), np.uint8))
        else:
            raise SceneError("%s:%d: unknown operation %r" % (name, number, op))
        if img is None:
            raise SceneError("%s:%d: 'size' or 'from' must come first" % (name, number))
    return img, fill


def pgm_bytes(img):
    h, w = img.shape
    return b"P5\n%d %d\n255\n" % (w, h) + img.astype(np.uint8).tobytes()


def write_all(out):
    """Writes every scene as NAME.pgm and NAME.png into out; returns the list of names."""
    from PIL import Image

    os.makedirs(out, exist_ok=True)
    written = []
    for name in names():
        img, _ = render(name)
        with open(os.path.join(out, name + ".pgm"), "wb") as f:
            f.write(pgm_bytes(img))
        # PNG without a time stamp or other varying chunk, so two runs give the same bytes.
        Image.fromarray(img, mode="L").save(os.path.join(out, name + ".png"), optimize=False)
        written.append(name)
    return written
