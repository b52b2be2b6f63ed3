#!/usr/bin/python3
"""Photos and independent readings of rendered pictures for the picture services' tests.

  picture_check.py photo OUT WIDTH HEIGHT [SEED]
      a JPEG (quality 95) of smooth, asymmetric content: red grows to the right, green downwards, and a
      blue disc sits left of the centre (moved a little by SEED, so that photos differ), so that a
      turned or mirrored rendering cannot pass for the photo
  picture_check.py compare PICTURE PHOTO TURNS [X Y W H]
      prints "<width> <height> <psnr>": PICTURE as PIL reads it against the PHOTO turned TURNS quarter
      turns clockwise with numpy (after cutting the upright box X, Y, W, H out of it, when given) and
      scaled by PIL to PICTURE's size
  picture_check.py keys
      stdin: one rendering a line, "<image id>\t<size text>\t<edits JSON>\t<0|1>\t<file hash>"; stdout:
      "<cache key> <first base-36 character before the letter swap>" a line: the id padded to 8 digits,
      then 8 base-36 characters of the Tiger digest (libgcrypt) of the four texts
  picture_check.py metadata PICTURE
      exiftool's reading of PICTURE ("-j -struct -G1") without the tags that describe the file itself
      (its System, File, ExifTool and Composite groups), as sorted, indented JSON
  picture_check.py quality PICTURE
      prints the JPEG quality (1-100) whose scaling of the standard luminance table gives the file's
      first quantization table, or 0 when none does
"""
import sys

import numpy as np
from PIL import Image


def photo(out, width, height, seed):
    ys, xs = np.mgrid[0:height, 0:width].astype(np.float64)
    r = xs * 255.0 / max(width - 1, 1)
    g = ys * 255.0 / max(height - 1, 1)
    d = np.hypot(xs - (0.3 + 0.01 * (seed % 10)) * width, ys - 0.4 * height)
    b = 255.0 * np.clip(1.0 - d / (0.25 * min(width, height)), 0.0, 1.0)
    pixels = np.stack([r, g, b], axis=-1).round().astype(np.uint8)
    Image.fromarray(pixels, "RGB").save(out, "JPEG", quality=95)


def compare(picture, source, turns, box):
    with Image.open(picture) as p:
        if p.format != "JPEG":
            raise SystemExit("not a JPEG: %s" % p.format)
        got = np.asarray(p.convert("RGB"), dtype=np.float64)
    with Image.open(source) as s:
        ref = np.asarray(s.convert("RGB"))
    if box:
        x, y, w, h = box
        ref = ref[y:y + h, x:x + w]
    ref = np.rot90(ref, k=-turns)
    height, width = got.shape[:2]
    scaled = Image.fromarray(np.ascontiguousarray(ref)).resize((width, height), Image.BOX)
    want = np.asarray(scaled, dtype=np.float64)
    mse = float(np.mean((got - want) ** 2))
    psnr = 99.0 if mse == 0 else 10.0 * np.log10(255.0 ** 2 / mse)
    print(width, height, "%.2f" % psnr)


# The example luminance table of the JPEG standard (ITU-T T.81, Annex K), in natural order.
LUMINANCE = [
    16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56,
    14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]


def quality(picture):
    with Image.open(picture) as p:
        table = list(p.quantization[0])
    for q in range(1, 101):
        scale = 5000 // q if q < 50 else 200 - 2 * q
        scaled = [min(max((v * scale + 50) // 100, 1), 255) for v in LUMINANCE]
        # PIL lists the table in zig-zag order; compare as sorted multisets of both orders' values.
        if sorted(scaled) == sorted(table) and scaled[0] == table[0]:
            return q
    return 0


def tiger(data):
    import ctypes
    lib = ctypes.CDLL("libgcrypt.so.20")
    lib.gcry_check_version(None)
    digest = ctypes.create_string_buffer(24)
    lib.gcry_md_hash_buffer(6, digest, data, len(data))  # GCRY_MD_TIGER
    return digest.raw


def base36(digest):
    # An unsigned 32-bit accumulator and a single-precision magnitude; characters are written while
    # the magnitude reaches 36, least significant first, 37 in all.
    alphabet = "0123456789abcdefghijklmnopqrstuvwxyz"
    v, m, out = 0, np.float32(1.0), ""
    for byte in digest:
        v = (v * 256 + byte) & 0xFFFFFFFF
        m = np.float32(m * np.float32(256))
        while True:
            out += alphabet[v % 36]
            if len(out) == 37:
                return out
            v //= 36
            m = np.float32(m / np.float32(36))
            if m < 36:
                break
    return out


def keys():
    for line in sys.stdin.read().splitlines():
        image_id, size, edits, embed, file_hash = line.split("\t")
        text = base36(tiger((size + edits + embed + file_hash).encode()))
        first = text[0]
        if first.isdigit():
            text = chr(ord("a") + int(first)) + text[1:]
        print("%08d%s %s" % (int(image_id), text[:8], first))


def metadata(picture):
    import json
    import subprocess
    out = subprocess.run(["exiftool", "-j", "-struct", "-G1", picture], check=True, capture_output=True).stdout
    tags = json.loads(out)[0]
    layout = ("System:", "File:", "ExifTool:", "Composite:")
    kept = {k: v for k, v in tags.items() if k != "SourceFile" and not k.startswith(layout)}
    print(json.dumps(kept, indent=1, sort_keys=True, ensure_ascii=False))


def main(argv):
    if argv[1] == "photo":
        photo(argv[2], int(argv[3]), int(argv[4]), int(argv[5]) if len(argv) > 5 else 0)
    elif argv[1] == "compare":
        box = [int(v) for v in argv[5:9]] if len(argv) > 5 else None
        compare(argv[2], argv[3], int(argv[4]), box)
    elif argv[1] == "keys":
        keys()
    elif argv[1] == "metadata":
        metadata(argv[2])
    elif argv[1] == "quality":
        print(quality(argv[2]))
    else:
        raise SystemExit("unknown mode " + argv[1])


if __name__ == "__main__":
    main(sys.argv)
