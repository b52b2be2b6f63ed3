#!/usr/bin/python3
"""Photo folders for import runs of the library worker, and an independent check of a closed library.

  library_import.py small OUT COUNT SEED
      COUNT distinct small JPEGs (32x24 pixels of seeded noise) in ten sub-folders of OUT
  library_import.py large OUT COUNT
      COUNT distinct JPEGs of 4000x3000 pixels (about 4 MB each), each with its own Exif
      DateTimeOriginal; the pixels are encoded once and each file gets its own Exif segment
  library_import.py check LIBRARY
      reads the closed library's database files with python's sqlite3 and compares them with the
      folder: every file passes PRAGMA integrity_check; every supported photo has exactly one file row,
      whose image's file_hash is libgcrypt's Tiger of the photo; no file row names a missing file; an
      image is present exactly when it has a file row. Prints one line per fault, exits 1 on any.
"""
import os
import random
import sqlite3
import struct
import sys

# The source tree stays free of compiled files.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from photo_fixture import tiger  # noqa: E402

DATA_FOLDER = "Vellumo Data"
EXTENSIONS = {".jpg", ".jpeg", ".tif", ".tiff", ".png"}


def small(out, count, seed):
    from PIL import Image
    rng = random.Random(seed)
    for i in range(count):
        folder = os.path.join(out, "d%02d" % (i % 10))
        os.makedirs(folder, exist_ok=True)
        img = Image.frombytes("RGB", (32, 24), rng.randbytes(32 * 24 * 3))
        img.save(os.path.join(folder, "p%05d.jpg" % i), "JPEG", quality=90)


def exif_segment(date):
    """An APP1 segment with one Exif sub-IFD holding DateTimeOriginal, little-endian TIFF layout."""
    text = date.encode() + b"\0"
    assert len(text) == 20
    tiff = b"II*\0" + struct.pack("<I", 8)
    # IFD0 at 8: one entry, the Exif sub-IFD pointer, then no next IFD.
    exif_ifd = 8 + 2 + 12 + 4
    tiff += struct.pack("<H", 1) + struct.pack("<HHII", 0x8769, 4, 1, exif_ifd) + struct.pack("<I", 0)
    # Exif IFD: DateTimeOriginal (ASCII, 20 bytes, stored after the IFD).
    value_at = exif_ifd + 2 + 12 + 4
    tiff += struct.pack("<H", 1) + struct.pack("<HHII", 0x9003, 2, len(text), value_at) + struct.pack("<I", 0)
    tiff += text
    body = b"Exif\0\0" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body


def large(out, count):
    import io

    import numpy
    from PIL import Image
    os.makedirs(out, exist_ok=True)
    rng = numpy.random.default_rng(12)
    h, w = 3000, 4000
    y, x = numpy.mgrid[0:h, 0:w]
    base = numpy.stack([(x * 255 // w), (y * 255 // h), ((x + y) * 255 // (w + h))], axis=-1)
    # Noise sized so that quality 90 gives about 4 MB, as a camera photo of this size.
    noise = rng.integers(-20, 21, size=(h, w, 3))
    pixels = numpy.clip(base + noise, 0, 255).astype(numpy.uint8)
    buf = io.BytesIO()
    Image.fromarray(pixels, "RGB").save(buf, "JPEG", quality=90)
    jpeg = buf.getvalue()
    assert jpeg[:2] == b"\xff\xd8"
    for i in range(count):
        date = "2011:%02d:%02d %02d:%02d:%02d" % (1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60)
        with open(os.path.join(out, "IMG_%05d.jpg" % i), "wb") as f:
            f.write(jpeg[:2] + exif_segment(date) + jpeg[2:])


def supported(rel):
    parts = rel.split(os.sep)
    if parts[0] == DATA_FOLDER or any(p.startswith(".") for p in parts):
        return False
    return os.path.splitext(rel)[1].lower() in EXTENSIONS


def photo_files(library):
    found = []
    for root, dirs, files in os.walk(library):
        dirs[:] = [d for d in dirs if not (root == library and d == DATA_FOLDER)]
        for name in files:
            full = os.path.join(root, name)
            rel = os.path.relpath(full, library)
            if not os.path.islink(full) and supported(rel):
                found.append(rel)
    return sorted(found)


def check(library):
    faults = []
    data = os.path.join(library, DATA_FOLDER)
    for name in sorted(os.listdir(data)):
        if not name.endswith(".db"):
            continue
        # Read-only: a file left with a hot journal fails to open here instead of being repaired.
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(data, name), uri=True)
        result = [r[0] for r in db.execute("PRAGMA integrity_check")]
        db.close()
        if result != ["ok"]:
            faults.append("%s: integrity_check %r" % (name, result[:5]))

    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(data, "library.db"), uri=True)
    rows = {}
    for path, hash_ in db.execute(
            "SELECT f.file_path, i.file_hash FROM image_files f JOIN images i USING (imageid)"):
        rows.setdefault(path, []).append(hash_)
    orphans = db.execute("SELECT count(*) FROM image_files WHERE imageid NOT IN (SELECT imageid FROM images)")
    if orphans.fetchone()[0]:
        faults.append("file rows without an image row")
    presence = db.execute(
        "SELECT imageid, present, EXISTS (SELECT 1 FROM image_files f WHERE f.imageid = i.imageid) "
        "FROM images i").fetchall()
    db.close()

    files = photo_files(library)
    for rel in files:
        hashes = rows.get(rel, [])
        if len(hashes) != 1:
            faults.append("%s: %d file rows, expected 1" % (rel, len(hashes)))
        elif hashes[0] != tiger(os.path.join(library, rel)):
            faults.append("%s: file_hash %s is not the file's Tiger" % (rel, hashes[0]))
    on_disk = set(files)
    for path in sorted(rows):
        if path not in on_disk:
            faults.append("%s: file row for a missing file" % path)
    for imageid, present, has_file in presence:
        if bool(present) != bool(has_file):
            faults.append("image %d: present %r with%s file rows" % (imageid, present, "" if has_file else "out"))
    for f in faults[:40]:
        print(f)
    if len(faults) > 40:
        print("... %d faults in all" % len(faults))
    print("%d photos, %d file rows, %d images" % (len(files), sum(map(len, rows.values())), len(presence)))
    return 1 if faults else 0


def main(argv):
    kind = argv[1]
    if kind == "small":
        small(argv[2], int(argv[3]), int(argv[4]))
    elif kind == "large":
        large(argv[2], int(argv[3]))
    elif kind == "check":
        return check(argv[2])
    else:
        raise SystemExit("unknown kind " + kind)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
