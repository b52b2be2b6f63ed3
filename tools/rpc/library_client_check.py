#!/usr/bin/env python3
"""An interface client of a running engine with an open library, over loopback with JSON lines
(standard library only). Prints one line per failed check and exits 1 when any failed.

  library_client_check.py counters PORT LIBRARY PHOTO COUNT
      moves a folder of COUNT copies of PHOTO into the library folder and follows the counters that
      reach the client as "LibraryUpdated" notifications until the worker's queue is empty
  library_client_check.py undo PORT
      replays forged undo records through "undo" and its aliases; each fails and the session goes on
  library_client_check.py live PORT LIBRARY PHOTO
      opens a live "photos" query, copies PHOTO into the library folder and checks that the query's
      "QueryUpdate" inserts the new photo into the window
"""
import os
import shutil
import sys

import json_lines

failures = []


def check(cond, what, expected=None, got=None):
    if not cond:
        failures.append(f"{what}: expected {expected!r}, got {got!r}")


class Client(json_lines.Client):
    def __init__(self, port):
        super().__init__(port, timeout=120)

    def call(self, method, args=None):
        reply = super().call(method, args)
        check(reply is not None and reply.get("id") == self.next_id, f"reply to {method}", "its id", reply)
        return reply


def counters(port, library, photo, count):
    c = Client(port)
    r = c.call("version", {"protocolVersion": 1})
    check(r and r.get("code") == 0, "version", "code 0", r)

    staging = os.path.join(os.path.dirname(library), "burst-staging")
    os.makedirs(staging)
    for i in range(count):
        shutil.copyfile(photo, os.path.join(staging, "p%03d.jpg" % i))
    # Moved in whole: the worker sees the burst arrive together.
    os.rename(staging, os.path.join(library, "burst"))

    # Each notification lists counters as {"kind": name, "data": value}, in the order they changed.
    seen = []
    latest = {}

    def take(m):
        if m.get("type") != 3 or m.get("kind") != "LibraryUpdated":
            return
        data = m.get("data")
        check(isinstance(data, list) and data, "LibraryUpdated data", "a list of counters", data)
        for item in data or []:
            seen.append((item.get("kind"), item.get("data")))
            latest[item.get("kind")] = item.get("data")

    def done():
        return ("LibraryMonitor", 1) in seen and all(
            latest.get(k) == 0 for k in ("LibraryMonitor", "FilesInQueue", "FilesTotal"))

    for m in c.notifications:
        take(m)
    while not done():
        m = c.message()
        if m is None:
            failures.append("the connection ended before the queue ran empty: %r" % seen[-10:])
            break
        take(m)

    def values(name):
        return [v for k, v in seen if k == name]

    monitor = values("LibraryMonitor")
    check(monitor[:1] == [1] and monitor[-1:] == [0], "LibraryMonitor", "1 first, 0 last", monitor)
    total = values("FilesTotal")
    in_queue = values("FilesInQueue")
    burst = max(total, default=0)
    # The monitor may hand the burst over while it still walks the folder: the maximum can rise in steps.
    check(burst >= 100 and total[-1:] == [0], "FilesTotal", "a maximum of 100 or more, then 0", total)
    # From the maximum, "FilesInQueue" falls through every multiple of 10 down to 10, then 0.
    expected = [burst] + [n for n in range(burst // 10 * 10, 9, -10) if n != burst] + [0]
    tail = in_queue[in_queue.index(burst):] if burst in in_queue else in_queue
    check(tail == expected, "FilesInQueue from its maximum", expected, in_queue)
    # A counter is announced only when its value changes.
    for name in ("LibraryMonitor", "FilesInQueue", "FilesTotal"):
        v = values(name)
        check(all(a != b for a, b in zip(v, v[1:])), f"{name} repeats a value", "changes only", v)


def undo(port):
    c = Client(port)
    r = c.call("version", {"protocolVersion": 1})
    check(r and r.get("code") == 0, "version", "code 0", r)
    invalid = "logic error; probably an invalid argument (was: invalid undo record)"
    # Records this session's undo store never made: other database ids, other operation ids.
    for method, args in (
            ("undo", {"handle": {"db": 12345, "ops": [[1, None]]}}),
            ("undo", {"handle": {"db": 0, "ops": [[0, None], [1, {"imageid": 1}]]}}),
            ("undeleteFaces", {"handle": {"db": 1, "ops": [[2, [1, 2, 3]]]}}),
            ("unaddItemsToAlbum", {"Handle": {"db": 3, "ops": [[3, {"albumid": 1}]]}}),
            ("unmergePersons", {"handle": None, "Handle": {"db": 7, "ops": [[7, 1]]}}),
            ("undo", {"handle": {"db": 9007199254740991, "ops": [[9007199254740991, None]]}})):
        r = c.call(method, args)
        check(r is not None and r.get("code") == 5 and r.get("error") in (invalid, invalid.replace("record", "operation")),
              f"{method} {args}", "code 5, invalid undo record or operation", r)
    r = c.call("version", {"protocolVersion": 1})
    check(r and r.get("code") == 0, "the session after the refusals", "code 0", r)


def apply_delta(old, delta):
    """The window that a "delta" makes of the old one: an integer i keeps old[i], {"b": i, "e": j} keeps
    old[i:j], a list is inserted."""
    out = []
    for part in delta:
        if isinstance(part, int):
            out.append(old[part])
        elif isinstance(part, dict):
            out.extend(old[part["b"]:part["e"]])
        else:
            out.extend(part)
    return out


def live(port, library, photo):
    c = Client(port)
    r = c.call("version", {"protocolVersion": 1})
    check(r and r.get("code") == 0, "version", "code 0", r)
    r = c.call("queryBegin", {"method": "photos", "args": {"requestedDetails": 0}, "start": 0, "end": 100})
    check(r and r.get("code") == 0, "queryBegin", "code 0", r)
    if not r or r.get("code") != 0:
        return
    first = r["data"]
    before = first["data"]

    shutil.copyfile(photo, os.path.join(library, "arrived.jpg"))
    update = None
    while update is None:
        m = c.notifications.pop(0) if c.notifications else c.message()
        if m is None:
            failures.append("the connection ended before a QueryUpdate")
            return
        if m.get("type") == 3 and m.get("kind") == "QueryUpdate":
            update = m["data"]
    check(update.get("handle") == first["handle"], "QueryUpdate handle", first["handle"], update.get("handle"))
    check(update.get("primary") is False, "QueryUpdate primary", False, update.get("primary"))
    check(update.get("prev") == first["seq"], "QueryUpdate prev", first["seq"], update.get("prev"))
    check(update.get("seq") != first["seq"], "QueryUpdate seq", "a new sequence", update.get("seq"))
    check(update.get("length") == first["length"] + 1, "QueryUpdate length", first["length"] + 1,
          update.get("length"))
    after = apply_delta(before, update.get("delta", []))
    added = [i for i in after if i not in before]
    check(len(added) == 1 and all(i in after for i in before), "the window after the delta",
          "the old ids and one new id", (before, after))

    # The new id is the photo that "photos" now lists.
    r = c.call("photos", {"requestedDetails": 0})
    listed = r.get("data") if r else None
    check(isinstance(listed, list) and added and added[0] in listed and len(listed) == len(after),
          "photos after the update", after, listed)


def main(argv):
    kind = argv[1]
    if kind == "counters":
        counters(int(argv[2]), argv[3], argv[4], int(argv[5]))
    elif kind == "undo":
        undo(int(argv[2]))
    elif kind == "live":
        live(int(argv[2]), argv[3], argv[4])
    else:
        raise SystemExit("unknown kind " + kind)
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
