#!/usr/bin/python3
"""The first road of a photo through a running engine: dropped into the library folder, listed by a live
query, delivered over HTTP.

  photo_delivery_road.py ENGINE WORKDIR

Makes a version-30 library in WORKDIR/lib (tools/gen_old_library.py) and starts the engine on it under
`unshare --mount --ipc` with a private /tmp and HOME in WORKDIR/home (needs root). As a JSON-lines client it
opens a live query of "photos" {"requestedDetails": 2} with a window, copies a JPEG drawn by PIL with an
Exif date into the library folder and waits for the "QueryUpdate" that inserts its record. Then, with curl:
the thumbnail (200, its headers, a Content-Length equal to the body, djpeg decodes it within 200 x 200), a
rendering within 300 pixels of width, the original byte for byte with NoProcess, and a request naming
another Host, which gets 403 and leaves no call in the engine's log.

Run with Debian's Python (PIL). Prints one line per failed check and exits 1 when any failed, else prints
"road ok".
"""
import filecmp
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import json_lines  # noqa: E402
from engine_run import log_text, prepare, start_engine, wait_for_log  # noqa: E402

from PIL import Image  # noqa: E402

EXIF_DATE = "2013:04:05 06:07:08"
failures = []


def check(cond, what, expected=None, got=None):
    if not cond:
        failures.append(f"{what}: expected {expected!r}, got {got!r}")
    return cond


def draw_photo(path):
    """A 640 x 480 JPEG with the date in IFD0's DateTime and the Exif IFD's DateTimeOriginal."""
    img = Image.new("RGB", (640, 480))
    px = img.load()
    for y in range(0, 480):
        for x in range(0, 640):
            px[x, y] = (x * 255 // 639, y * 255 // 479, (x + y) % 256)
    exif = Image.Exif()
    exif[0x0132] = EXIF_DATE
    exif[0x8769] = {0x9003: EXIF_DATE}
    img.save(path, "JPEG", quality=90, exif=exif.tobytes())


def curl(url, out, *extra):
    """(status, headers by lower-case name) of a GET whose body goes to `out`."""
    r = subprocess.run(["curl", "-sD", "-", *extra, url, "-o", out], capture_output=True, text=True, timeout=120)
    lines = r.stdout.replace("\r", "").split("\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return status, headers


def jpeg_size(path):
    """(width, height) as djpeg decodes the file, or None when it cannot."""
    r = subprocess.run(["djpeg", "-pnm", path], capture_output=True, timeout=120)
    if r.returncode != 0:
        return None
    fields = r.stdout.split(maxsplit=3)
    return int(fields[1]), int(fields[2])


def inserted_records(update):
    """The records a "QueryUpdate" delta inserts: its arrays of values."""
    out = []
    for item in update.get("delta", []):
        if isinstance(item, list):
            out.extend(item)
    return out


def road(port, library, work, home):
    c = json_lines.Client(port, timeout=120)
    r = c.call("version", {"protocolVersion": 1})
    check(r and r.get("code") == 0, "version", "code 0", r)
    r = c.call("queryBegin", {"method": "photos", "args": {"requestedDetails": 2}, "start": 0, "end": 100})
    if not check(r and r.get("code") == 0, "queryBegin", "code 0", r):
        return
    page = r["data"]
    before = page.get("length")

    dropped = os.path.join(work, "road.jpg")
    draw_photo(dropped)
    # Copied in under a name the monitor reads only once it is whole.
    staged = os.path.join(library, ".road.partial")
    with open(dropped, "rb") as src, open(staged, "wb") as dst:
        dst.write(src.read())
    os.rename(staged, os.path.join(library, "road.jpg"))

    record = None
    updates = list(c.notifications)
    c.notifications.clear()
    deadline = time.monotonic() + 120
    while record is None and time.monotonic() < deadline:
        m = updates.pop(0) if updates else c.message()
        if m is None:
            break
        if m.get("type") != 3 or m.get("kind") != "QueryUpdate":
            continue
        data = m.get("data", {})
        check(data.get("handle") == page.get("handle"), "QueryUpdate handle", page.get("handle"), data.get("handle"))
        for rec in inserted_records(data):
            if isinstance(rec, dict) and rec.get("ImageDate") == "20130405T060708":
                record = rec
    if not check(record is not None, "a QueryUpdate inserting the photo's record", "the record", None):
        return
    check(isinstance(before, int), "length before", "an integer", before)
    image_id = record["ImageId"]
    listed = c.call("photos", {"requestedDetails": 2})
    found = [p for p in (listed or {}).get("data", []) if p.get("ImageId") == image_id]
    check(len(found) == 1 and found[0].get("ImageDate") == "20130405T060708", "photos lists the record",
          "ImageDate 20130405T060708", found)

    base = f"http://127.0.0.1:{port}"
    thumb = os.path.join(work, "t.jpg")
    status, headers = curl(f"{base}/getPhotoThumbnail?ImageId={image_id}", thumb)
    check(status == 200, "thumbnail status", 200, status)
    check(headers.get("content-type") == "image/jpeg", "thumbnail Content-Type", "image/jpeg",
          headers.get("content-type"))
    check(headers.get("cache-control") == "max-age=36000, public", "thumbnail Cache-Control",
          "max-age=36000, public", headers.get("cache-control"))
    check(headers.get("content-length") == str(os.path.getsize(thumb)), "thumbnail Content-Length",
          os.path.getsize(thumb), headers.get("content-length"))
    size = jpeg_size(thumb)
    check(size is not None and size[0] <= 200 and size[1] <= 200, "thumbnail size", "within 200 x 200", size)

    rendered = os.path.join(work, "r.jpg")
    status, headers = curl(f"{base}/getPhoto?ImageId={image_id}&MaxWidth=300", rendered)
    check(status == 200, "rendering status", 200, status)
    check(headers.get("content-type") == "image/jpeg", "rendering Content-Type", "image/jpeg",
          headers.get("content-type"))
    size = jpeg_size(rendered)
    check(size is not None and 0 < size[0] <= 300, "rendering width", "at most 300", size)

    original = os.path.join(work, "o.jpg")
    status, headers = curl(f"{base}/getPhoto?ImageId={image_id}&MaxWidth=300&NoProcess=true", original)
    check(status == 200, "original status", 200, status)
    check(filecmp.cmp(original, dropped, shallow=False), "original bytes", "those of the dropped file",
          os.path.getsize(original))

    calls_before = log_text(home).count("getPhoto")
    evil = os.path.join(work, "evil.out")
    status, _ = curl(f"{base}/getPhoto?ImageId={image_id}&MaxWidth=300&NoProcess=true", evil,
                     "-H", "Host: evil.example")
    check(status == 403, "request for another host", 403, status)
    # A marker call after it: once its log line is there, any line of the refused request would be too.
    r = c.call("version", {"protocolVersion": 1})
    check(r and r.get("code") == 0, "version after the refusal", "code 0", r)
    check(log_text(home).count("getPhoto") == calls_before, "log lines of getPhoto after the refusal",
          calls_before, log_text(home).count("getPhoto"))
    c.sock.close()


def main(argv):
    prepared = prepare(argv, __doc__)
    if prepared is None:
        return 2
    engine, work, home, library = prepared
    proc = start_engine(engine, library, home)
    try:
        line = proc.stdout.readline().decode()
        if not line.startswith("port "):
            print("no port line: %r" % line)
            return 1
        port = int(line.split()[1])
        if not wait_for_log(home, "resuming face detection"):
            failures.append("the library worker did not settle")
        else:
            road(port, library, work, home)
    finally:
        proc.stdin.close()
        try:
            code = proc.wait(timeout=120)
            check(code == 0, "engine exit status", 0, code)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            failures.append("the engine did not end after its input closed")
    for f in failures:
        print(f)
    if failures:
        return 1
    print("road ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
