#!/usr/bin/python3
"""Photo files and independent readings of them for the library worker's tests.

  photo_fixture.py jpeg OUT WIDTH HEIGHT SEED [--date "YYYY:MM:DD HH:MM:SS"] [--orientation N]
      a JPEG drawn by PIL; the Exif tags are written afterwards by exiftool
  photo_fixture.py png|tiff OUT WIDTH HEIGHT SEED
  photo_fixture.py tiger FILE      the Base64 text of libgcrypt's Tiger digest of the file (32 chars)
  photo_fixture.py size FILE       "WIDTHxHEIGHT" as PIL reads the file
"""
import base64
import ctypes
import subprocess
import sys


def draw(width, height, seed):
    from PIL import Image
    img = Image.new("RGB", (width, height))
    px = img.load()
    for y in range(height):
        for x in range(width):
            px[x, y] = ((x * 7 + seed * 31) % 256, (y * 5 + seed * 17) % 256, (x * y + seed) % 256)
    return img


def tiger(path):
    lib = ctypes.CDLL("libgcrypt.so.20")
    lib.gcry_check_version(None)
    data = open(path, "rb").read()
    digest = ctypes.create_string_buffer(24)
    GCRY_MD_TIGER = 6
    lib.gcry_md_hash_buffer(GCRY_MD_TIGER, digest, data, len(data))
    return base64.b64encode(digest.raw).decode().rstrip("=")


def main(argv):
    kind = argv[1]
    if kind == "tiger":
        print(tiger(argv[2]))
        return 0
    if kind == "size":
        from PIL import Image
        with Image.open(argv[2]) as img:
            print("%dx%d" % img.size)
        return 0
    out, width, height, seed = argv[2], int(argv[3]), int(argv[4]), int(argv[5])
    img = draw(width, height, seed)
    if kind == "jpeg":
        img.save(out, "JPEG", quality=90)
    elif kind == "png":
        img.save(out, "PNG")
    elif kind == "tiff":
        img.save(out, "TIFF")
    else:
        raise SystemExit("unknown kind " + kind)
    tags = []
    rest = argv[6:]
    while rest:
        if rest[0] == "--date":
            # Written as given, without exiftool's date check, so that invalid dates can be written too.
            tags.append("-DateTimeOriginal#=" + rest[1])
        elif rest[0] == "--orientation":
            tags.append("-Orientation#=" + rest[1])
        else:
            raise SystemExit("unknown option " + rest[0])
        rest = rest[2:]
    if tags:
        subprocess.run(["exiftool", "-q", "-overwrite_original"] + tags + [out], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
