#!/usr/bin/python3
"""Writes the image fixtures of the decoded-photo tests, with what independent decoders make of them.

    image_fixtures.py decoders DIR   photo files at odd sizes and PIL's decoding of each
    image_fixtures.py edits DIR      random pictures with edit lists and scaling requests, and the
                                     pictures numpy and OpenCV's Python binding compute for them
    image_fixtures.py photo FILE [W H]  a photo-like JPEG (gradients, edges, noise) at quality 90,
                                     4000 x 3000 (12 megapixels) unless a size is given

Pictures are written raw as "<width> <height> <channels>\\n" followed by the rows without padding,
colour samples in blue, green, red order (the order the engine's pixel buffers use). DIR/manifest.txt
lists one case a line: "<name> <file> <reference> <tolerance>" for decoders, "<name> <kind> <tolerance>"
for edits (kind "edit" or "scale"; the edit list or request is <name>.json, input <name>.in, expected
<name>.out). Runs under Debian's /usr/bin/python3 (PIL, numpy, cv2).
"""

import io
import json
import math
import os
import struct
import sys
import zlib

import numpy as np
from PIL import Image


def write_raw(path, pixels):
    """pixels: numpy uint8 array, HxW (grey) or HxWx3 in blue, green, red order."""
    h, w = pixels.shape[:2]
    c = 1 if pixels.ndim == 2 else pixels.shape[2]
    with open(path, "wb") as f:
        f.write(b"%d %d %d\n" % (w, h, c))
        f.write(np.ascontiguousarray(pixels, dtype=np.uint8).tobytes())


def bgr_of(im):
    """PIL's decoding as the engine's layout: grey stays grey, anything else RGB reversed."""
    if im.mode == "L":
        return np.asarray(im)
    return np.asarray(im.convert("RGB"))[:, :, ::-1]


def test_picture(w, h, seed):
    """Gradients with a hard edge and noise, RGB."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    r = (x * 255 // max(w - 1, 1))
    g = (y * 255 // max(h - 1, 1))
    b = np.where(x + y > (w + h) // 2, 220, 30)
    img = np.stack([r, g, b], axis=2).astype(np.int32) + rng.integers(-20, 21, (h, w, 3))
    return np.clip(img, 0, 255).astype(np.uint8)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def write_png16_rgba(path, rgba16):
    """A 16-bit RGBA PNG written by hand (PIL writes no 16-bit colour PNG)."""
    h, w = rgba16.shape[:2]
    raw = b"".join(b"\x00" + rgba16[i].astype(">u2").tobytes() for i in range(h))
    data = b"\x89PNG\r\n\x1a\n"
    data += png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, 6, 0, 0, 0))
    data += png_chunk(b"IDAT", zlib.compress(raw))
    data += png_chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def tiff_bytes(width, height, samples, bits, pixel_bytes):
    """A little-endian baseline TIFF, uncompressed, one strip, chunky samples."""
    entries = []
    header_size = 8
    nentries = 10
    ifd_size = 2 + nentries * 12 + 4
    extra_offset = header_size + ifd_size
    bits_values = struct.pack("<%dH" % samples, *([bits] * samples))
    data_offset = extra_offset + len(bits_values)

    def entry(tag, typ, count, value):
        entries.append(struct.pack("<HHI", tag, typ, count) + value)

    def short(v):
        return struct.pack("<HH", v, 0)

    def long_(v):
        return struct.pack("<I", v)

    entry(256, 4, 1, long_(width))
    entry(257, 4, 1, long_(height))
    if samples == 1:
        entry(258, 3, 1, short(bits))
    else:
        entry(258, 3, samples, long_(extra_offset))
    entry(259, 3, 1, short(1))
    entry(262, 3, 1, short(2 if samples >= 3 else 1))
    entry(273, 4, 1, long_(data_offset))
    entry(277, 3, 1, short(samples))
    entry(278, 4, 1, long_(height))
    entry(279, 4, 1, long_(len(pixel_bytes)))
    entry(284, 3, 1, short(1))
    ifd = struct.pack("<H", nentries) + b"".join(entries) + struct.pack("<I", 0)
    return b"II*\x00" + struct.pack("<I", header_size) + ifd + bits_values + pixel_bytes


def decoders(out):
    os.makedirs(out, exist_ok=True)
    manifest = []

    def case(name, file, ref_pixels, tolerance):
        ref = name + ".ref"
        write_raw(os.path.join(out, ref), ref_pixels)
        manifest.append("%s %s %s %d" % (name, file, ref, tolerance))

    rgb = test_picture(37, 23, 1)
    colour = Image.fromarray(rgb, "RGB")

    # JPEG: PIL decodes with the same library family; the engine must agree within one level.
    for name, kwargs in (("baseline", {}), ("progressive", {"progressive": True})):
        path = os.path.join(out, name + ".jpg")
        colour.save(path, "JPEG", quality=90, **kwargs)
        case(name, name + ".jpg", bgr_of(Image.open(path)), 1)
    grey = colour.convert("L")
    grey.save(os.path.join(out, "grey.jpg"), "JPEG", quality=90)
    case("grey_jpeg", "grey.jpg", bgr_of(Image.open(os.path.join(out, "grey.jpg"))), 1)
    # PIL writes CMYK with the Adobe marker and inverted inks, as Photoshop does.
    colour.convert("CMYK").save(os.path.join(out, "cmyk.jpg"), "JPEG", quality=95)
    cmyk = Image.open(os.path.join(out, "cmyk.jpg"))
    case("cmyk", "cmyk.jpg", np.asarray(cmyk.convert("RGB"))[:, :, ::-1], 3)

    # PNG: exact.
    grey.save(os.path.join(out, "grey.png"))
    case("grey_png", "grey.png", np.repeat(np.asarray(grey)[:, :, None], 3, axis=2), 0)
    pal = colour.quantize(16)
    pal.info["transparency"] = 3
    pal.save(os.path.join(out, "palette.png"), transparency=3)
    # Transparency is dropped, not composed: the palette colours themselves.
    case("palette_png", "palette.png", bgr_of(Image.open(os.path.join(out, "palette.png")).convert("RGB")), 0)
    rng = np.random.default_rng(2)
    rgba16 = rng.integers(0, 65536, (19, 29, 4), dtype=np.uint16)
    write_png16_rgba(os.path.join(out, "rgba16.png"), rgba16)
    # Independent of both decoders: the high byte of each colour sample.
    case("rgba16_png", "rgba16.png", (rgba16[:, :, 2::-1] >> 8).astype(np.uint8), 0)

    # TIFF: exact.
    colour.save(os.path.join(out, "rgb.tif"))
    case("rgb_tiff", "rgb.tif", bgr_of(Image.open(os.path.join(out, "rgb.tif"))), 0)
    colour.save(os.path.join(out, "lzw.tif"), compression="tiff_lzw")
    case("lzw_tiff", "lzw.tif", bgr_of(Image.open(os.path.join(out, "lzw.tif"))), 0)
    second = Image.fromarray(test_picture(37, 23, 9), "RGB")
    colour.save(os.path.join(out, "pages.tif"), save_all=True, append_images=[second])
    first_page = Image.open(os.path.join(out, "pages.tif"))
    first_page.seek(0)
    case("pages_tiff", "pages.tif", bgr_of(first_page), 0)
    # An opaque alpha channel is dropped; libtiff's reader multiplies unassociated alpha into the
    # colours, so partly transparent pixels are checked against that product (within one level).
    alpha = np.full((23, 37), 255, np.uint8)
    alpha[5:10, 5:20] = 100
    rgba = Image.fromarray(np.dstack([rgb, alpha]), "RGBA")
    rgba.save(os.path.join(out, "rgba.tif"))
    decoded = np.asarray(Image.open(os.path.join(out, "rgba.tif"))).astype(np.int32)
    premultiplied = (decoded[:, :, :3] * decoded[:, :, 3:4] + 127) // 255
    case("rgba_tiff", "rgba.tif", premultiplied[:, :, ::-1].astype(np.uint8), 1)
    # 16-bit samples that are 257 times an 8-bit level: high byte and rounding agree.
    levels = test_picture(21, 17, 3)
    samples16 = levels.astype(np.uint16) * 257
    with open(os.path.join(out, "rgb16.tif"), "wb") as f:
        f.write(tiff_bytes(21, 17, 3, 16, samples16.astype("<u2").tobytes()))
    case("rgb16_tiff", "rgb16.tif", bgr_of(Image.open(os.path.join(out, "rgb16.tif"))), 0)

    # A header that claims 100000 x 100000 pixels over a few bytes of data.
    with open(os.path.join(out, "huge.tif"), "wb") as f:
        f.write(tiff_bytes(100000, 100000, 3, 8, b"\x00" * 64))

    # A 4000 x 3000 JPEG for the size probe: flat content keeps it small.
    Image.new("RGB", (4000, 3000), (90, 120, 150)).save(os.path.join(out, "large.jpg"), "JPEG", quality=50)

    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


def edits(out):
    import cv2

    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(7)
    manifest = []

    def random_picture(w, h, channels):
        shape = (h, w) if channels == 1 else (h, w, 3)
        return rng.integers(0, 256, shape, dtype=np.uint8)

    def case(name, kind, source, request, expected, tolerance):
        write_raw(os.path.join(out, name + ".in"), source)
        write_raw(os.path.join(out, name + ".out"), expected)
        with open(os.path.join(out, name + ".json"), "w") as f:
            json.dump(request, f)
        manifest.append("%s %s %d" % (name, kind, tolerance))

    def crop_box(w, h):
        return int(math.ceil(math.sqrt(w * w + h * h)))

    for channels in (1, 3):
        src = random_picture(31, 17, channels)
        tag = "c%d" % channels
        # Quarter turns are clockwise.
        case("rot90_" + tag, "edit", src, [{"rotate": 90}], np.rot90(src, -1), 0)
        case("rot180_" + tag, "edit", src, [{"rotate": 180}], np.rot90(src, 2), 0)
        case("rot270_" + tag, "edit", src, [{"rotate": -90}], np.rot90(src, 1), 0)
        case("mirror_" + tag, "edit", src, [{"mirror": True}], src[:, ::-1], 0)
        case("turn_mirror_" + tag, "edit", src, [{"rotate": 90}, {"mirror": 1}], np.rot90(src, -1)[:, ::-1], 0)

        # Unrotated crop inside the picture: the box is centred on the crop centre.
        cx, cy, w, h = 15, 8, 9, 5
        b = crop_box(w, h)
        x0, y0 = cx - b // 2 + (b - w) // 2, cy - b // 2 + (b - h) // 2
        case("crop_" + tag, "edit", src, [{"rcrop": [cx, cy, w, h]}], src[y0:y0 + h, x0:x0 + w], 0)
        # A crop reaching past the left and top edges: white where the box lies outside.
        cx, cy, w, h = 2, 1, 7, 6
        b = crop_box(w, h)
        padded = np.full((src.shape[0] + 2 * b, src.shape[1] + 2 * b) + src.shape[2:], 255, np.uint8)
        padded[b:b + src.shape[0], b:b + src.shape[1]] = src
        x0, y0 = cx - b // 2 + (b - w) // 2 + b, cy - b // 2 + (b - h) // 2 + b
        case("crop_edge_" + tag, "edit", src, [{"rcrop": [cx, cy, w, h, 0]}], padded[y0:y0 + h, x0:x0 + w], 0)

        # Rotated crop: OpenCV's Python binding with the same parameters.
        cx, cy, w, h, angle = 15, 9, 11, 7, 30.0
        b = crop_box(w, h)
        gx, gy = cx - b // 2, cy - b // 2
        big = random_picture(41, 33, channels)
        cx, cy = 20, 16
        gx, gy = cx - b // 2, cy - b // 2
        box = big[gy:gy + b, gx:gx + b]
        m = cv2.getRotationMatrix2D((b * 0.5, b * 0.5), -angle, 1.0)
        turned = cv2.warpAffine(box, m, (b, b), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT,
                                borderValue=0)
        x0, y0 = (b - w) // 2, (b - h) // 2
        case("rcrop_turned_" + tag, "edit", big, [{"rcrop": [cx, cy, w, h, angle]}], turned[y0:y0 + h, x0:x0 + w], 0)

        # Colour matrix: float64, half to even, clamped; grey input reads as R = G = B.
        mtx = [1.2, 0.1, -0.3, 0.05, 3.5,
               0.0, 0.7, 0.2, -0.1, 0.5,
               -0.4, 0.3, 1.1, 0.0, -2.5,
               0, 0, 0, 1, 0]
        s = src.astype(np.float64)
        if channels == 1:
            bb = gg = rr = s
        else:
            bb, gg, rr = s[:, :, 0], s[:, :, 1], s[:, :, 2]
        outs = []
        for row in range(3):
            k = mtx[row * 5:row * 5 + 5]
            v = k[0] * rr + k[1] * gg + k[2] * bb + 255 * k[3] + k[4]
            outs.append(np.clip(np.rint(v), 0, 255).astype(np.uint8))
        red, green, blue = outs
        case("filter_" + tag, "edit", src, [{"rgbFilter": {"m": mtx}}], np.dstack([blue, green, red]), 0)

        # Area scaling by a whole factor: block means, within one level.
        src = random_picture(36, 24, channels)
        blocks = src.reshape(8, 3, 12, 3, *src.shape[2:]).astype(np.float64).mean(axis=(1, 3))
        case("area3_" + tag, "scale", src, {"Width": 12, "Height": 8}, np.rint(blocks).astype(np.uint8), 1)
        # Other factors and the fill-and-cut request: OpenCV's resize with pixel-area interpolation.
        src = random_picture(53, 29, channels)
        case("area_odd_" + tag, "scale", src, {"MaxWidth": 20},
             cv2.resize(src, (20, 11), interpolation=cv2.INTER_AREA), 0)
        resized = cv2.resize(src, (22, 12), interpolation=cv2.INTER_AREA)
        case("fill_" + tag, "scale", src, {"Width": 12, "Height": 12}, resized[:, 5:17], 0)

    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


def photo(path, width=4000, height=3000):
    """Smooth gradients, hard-edged shapes and sensor-like noise, as a camera picture has."""
    rng = np.random.default_rng(12)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    s = 4000.0 / width
    r = 128 + 90 * np.sin(x * s / 400.0) * np.cos(y * s / 530.0)
    g = 110 + 80 * np.cos((x + y) * s / 700.0)
    b = 100 + 100 * (y / height)
    img = np.stack([r, g, b], axis=2)
    scale = width / 4000.0
    for i in range(40):
        cx, cy = rng.integers(0, width), rng.integers(0, height)
        rad = int(rng.integers(40, 400) * scale) + 2
        colour = rng.integers(0, 256, 3)
        mask = (x - cx) ** 2 + (y - cy) ** 2 < rad * rad
        img[mask] = colour
    img += rng.normal(0, 6, img.shape).astype(np.float32)
    Image.fromarray(np.clip(img, 0, 255).astype(np.uint8), "RGB").save(path, "JPEG", quality=90)


def main():
    if sys.argv[1:2] == ["photo"] and len(sys.argv) in (3, 5):
        photo(sys.argv[2], *(int(v) for v in sys.argv[3:]))
        return 0
    if len(sys.argv) != 3 or sys.argv[1] not in ("decoders", "edits"):
        sys.stderr.write(__doc__)
        return 2
    {"decoders": decoders, "edits": edits}[sys.argv[1]](sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
