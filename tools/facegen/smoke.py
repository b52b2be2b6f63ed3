#!/usr/bin/python3
"""Smoke run of the face search on real photographs: writes the toy frontal models (toy.py), searches a few
pictures that python3-skimage ships with detection_probe, and sets the faces found beside the boxes of
OpenCV's Haar frontal face cascade, which stand in for ground truth. Prints one JSON object per picture:

    {"image": NAME, "size": [W, H], "found": [[x, y, w, h], ...], "haar": [[x, y, w, h], ...],
     "found_best_iou": [...], "haar_best_iou": [...]}

"found_best_iou" holds, per found box, its best intersection over union with any Haar box, and
"haar_best_iou" the same the other way round (0 where the other list is empty). The toy models are weak on
purpose: nothing here judges detection quality. Exits 77 when the pictures, OpenCV's Python module or the
cascade file are not on this machine; nothing is downloaded.

    /usr/bin/python3 tools/facegen/smoke.py --probe build/test/tools/detection_probe/detection_probe
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
CASCADE = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"
SKIP = 77
# A found face is the detection window (32 x 40 at scale 1) centred on its position.
WINDOW = (32.0, 40.0)
# The face set's crops are 25 x 25; enlarged so that a face fills more than the smallest window.
LFW_ZOOM = 3
LFW_GRID = (4, 3)
LFW_GAP = 20
MID_GREY = 128


class Missing(RuntimeError):
    pass


def grey(rgb):
    """ITU-R 601 luma, as OpenCV's conversion computes it."""
    a = np.asarray(rgb, np.float64)
    return np.clip(np.round(a[..., 0] * 0.299 + a[..., 1] * 0.587 + a[..., 2] * 0.114), 0, 255).astype(np.uint8)


def halved(image):
    """2 x 2 means: a quarter of the pixels keeps the run short while the faces stay above the window."""
    a = np.asarray(image, np.float64)
    h, w = a.shape[0] // 2 * 2, a.shape[1] // 2 * 2
    a = a[:h, :w]
    return np.round((a[0::2, 0::2] + a[1::2, 0::2] + a[0::2, 1::2] + a[1::2, 1::2]) / 4.0).astype(np.uint8)


def lfw_sheet(data):
    """The first faces of the face set, enlarged and laid out on a mid-grey sheet."""
    faces = np.clip(np.round(np.asarray(data.lfw_subset()[:100]) * 255.0), 0, 255).astype(np.uint8)
    cols, rows = LFW_GRID
    side = 25 * LFW_ZOOM
    sheet = np.full((rows * (side + LFW_GAP) + LFW_GAP, cols * (side + LFW_GAP) + LFW_GAP), MID_GREY, np.uint8)
    for i in range(cols * rows):
        face = np.kron(faces[i * 7], np.ones((LFW_ZOOM, LFW_ZOOM), np.uint8))
        y = LFW_GAP + (i // cols) * (side + LFW_GAP)
        x = LFW_GAP + (i % cols) * (side + LFW_GAP)
        sheet[y:y + side, x:x + side] = face
    return sheet


def pictures():
    """(name, 8-bit grey picture) of the bundled photographs with faces in them."""
    try:
        from skimage import data
        astronaut = data.astronaut()
        camera = data.camera()
        sheet = lfw_sheet(data)
    except Exception as e:  # the module or its bundled files are missing
        raise Missing("python3-skimage's pictures are not on this machine (%s)" % e) from None
    return [("astronaut", halved(grey(astronaut))), ("camera", halved(camera)), ("lfw_sheet", sheet)]


def write_pgm(path, image):
    h, w = image.shape
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (w, h))
        f.write(np.ascontiguousarray(image, np.uint8).tobytes())


def probe_boxes(probe, models, pgm, threads):
    r = subprocess.run([probe, models, pgm, "--threads", str(threads), "--faces-only"], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("detection_probe failed on %s (%d): %s" % (pgm, r.returncode, r.stderr.strip()))
    boxes = []
    for face in json.loads(r.stdout)["faces"]:
        d = face["detection"]
        w, h = WINDOW[0] * d["scale_factor"], WINDOW[1] * d["scale_factor"]
        boxes.append([d["x"] - w / 2, d["y"] - h / 2, w, h])
    return boxes


def haar_boxes(cascade, image):
    found = cascade.detectMultiScale(image, scaleFactor=1.1, minNeighbors=5)
    return [[float(v) for v in box] for box in found]


def iou(a, b):
    ix = max(0.0, min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1]))
    inter = ix * iy
    union = a[2] * a[3] + b[2] * b[3] - inter
    return inter / union if union > 0 else 0.0


def best(boxes, others):
    return [round(max((iou(b, o) for o in others), default=0.0), 4) for b in boxes]


def rounded(boxes):
    return [[round(v, 2) for v in b] for b in boxes]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--probe", required=True, help="the detection_probe executable")
    ap.add_argument("--cascade", default=CASCADE, help="OpenCV's Haar frontal face cascade")
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args(argv)
    try:
        try:
            import cv2
        except ImportError as e:
            raise Missing("OpenCV's Python module (python3-opencv) is not installed (%s)" % e) from None
        if not os.path.isfile(args.cascade):
            raise Missing("no cascade file at %s (opencv-data)" % args.cascade)
        cascade = cv2.CascadeClassifier(args.cascade)
        if cascade.empty():
            raise Missing("OpenCV cannot load %s" % args.cascade)
        images = pictures()
    except Missing as e:
        print("smoke: skipped: %s" % e, file=sys.stderr)
        return SKIP
    with tempfile.TemporaryDirectory() as tmp:
        models = os.path.join(tmp, "models")
        subprocess.run([sys.executable, os.path.join(HERE, "facegen.py"), "toy", "--out", models], check=True)
        for name, image in images:
            pgm = os.path.join(tmp, name + ".pgm")
            write_pgm(pgm, image)
            found = probe_boxes(args.probe, models, pgm, args.threads)
            haar = haar_boxes(cascade, image)
            print(json.dumps({"image": name, "size": [image.shape[1], image.shape[0]], "found": rounded(found),
                              "haar": rounded(haar), "found_best_iou": best(found, haar),
                              "haar_best_iou": best(haar, found)}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
