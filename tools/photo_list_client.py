#!/usr/bin/env python3
"""A JSON-lines interface client and an independent check of the engine's photo list.

  photo_list_client.py call PORT METHOD ARGS_JSON
      connects to the engine's interface port on loopback, agrees on the protocol with "version",
      calls METHOD with ARGS_JSON and prints the reply line of that call (notifications are skipped).
  photo_list_client.py check LIBRARY_DB REPLY_LINE_FILE
      reads the closed library with plain SELECT * and checks that the reply of "photos" with no
      arguments lists exactly the present photos, as detail records with integer ids, ordered by
      image_date, image_date_precision and image_date_orig; prints what differs and exits 1 if anything
      does.

Only the Python standard library is used.
"""

import json
import socket
import sqlite3
import sys


def call(port, method, args):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    f = s.makefile("rwb")

    def request(i, m, a):
        f.write((json.dumps({"type": 1, "id": i, "method": m, "args": a}) + "\n").encode())
        f.flush()
        while True:
            line = f.readline()
            if not line:
                raise SystemExit("connection closed")
            reply = json.loads(line)
            if reply.get("type") == 2 and reply.get("id") == i:
                return line.decode().rstrip("\n")

    request(1, "version", {"protocolVersion": 1})
    print(request(2, method, args))
    s.close()


def check(db, reply_file):
    with open(reply_file) as f:
        reply = json.loads(f.read())
    c = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    c.row_factory = sqlite3.Row
    rows = [dict(r) for r in c.execute("SELECT * FROM images") if r["present"] == 1]
    problems = []
    if reply.get("code", 0) != 0:
        problems.append("call failed: %s" % reply)
    records = reply.get("data", [])
    got = [r.get("ImageId") for r in records]
    if not all(isinstance(i, int) for i in got):
        problems.append("ids are not integers: %s" % got)
    by_id = {r["imageid"] * 16 + 5: r for r in rows}
    if sorted(got) != sorted(by_id):
        problems.append("ids: expected %s, got %s" % (sorted(by_id), sorted(got)))
    else:
        def key(i):
            r = by_id[i]
            return (r["image_date"], r["image_date_precision"], r["image_date_orig"] or "")
        keys = [key(i) for i in got]
        if keys != sorted(keys):
            problems.append("order: %s" % keys)
        for rec in records:
            r = by_id[rec["ImageId"]]
            expected = {"ImageDate": r["image_date"], "DatePrecision": r["image_date_precision"],
                        "FileSize": r["file_size"], "FileHash": r["file_hash"], "Caption": r["caption"],
                        "RawWidth": r["image_width"], "RawHeight": r["image_height"]}
            for k, v in expected.items():
                if rec.get(k) != v:
                    problems.append("photo %d %s: expected %r, got %r" % (r["imageid"], k, v, rec.get(k)))
    if not records:
        problems.append("no photo listed")
    for p in problems:
        print(p)
    print("%d photos, %d problems" % (len(records), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    if sys.argv[1] == "call":
        call(int(sys.argv[2]), sys.argv[3], json.loads(sys.argv[4]))
    else:
        sys.exit(check(sys.argv[2], sys.argv[3]))
