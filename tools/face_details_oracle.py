#!/usr/bin/env python3
"""An independent reading of the face view rules ("getFaceDetails", "facesCounts"), for the engine's
face view tests.

  face_details_oracle.py gen SEED
      prints {"sql": [statements], "calls": [[method, args], ...]}: a library's rows (photos present and
      missing, hidden and visible, albums, persons with mixed-case, empty, NULL and non-ASCII names, about
      2,000 faces of every kind with clusters, suggestions and scores, eyes and boxes, a few deleted) and
      random calls, the face view calls in pairs with the same cluster lock key.
  face_details_oracle.py check LIBRARY_DB RESULTS_JSON
      reads the library's rows with plain SELECTs, replays the calls of RESULTS_JSON ([[method, args,
      reply], ...], in the order one session made them) and compares each reply with what the rules give;
      prints one line per disagreement and exits 1 when there is any.

The photo query of "Query" is evaluated by photo_query_oracle.py. Ids are the local interface's tagged
integers (face n is n * 16 + 7, person n * 16 + 9, photo n * 16 + 5). Orders that end in "cluster" break
every tie, so the reply's order must be the rules' order; for other orders the reply must hold the same
faces and be sorted by the keys (equal records may come in any order), and the cluster lock is computed
over the reply's own order.
"""

import json
import os
import random
import sqlite3
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import photo_query_oracle  # noqa: E402

NAMES = ["Ann", "ann", "Bob", "bob", "Zoë", "Émile", "Ärger", "zed", "", None, "Mary-Jo", "O'Neil", "li"]
KINDS = ["unknown", "suspect", "person", "manual"]
KEYS = ["type", "confidence", "personid", "firstname", "lastname", "imagedate", "cluster"]


def q(v):
    if v is None:
        return "NULL"
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    return repr(v)


def gen(seed):
    r = random.Random(seed)
    sql = []
    n_photos, n_persons, n_clusters = 80, 40, 120
    for i in range(1, n_photos + 1):
        date = "%04d%02d%02dT%02d%02d%02d" % (r.choice([2001, 2009, 2009, 2015]), r.randint(1, 12),
                                             r.randint(1, 28), r.randint(0, 23), r.randint(0, 59), 0)
        present = 0 if i % 9 == 0 else 1
        hidden = 1 if i % 5 == 0 else 0
        sql.append("INSERT INTO images (imageid, file_size, file_hash, image_width, image_height, image_date, "
                   "present, processed, hidden, add_date) VALUES (%d, 10, 'h%d', 800, 600, '%s', %d, 2, %d, "
                   "'20200101T000000')" % (i, i, date, present, hidden))
    for a in range(1, 6):
        sql.append("INSERT INTO albums (albumid, album_name) VALUES (%d, 'album %d')" % (a, a))
        for i in r.sample(range(1, n_photos + 1), 20):
            sql.append("INSERT INTO album_images (albumid, imageid) VALUES (%d, %d)" % (a, i))
    for p in range(1, n_persons + 1):
        deleted = 1 if p % 17 == 0 else None
        sql.append("INSERT INTO persons (personid, first_name, last_name, thumb_auto, _df) VALUES (%d, %s, %s, "
                   "1, %s)" % (p, q(r.choice(NAMES)), q(r.choice(NAMES)), q(deleted)))
    for c in range(1, n_clusters + 1):
        sql.append("INSERT INTO face_clusters (clusterid) VALUES (%d)" % c)
    for f in range(1, 2001):
        kind = r.choice(KINDS + ["unknown", "unknown"])
        person = suspect = conf = cluster = dirty = None
        if kind == "unknown":
            # Clusters of every size, many of one face.
            cluster = r.choice([None, r.randint(1, 15), r.randint(1, n_clusters)])
            dirty = r.choice([0, 1])
        elif kind == "suspect":
            suspect = r.randint(1, n_persons)
            conf = r.choice([None, round(r.uniform(0.5, 4), 2), 1.5])
            dirty = 0
            cluster = r.choice([None, r.randint(1, n_clusters)])
        elif kind == "person":
            person = r.randint(1, n_persons)
            dirty = r.randint(0, 3)
            suspect = r.choice([None, r.randint(1, n_persons)])
        else:
            person = r.randint(1, n_persons)
        eyes = [round(r.uniform(0, 800), 2) for _ in range(4)] if r.random() < 0.7 else [None] * 4
        box = [r.randint(50, 700), r.randint(50, 500), r.randint(10, 80), r.randint(10, 80)]
        deleted = 1 if f % 97 == 0 else None
        sql.append("INSERT INTO faces (faceid, imageid, personid, suspectid, suspect_conf, clusterid, dirty_sem, "
                   "left_eye_x, left_eye_y, right_eye_x, right_eye_y, bbox_x, bbox_y, bbox_w, bbox_h, "
                   "bbox_rotate, serial_number, _df) VALUES (%d, %d, %s, %s, %s, %s, %s, %s, %s, %s, %s, %d, %d, "
                   "%d, %d, 0, %d, %s)" % ((f, r.randint(1, n_photos), q(person), q(suspect), q(conf), q(cluster),
                                            q(dirty)) + tuple(q(e) for e in eyes) + tuple(box) +
                                           (r.randint(0, 3), q(deleted))))
    calls = []
    for n in range(25):
        args = {}
        if r.random() < 0.6:
            args["FaceTypes"] = [r.choice(KINDS + ["bogus", "Person"]) for _ in range(r.randint(0, 5))]
        if r.random() < 0.5:
            args["Details"] = r.randint(0, 3)
        sel = r.random()
        if sel < 0.15:
            args["FaceIds"] = [16 * f + 7 for f in r.sample(range(1, 2001), r.randint(0, 300))]
        elif sel < 0.3:
            args["PersonIds"] = [16 * p + 9 for p in r.sample(range(1, n_persons + 1), r.randint(0, 6))]
        elif sel < 0.55:
            query = []
            for _ in range(r.randint(1, 2)):
                k = r.choice(["albumid", "personid", "hidden", "date"])
                if k == "albumid":
                    query.append({"albumid": {"a": r.randint(1, 5)}})
                elif k == "personid":
                    query.append({"personid": {"p": r.randint(1, n_persons)}})
                elif k == "hidden":
                    query.append({"hidden": r.choice([True, False])})
                else:
                    query.append({"date": {"begin": "20090101T000000", "end": "20151231T000000"}})
            args["Query"] = query
        if r.random() < 0.85:
            order = ["-" + k if r.random() < 0.3 else k for k in r.sample(KEYS, r.randint(1, 4))]
            if r.random() < 0.15:
                order.insert(r.randint(0, len(order)), r.choice(["size", "-nosuch"]))
            if r.random() < 0.5 and "cluster" not in order and "-cluster" not in order:
                order.append("cluster")
            args["Order"] = order
        lock = r.random() < 0.6
        if lock:
            args["ClusterLock"] = r.choice(["a", "b", 7, {"k": n % 12}])
        calls.append(["getFaceDetails", args])
        if lock:
            calls.append(["getFaceDetails", args])  # the same key at once: placed clusters stay
    for hidden in [None, True, False]:
        args = {"Items": ["faces", "unknown", "suspect", "confirmed", "manual", "nope"]}
        if hidden is not None:
            args["Hidden"] = hidden
        calls.append(["facesCounts", args])
    print(json.dumps({"sql": sql, "calls": calls}))


# ----- check ----------------------------------------------------------------------------------------

def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def untag(v, code):
    assert isinstance(v, int) and (v - (2 * code + 1)) % 16 == 0, v
    return (v - (2 * code + 1)) // 16


def cluster_of(v):
    if isinstance(v, dict):
        return v["l"]
    if isinstance(v, list):
        return v[1]
    assert v.startswith("l"), v
    return int(v[1:])


class Lib:
    def __init__(self, path):
        c = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        c.row_factory = sqlite3.Row
        self.images = {r["imageid"]: dict(r) for r in c.execute("SELECT * FROM images")}
        self.faces = [dict(r) for r in c.execute("SELECT * FROM faces WHERE _df IS NULL")
                      if r["imageid"] in self.images]
        self.names = {r["personid"]: (r["first_name"] or "", r["last_name"] or "")
                      for r in c.execute("SELECT * FROM persons WHERE _df IS NULL")}
        self.query = photo_query_oracle.Library(path)


def ranks_of(args, warnings):
    if args.get("FaceTypes") is None:
        return {"unknown": 1, "suspect": 2, "person": 3, "manual": 4}
    ranks = dict.fromkeys(KINDS, 0)
    for pos, t in enumerate(args["FaceTypes"], 1):
        if t in ranks:
            ranks[t] = pos
        else:
            warnings.append(t)
    return ranks


def kind_of(f):
    if f["personid"] is not None:
        return "person" if f["dirty_sem"] is not None else "manual"
    return "suspect" if f["suspectid"] is not None else "unknown"


def face_details(lib, args, locks):
    """The records of one call, unordered, and the positions map its lock had."""
    ranks = ranks_of(args, [])
    faces = lib.faces
    query_present = False
    if args.get("FaceIds") is not None:
        ids = {untag(v, 3) for v in args["FaceIds"]}
        if not ids:
            return None, None
        faces = [f for f in faces if f["faceid"] in ids]
    elif args.get("PersonIds") is not None:
        ps = {untag(v, 4) for v in args["PersonIds"]}
        if not ps:
            return None, None
        faces = [f for f in faces if (ranks["suspect"] and f["suspectid"] in ps)
                 or ((ranks["person"] or ranks["manual"]) and f["personid"] in ps)]
        ranks["unknown"] = 0
    elif args.get("Query") is not None:
        sel = lib.query.select(args["Query"])
        faces = [f for f in faces if f["imageid"] in sel]
        query_present = True
    out = []
    key = json.dumps(args.get("ClusterLock"), sort_keys=True) if args.get("ClusterLock") is not None else None
    positions = locks[key]["positions"] if key in locks else {}
    for f in faces:
        k = kind_of(f)
        if not ranks[k]:
            continue
        present = lib.images[f["imageid"]]["present"] == 1
        if not present and not (ranks["person"] and not query_present and k == "person"):
            continue
        rec = {"face": f["faceid"], "type": ranks[k], "kind": k, "image": f["imageid"] if present else None,
               "person": None, "cluster": None, "conf": 0.0, "date": lib.images[f["imageid"]]["image_date"],
               "lock": 0, "sn": f["serial_number"]}
        if k in ("person", "manual"):
            rec["person"] = f["personid"]
            rec["conf"] = -1000.0
        elif k == "suspect":
            rec["person"] = f["suspectid"]
            rec["conf"] = -f32(f["suspect_conf"]) if f["suspect_conf"] is not None else 0.0
        elif f["clusterid"] is not None:
            rec["cluster"] = f["clusterid"]
            rec["lock"] = positions.get(f["clusterid"], 0)
        out.append(rec)
    sizes = {}
    for rec in out:
        if rec["cluster"] is not None:
            sizes[rec["cluster"]] = sizes.get(rec["cluster"], 0) + 1
    for rec in out:
        rec["size"] = sizes.get(rec["cluster"], 0)
    return out, key


def chain_of(order):
    chain = []
    for e in order or []:
        desc = e.startswith("-") and e != ""
        k = e[1:] if desc else e
        if k in KEYS:
            chain.append((k, desc))
    return chain


def compare(lib, chain, a, b):
    """-1 when a comes first, 1 when b does, 0 when equal under every key."""
    nul = -666666666
    for k, desc in chain:
        if k == "cluster":
            if a["lock"] != b["lock"]:
                return -1 if a["lock"] < b["lock"] else 1
            for x, y, larger_first in ((a["size"], b["size"], True),
                                       (a["cluster"] if a["cluster"] is not None else nul,
                                        b["cluster"] if b["cluster"] is not None else nul, False),
                                       (a["face"], b["face"], False)):
                if x != y:
                    first = (x > y) if larger_first else (x < y)
                    return (-1 if first else 1) * (-1 if desc else 1)
            continue
        if k in ("firstname", "lastname"):
            i = 0 if k == "firstname" else 1
            x = lib.names.get(a["person"], ("", ""))[i].encode()
            y = lib.names.get(b["person"], ("", ""))[i].encode()
            if x == y:
                continue
            # An empty name comes after every other name.
            less = bool(x) and (not y or x < y)
            r = -1 if less else 1
        else:
            x, y = {"type": (a["type"], b["type"]), "confidence": (a["conf"], b["conf"]),
                    "personid": (a["person"] if a["person"] is not None else nul,
                                 b["person"] if b["person"] is not None else nul),
                    "imagedate": (a["date"], b["date"])}[k]
            if x == y:
                continue
            r = -1 if x < y else 1
        return -r if desc else r
    return 0


def check(db_path, results_path):
    lib = Lib(db_path)
    results = json.load(open(results_path))
    locks, counter, problems = {}, 0, []
    for n, (method, args, reply) in enumerate(results):
        where = "call %d %s %s" % (n, method, json.dumps(args))
        if method == "facesCounts":
            problems += check_counts(lib, args, reply, where)
            continue
        recs, key = face_details(lib, args, locks)
        if recs is None:
            if reply != []:
                problems.append("%s: expected [] for an empty id list" % where)
            continue
        by_face = {r["face"]: r for r in recs}
        got = [untag(o["FaceId"], 3) for o in reply]
        if sorted(got) != sorted(by_face):
            problems.append("%s: faces differ: extra %s, missing %s" % (
                where, sorted(set(got) - set(by_face))[:10], sorted(set(by_face) - set(got))[:10]))
            continue
        ordered = [by_face[f] for f in got]
        chain = chain_of(args.get("Order"))
        for i in range(len(ordered) - 1):
            if chain and compare(lib, chain, ordered[i], ordered[i + 1]) > 0:
                problems.append("%s: faces %d and %d out of order" % (where, ordered[i]["face"],
                                                                       ordered[i + 1]["face"]))
                break
        # The lock pass over the reply's order.
        counts = {r["cluster"]: r["size"] for r in recs if r["cluster"] is not None}
        point = 0
        if key is not None:
            for i, r in enumerate(ordered):
                if r["cluster"] is None:
                    continue
                if counts[r["cluster"]] <= 1:
                    counts[r["cluster"]] = 2
                else:
                    point = i + 1
            for r in ordered[point:]:
                if r["cluster"] is not None:
                    counts[r["cluster"]] = 0
            counter += 1
            lock = locks.setdefault(key, {"seq": 0, "positions": {}})
            lock["seq"] = counter
            for i, r in enumerate(ordered[:point]):
                if r["cluster"] is not None:
                    lock["positions"].setdefault(r["cluster"], i - len(ordered))
            while len(locks) > 10:
                del locks[min(locks, key=lambda k: locks[k]["seq"])]
        details = args.get("Details") or 0
        for o, r in zip(reply, ordered):
            want = {"ImageId": 16 * r["image"] + 5 if r["image"] is not None else None,
                    "PersonId": 16 * r["person"] + 9 if r["kind"] in ("person", "manual") else None}
            for k, v in want.items():
                if o.get(k, "absent") != v:
                    problems.append("%s: face %d %s %r, expected %r" % (where, r["face"], k, o.get(k, "absent"), v))
            if r["kind"] in ("unknown", "suspect"):
                s = [16 * r["person"] + 9] if r["kind"] == "suspect" else []
                if o.get("SuspectIds") != s:
                    problems.append("%s: face %d SuspectIds %r" % (where, r["face"], o.get("SuspectIds")))
            elif "SuspectIds" in o:
                problems.append("%s: face %d has SuspectIds" % (where, r["face"]))
            keeps = r["cluster"] is not None and counts[r["cluster"]] > 1
            if keeps != ("ClusterId" in o) or (keeps and cluster_of(o["ClusterId"]) != r["cluster"]):
                problems.append("%s: face %d ClusterId %r, expected %s" % (
                    where, r["face"], o.get("ClusterId"), r["cluster"] if keeps else "none"))
            if ("SN" in o) != (details != 0) or (details and o["SN"] != r["sn"]):
                problems.append("%s: face %d SN %r" % (where, r["face"], o.get("SN")))
            if ("FaceDimensions" in o) != bool(details & 2):
                problems.append("%s: face %d FaceDimensions presence" % (where, r["face"]))
    for p in problems[:50]:
        print(p)
    if not problems:
        print("ok %d calls" % len(results))
    return 1 if problems else 0


def check_counts(lib, args, reply, where):
    h = args.get("Hidden")
    faces = [f for f in lib.faces if h is None or (lib.images[f["imageid"]]["hidden"] == 1) == h]

    def n(cond):
        return sum(1 for f in faces if cond(f, lib.images[f["imageid"]]["present"] == 1))

    table = {
        "unknown": lambda f, p: p and f["suspectid"] is None and f["personid"] is None,
        "suspect": lambda f, p: p and f["suspectid"] is not None and f["personid"] is None,
        "confirmed": lambda f, p: f["dirty_sem"] is not None and f["personid"] is not None,
        "manual": lambda f, p: p and f["dirty_sem"] is None and f["personid"] is not None,
    }
    table["faces"] = lambda f, p: p or (f["dirty_sem"] is not None and f["personid"] is not None)
    want = [n(table[i]) if i in table else None for i in args["Items"]]
    return [] if want == reply else ["%s: %r, expected %r" % (where, reply, want)]


if __name__ == "__main__":
    if sys.argv[1] == "gen":
        gen(int(sys.argv[2]))
    else:
        sys.exit(check(sys.argv[2], sys.argv[3]))
