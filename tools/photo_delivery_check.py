#!/usr/bin/python3
"""Independent readings of delivered pictures for the photo delivery tests (PIL).

  photo_delivery_check.py quant FILE
      the JPEG's quantization tables as PIL reads them, as JSON ({"0": [...], "1": [...]})
  photo_delivery_check.py quant-ref QUALITY
      the quantization tables of a JPEG that PIL saves at QUALITY, in the same form
  photo_delivery_check.py info FILE
      "<format> <width> <height>" as PIL reads the file
"""
import io
import json
import sys

from PIL import Image


def tables(image):
    return json.dumps({str(k): list(v) for k, v in sorted(image.quantization.items())}, sort_keys=True)


def main(argv):
    mode = argv[1]
    if mode == "quant":
        with Image.open(argv[2]) as img:
            print(tables(img))
    elif mode == "quant-ref":
        buf = io.BytesIO()
        Image.new("RGB", (16, 16), (120, 80, 40)).save(buf, "JPEG", quality=int(argv[2]))
        buf.seek(0)
        with Image.open(buf) as img:
            print(tables(img))
    elif mode == "info":
        with Image.open(argv[2]) as img:
            print(img.format, img.size[0], img.size[1])
    else:
        raise SystemExit("unknown mode " + mode)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
