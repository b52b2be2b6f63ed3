"""The landmark search's geometry and combination, written from the rules alone in numpy float32 and cv2.

Usage: landmarks.py COMMAND [FILE]
  extents            prints "k j" and the six floats of every extent as float32 bit patterns (hex), from
                     the table's decimals
  regions FILE       FILE holds lines "<s> <ox> <oy>"; for each line and every extent (sector k, landmark
                     j) prints "k j <min level> <max level> <x> <y> <width> <height>"
  rotate FILE        FILE holds lines "<roll> <cx> <cy> <x> <y>"; prints the image point "x' y'" from
                     cv2.getRotationMatrix2D about the origin by the roll (the patch is upright, the image
                     holds the face rotated by -roll)
  patch FILE         FILE holds "<image pgm> <cx> <cy> <roll> <s>"; prints the patch's first x, first y,
                     width and height, then its values row by row, resampled with cv2.warpAffine (bilinear)
  combine FILE       FILE holds JSON {"mode": m, "min_confidence": c, "lists": [[[x, y, confidence,
                     scale_factor, name], ...], ...]}; prints one line per list: the landmark's part name
                     ("-" without a hit), x, y, scale_factor and confidence
  boost FILE         FILE holds JSON {"yaw": .., "confidence": .., "landmarks": [[name, x, y, confidence],
                     ...]}; prints JSON {"confidence": .., "roll": .. or null}
"""

import json
import math
import struct
import sys

import numpy as np

f32 = np.float32

# The extents as their table's decimals: sector, landmark, x, y, width, height, min and max scale ratio.
EXTENTS = """
0 left_eye -10.93 -4.424 7.1510005 6.121 0.501 0.831
0 left_upper_cheek -1.042 -3.997 8.116 8.017 0.642 1.043
0 left_lower_cheek -0.547 -1.344 7.832 9.057 0.609 1.016
0 nose_bridge -14.549 -1.789 6.7839994 6.7190003 0.363 0.586
0 eye_nose -12.419 -1.152 6.554 6.969 0.366 0.585
1 left_eye -1.77 -1.485 3.447 3.546 0.484 0.658
1 right_eye -11.376 -1.62 3.559 4.292 0.419 0.712
1 nose_base -8.862 5.171 4.6830006 5.0709996 0.391 0.582
2 left_eye 3.855 -0.378 3.375 3.419 0.429 0.641
2 right_eye -6.43 -0.489 3.395 3.493 0.425 0.641
2 nose_base -1.739 5.866 3.9689999 4.0360003 0.472 0.65
3 left_eye 8.26 -1.715 3.9099998 4.691 0.418 0.694
3 right_eye -0.863 -1.547 3.533 3.9050002 0.467 0.649
3 nose_base 4.649 5.376 4.9969997 5.3139997 0.388 0.575
4 right_eye 4.318 -3.004 6.417 5.7939997 0.528 0.819
4 right_upper_cheek -6.552 -3.044 7.214 7.5409994 0.634 1.094
4 right_lower_cheek -6.424 0.121 6.8479996 7.781 0.63 1.028
4 nose_bridge 8.524 -0.11 6.198 7.0940003 0.35 0.6
4 eye_nose 6.405 0.726 6.3539996 6.336 0.337 0.612
"""

CATEGORIES = ["invalid", "unspecified", "face", "left_eye", "right_eye", "nose_base", "left_upper_cheek",
              "left_lower_cheek", "right_upper_cheek", "right_lower_cheek", "nose_bridge", "eye_nose"]


def extents():
    rows = []
    counts = {}
    for line in EXTENTS.strip().splitlines():
        parts = line.split()
        k = int(parts[0])
        j = counts.get(k, 0)
        counts[k] = j + 1
        rows.append((k, j, parts[1], [f32(float(v)) for v in parts[2:]]))
    return rows


def nearest(v):
    """The nearest integer of a float32, halves away from zero."""
    v = float(v)
    return int(math.trunc(v + 0.5)) if v >= 0 else int(math.trunc(v - 0.5))


def level(lpo, ratio, s):
    product = f32(ratio) * f32(s)
    logarithm = f32(math.log(float(product)))
    scaled = f32(f32(lpo) * logarithm)
    v = f32(float(scaled) / math.log(2.0))
    return int(math.floor(float(v) + 0.5))


def region(s, ox, oy, e):
    s, ox, oy = f32(s), f32(ox), f32(oy)
    x, y, w, h, lo, hi = e
    min_level = max(level(4, lo, s) - 1, -4)
    max_level = max(level(4, hi, s) + 1, -4)
    x_first = nearest(f32(s * x) + ox)
    y_first = nearest(f32(s * y) + oy)
    x_last = nearest(ox + f32(s * f32(f32(x - f32(1)) + w)))
    y_last = nearest(oy + f32(s * f32(f32(y - f32(1)) + h)))
    return min_level, max_level, x_first - 1, y_first - 1, x_last - x_first + 3, y_last - y_first + 3


def rotate(roll, cx, cy, x, y):
    import cv2

    # cv2's matrix for angle a maps a point p to R(-a) p about the centre; the patch-to-image map turns
    # by -roll, so the angle given is +roll.
    m = cv2.getRotationMatrix2D((0.0, 0.0), float(roll), 1.0)
    px = m[0, 0] * x + m[0, 1] * y + m[0, 2] + cx
    py = m[1, 0] * x + m[1, 1] * y + m[1, 2] + cy
    return px, py


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(maxsplit=4)
    width, height = int(parts[1]), int(parts[2])
    return np.frombuffer(parts[4][: width * height], dtype=np.uint8).reshape(height, width)


def patch(path, cx, cy, roll, s):
    import cv2

    image = read_pgm(path).astype(np.float32)
    x0, x1 = nearest(f32(-30) * f32(s)), nearest(f32(30) * f32(s))
    y0, y1 = nearest(f32(-13) * f32(s)), nearest(f32(35) * f32(s))
    width, height = x1 - x0 + 1, y1 - y0 + 1
    # Patch (u, v) shows the image at c + R(-roll) (u, v): the inverse map of warpAffine.
    a = math.radians(-roll)
    ca, sa = math.cos(a), math.sin(a)
    m = np.array([[ca, -sa, cx + ca * x0 - sa * y0], [sa, ca, cy + sa * x0 + ca * y0]], dtype=np.float64)
    out = cv2.warpAffine(image, m, (width, height), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                         borderMode=cv2.BORDER_CONSTANT, borderValue=127)
    return x0, y0, width, height, out


def combine(mode, min_confidence, lists):
    min_confidence = f32(min_confidence)
    result = []
    for hits in lists:
        if mode == 0:
            best, taken = min_confidence, None
            for h in hits:
                if f32(h[2]) > best:
                    best, taken = f32(h[2]), h
            if taken is None:
                result.append([None, 0.0, 0.0, 0.0, 0.0])
            else:
                result.append([taken[4].split("-")[0], float(f32(taken[0])), float(f32(taken[1])),
                               float(f32(taken[3])), float(f32(taken[2]))])
        elif mode == 1:
            w = x = y = l = f32(0)
            m = None
            for h in hits:
                c = f32(h[2])
                if not c > min_confidence:
                    continue
                w = f32(w + c)
                x = f32(x + f32(c * f32(h[0])))
                y = f32(y + f32(c * f32(h[1])))
                l = f32(l + f32(c * f32(math.log(float(f32(h[3]))))))
                m = c if m is None else max(m, c)
            if m is None:
                result.append([None, 0.0, 0.0, 0.0, 0.0])
            else:
                name = hits[0][4].split("-")[0]
                result.append([name, float(f32(x / w)), float(f32(y / w)),
                               float(f32(math.exp(float(f32(l / w))))), float(m)])
        else:
            raise SystemExit("mode %d" % mode)
    return result


def sector_of(yaw):
    yaw = f32(yaw)
    for k, limit in enumerate((-36, -12, 12, 36)):
        if yaw < limit:
            return k
    return 4


def boost(face):
    landmarks = face["landmarks"]
    confidence = f32(face["confidence"])
    roll = None
    n = len(landmarks)
    if n == 0:
        return {"confidence": float(confidence), "roll": None}
    # The mean of the float32 confidences in double precision, compared with the float32 thresholds.
    mean = sum(float(f32(lm[3])) for lm in landmarks) / n
    k = sector_of(face["yaw"])
    if k in (0, 4):
        if n >= 5 and mean >= float(f32(1.23)):
            confidence = f32(confidence + f32(1.09))
    elif n >= 3 and mean >= float(f32(0.88)):
        confidence = f32(confidence + f32(1.21))
        if landmarks[0][0] == "left_eye" and landmarks[1][0] == "right_eye":
            angle = f32(math.atan2(float(f32(f32(landmarks[0][2]) - f32(landmarks[1][2]))),
                                   float(f32(f32(landmarks[0][1]) - f32(landmarks[1][1])))))
            roll = float(f32(f32(angle * f32(-180)) / f32(3.1415927)))
    return {"confidence": float(confidence), "roll": roll}


def main():
    command = sys.argv[1]
    if command == "extents":
        for k, j, _, values in extents():
            print(k, j, " ".join(struct.pack("<f", float(v)).hex() for v in values))
    elif command == "regions":
        for line in open(sys.argv[2]):
            if not line.strip():
                continue
            s, ox, oy = (float(v) for v in line.split())
            for k, j, _, e in extents():
                print(k, j, *region(s, ox, oy, e))
    elif command == "rotate":
        for line in open(sys.argv[2]):
            if line.strip():
                print("%.9g %.9g" % rotate(*(float(v) for v in line.split())))
    elif command == "patch":
        path, *numbers = open(sys.argv[2]).read().split()
        cx, cy, roll, s = (float(v) for v in numbers)
        x0, y0, width, height, out = patch(path, cx, cy, roll, s)
        print(x0, y0, width, height)
        for row in out:
            print(" ".join("%.9g" % v for v in row))
    elif command == "combine":
        case = json.load(open(sys.argv[2]))
        for name, x, y, scale, confidence in combine(case["mode"], case["min_confidence"], case["lists"]):
            print(name or "-", " ".join("%.9g" % v for v in (x, y, scale, confidence)))
    elif command == "boost":
        print(json.dumps(boost(json.load(open(sys.argv[2])))))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
