"""`facegen photo`: a grey photo on a seeded, mildly noisy background with one face drawing (engine.py)
per --face, and a JSON sidecar FILE.json with each face's box, eyes, nose and identity.

Positions on the command line are those of the upright picture, as a viewer that applies the Exif
orientation shows it. The file stores the picture turned so that its orientation tag brings it upright;
the sidecar gives every point both in the file's pixels ("file") and upright ("upright").
"""

import json
import re

import numpy as np

import engine

_FACE = re.compile(r"^(\d+)@(-?[0-9.]+),(-?[0-9.]+),([0-9.]+)$")
_SIZE = re.compile(r"^(\d+)x(\d+)$")
NOISE = 3.0  # standard deviation of the background noise, in grey levels


class PhotoError(ValueError):
    pass


def parse_face(text):
    m = _FACE.match(text)
    if not m:
        raise PhotoError("--face wants ID@X,Y,SCALE, not %r" % text)
    return int(m.group(1)), float(m.group(2)), float(m.group(3)), float(m.group(4))


def parse_size(text):
    m = _SIZE.match(text)
    if not m or int(m.group(1)) < 1 or int(m.group(2)) < 1:
        raise PhotoError("--size wants WxH, not %r" % text)
    return int(m.group(1)), int(m.group(2))


def render(width, height, faces, seed=0):
    """The upright picture (uint8 rows) with its faces: (identity, x, y, scale) each."""
    rng = np.random.default_rng(seed)
    image = np.full((height, width), engine.BACKGROUND) + rng.normal(0.0, NOISE, (height, width))
    for identity, x, y, scale in faces:
        engine.paint(image, x, y, scale, identity)
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)


# Exif orientation n: the stored picture is the upright one turned by the inverse of what n asks a
# viewer to do. Upright point (x, y) of a W x H upright picture -> stored point, and the stored size.
def _to_file(orientation, w, h):
    return {
        1: (lambda x, y: (x, y), (w, h)),
        3: (lambda x, y: (w - 1 - x, h - 1 - y), (w, h)),
        6: (lambda x, y: (y, w - 1 - x), (h, w)),
        8: (lambda x, y: (h - 1 - y, x), (h, w)),
    }[orientation]


def _stored(upright, orientation):
    # np.rot90 turns counter-clockwise. Orientation 6 asks the viewer to turn clockwise by 90 degrees,
    # so the stored picture is the upright one turned counter-clockwise.
    return {1: upright, 3: np.rot90(upright, 2), 6: np.rot90(upright, 1), 8: np.rot90(upright, 3)}[orientation]


def write(path, width, height, faces, fmt="png", orientation=1, seed=0, quality=95, description=None):
    """Writes the photo and path + ".json"; returns the sidecar. A description (JPEG only) goes into the
    Exif ImageDescription tag: copies of one photo with descriptions of their own differ as files and
    hold the same pixels."""
    from PIL import Image

    if orientation not in (1, 3, 6, 8):
        raise PhotoError("--orientation must be 1, 3, 6 or 8")
    for identity, _, _, scale in faces:
        if not 0 <= identity < len(engine.recognition.PATTERN_CELLS):
            raise PhotoError("identity %d is not one the drawing knows" % identity)
        if scale <= 0:
            raise PhotoError("scale must be positive")
    upright = render(width, height, faces, seed)
    stored = np.ascontiguousarray(_stored(upright, orientation))
    # Three equal channels, as a camera's grey picture would be stored.
    rgb = np.repeat(stored[:, :, None], 3, axis=2)
    picture = Image.fromarray(rgb, mode="RGB")
    if fmt == "jpeg":
        exif = Image.Exif()
        if orientation != 1:
            exif[0x0112] = orientation
        if description is not None:
            exif[0x010E] = description
        picture.save(path, "JPEG", quality=quality, exif=exif.tobytes())
    elif fmt == "png":
        if orientation != 1 or description is not None:
            raise PhotoError("an orientation or a description needs --format jpeg")
        picture.save(path, "PNG", optimize=False)
    else:
        raise PhotoError("--format must be jpeg or png")
    to_file, file_size = _to_file(orientation, width, height)
    listed = []
    for identity, x, y, scale in faces:
        g = engine.geometry(x, y, scale)
        bx, by, bw, bh = g["box"]
        corners = [to_file(bx, by), to_file(bx + bw, by + bh)]
        fx0, fx1 = sorted(c[0] for c in corners)
        fy0, fy1 = sorted(c[1] for c in corners)
        listed.append({
            "identity": identity, "scale": scale,
            "upright": g,
            "file": {"box": [fx0, fy0, fx1 - fx0, fy1 - fy0], "center": list(to_file(*g["center"])),
                     "left_eye": list(to_file(*g["left_eye"])), "right_eye": list(to_file(*g["right_eye"])),
                     "nose": list(to_file(*g["nose"]))},
        })
    sidecar = {"file": {"width": file_size[0], "height": file_size[1]},
               "upright": {"width": width, "height": height},
               "format": fmt, "orientation": orientation, "seed": seed, "faces": listed,
               "points": "pixel centres at whole coordinates; left is the subject's (the image's right)"}
    with open(path + ".json", "w") as f:
        json.dump(sidecar, f, indent=1, sort_keys=True)
        f.write("\n")
    return sidecar
