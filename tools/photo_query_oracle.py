#!/usr/bin/env python3
"""An independent reading of the photo query rules, for the engine's photo list tests.

  photo_query_oracle.py gen SEED
      prints {"sql": [statements], "queries": [queries]}: a library's rows (an album tree with a chain
      200 deep, persons and groups, hidden 0, 1 and NULL, equal and distinct dates, texts with hyphens,
      apostrophes and bytes above 0x80) and random photo queries that use every query key.
  photo_query_oracle.py check LIBRARY_DB RESULTS_JSON
      reads every row of the closed library with plain SELECT *, evaluates each query in Python and
      compares with the engine's answers in RESULTS_JSON; prints one line per disagreement and exits 1
      when there is any.

Ids in the results are the local interface's tagged integers (photo n is n * 16 + 5).
"""

import json
import random
import sqlite3
import sys
from datetime import datetime, timedelta

# ----- generation ------------------------------------------------------------------------------------

WORDS = ["beach", "Jean-Luc", "O'Brien", "caf\u00e9", "Zo\u00eb", "M\u00fcller", "party", "snow", "x-mas",
         "d'Arc", "summer", "2009", "img", "family", "\u00e9t\u00e9"]


def gen(seed):
    r = random.Random(seed)
    sql = []
    n_photos = 700
    rows = []
    for i in range(1, n_photos + 1):
        year = r.choice([1999, 2005, 2009, 2009, 2010, 2012, 2020])
        date = "%04d%02d%02dT%02d%02d%02d" % (year, r.randint(1, 12), r.randint(1, 28), r.randint(0, 23),
                                             r.randint(0, 59), r.randint(0, 59))
        if i % 7 == 0 and rows:
            date = rows[-1][1]  # equal dates
        precision = r.choice([0, 1, 2, 3, 6, 6])
        hidden = r.choice(["0", "0", "1", "NULL"])
        present = "0" if i % 11 == 0 else "1"
        caption = "NULL"
        if r.random() < 0.4:
            caption = "'" + (r.choice(WORDS) + " " + r.choice(WORDS)).replace("'", "''") + "'"
        add = "2021%02d%02dT%06d" % (1 + i // 400, 1 + (i // 20) % 20, i)  # distinct
        rows.append((i, date))
        sql.append("INSERT INTO images (imageid, file_size, file_hash, image_width, image_height, image_date, "
                   "image_date_precision, caption, present, processed, hidden, serial_number, add_date) VALUES "
                   "(%d, %d, 'h%d', 10, 10, '%s', %d, %s, %s, 0, %s, %d, '%s')"
                   % (i, i, i, date, precision, caption, present, hidden, i, add))
        if i % 13 != 0:  # a few photos without files
            for k in range(r.choice([1, 1, 2])):
                word = r.choice(WORDS).replace("'", "''")
                path = ("/abs/%d-%d-%s.jpg" if r.random() < 0.2 else "sub/%d-%d-%s.jpg") % (i, k, word)
                sql.append("INSERT INTO image_files (file_path, imageid) VALUES ('%s', %d)" % (path, i))
    # Albums: a chain 200 deep from album 1, and a bushy tree 300.. below.
    albums = []
    for a in range(1, 201):
        albums.append((a, a - 1 if a > 1 else None))
    for a in range(300, 340):
        albums.append((a, r.choice([None, 300, 301, 302, 1, 150]) if a > 300 else None))
    for a, parent in albums:
        t = r.choice(["fixed", "fixed", "event", "it's"])
        name = (r.choice(WORDS) + " %d" % a).replace("'", "''")
        sql.append("INSERT INTO albums (albumid, album_parentid, album_type, album_name) VALUES (%d, %s, '%s', '%s')"
                   % (a, "NULL" if parent is None else parent, t.replace("'", "''"), name))
    ids = [a for a, _ in albums]
    for i in range(1, n_photos + 1):
        if r.random() < 0.25:
            continue  # in no album
        for a in r.sample(ids, r.choice([1, 1, 2, 3])):
            sql.append("INSERT INTO album_images (albumid, imageid, image_position) VALUES (%d, %d, %d)"
                       % (a, i, r.randint(0, 1000)))
    for p in range(1, 41):
        sql.append("INSERT INTO persons (personid, first_name, last_name) VALUES (%d, '%s', '%s')"
                   % (p, r.choice(WORDS).replace("'", "''"), (r.choice(WORDS) + str(p)).replace("'", "''")))
    for g in range(1, 6):
        sql.append("INSERT INTO groups (groupid, group_name) VALUES (%d, '%s')"
                   % (g, (r.choice(WORDS) + " group").replace("'", "''")))
        for p in r.sample(range(1, 41), 5):
            sql.append("INSERT INTO person_groups (groupid, personid) VALUES (%d, %d)" % (g, p))
    face = 1
    for i in range(1, n_photos + 1):
        for _ in range(r.choice([0, 0, 1, 2])):
            person = "NULL" if r.random() < 0.3 else str(r.randint(1, 40))
            sql.append("INSERT INTO faces (faceid, imageid, personid) VALUES (%d, %d, %s)" % (face, i, person))
            face += 1

    def album_value(special_ok):
        if special_ok and r.random() < 0.2:
            return r.choice([-2, -3, -4])
        return {"a": r.choice(ids + [999])}

    def date_value():
        o = {}
        if r.random() < 0.7:
            o["begin"] = "%04d0101T000000" % r.choice([2005, 2009, 2010]) + r.choice(["", ".5", ",25"])
        if r.random() < 0.7:
            o["end"] = "%04d0615T120000" % r.choice([2009, 2010, 2013])
        return o

    def text_value():
        parts = [r.choice(WORDS + ["a", "xq", "'", "--", "%", "_"]) for _ in range(r.choice([1, 1, 2, 3]))]
        return r.choice([" ", "-", "'", ", "]).join(parts)

    makers = {
        "albumid": lambda: album_value(True),
        "albumids": lambda: [album_value(False) for _ in range(r.choice([0, 1, 3]))],
        "branchid": lambda: album_value(True) if r.random() < 0.9 else {"p": r.randint(1, 40)},
        "branchids": lambda: [{"a": r.choice([1, 100, 199, 300, 301, 320])} for _ in range(r.choice([0, 1, 2]))]
        if r.random() < 0.8 else [{"p": r.randint(1, 40)}, {"p": r.randint(1, 40)}],
        "noalbum": lambda: r.choice(["event", "fixed", "it's", "none"]),
        "imageid": lambda: {"i": r.randint(1, n_photos + 5)},
        "imageids": lambda: [{"i": r.randint(1, n_photos)} for _ in range(r.choice([0, 1, 50]))],
        "personid": lambda: {"p": r.randint(1, 41)},
        "personids": lambda: [{"p": r.randint(1, 41)} for _ in range(r.choice([0, 1, 3]))],
        "groupid": lambda: {"g": r.randint(1, 6)},
        "groupids": lambda: [{"g": r.randint(1, 6)} for _ in range(r.choice([0, 1, 2]))],
        "hidden": lambda: r.choice([True, False]),
        "date": date_value,
        "text": text_value,
    }
    keys = list(makers)
    queries = [[], [{"unknown": 1}]]
    for k in keys:  # every key alone, several times
        for _ in range(6):
            queries.append([{k: makers[k]()}])
    for _ in range(160):  # combinations, some objects with two keys
        q = []
        for _ in range(r.choice([2, 2, 3, 4])):
            o = {}
            for k in r.sample(keys, r.choice([1, 1, 1, 2])):
                o[k] = makers[k]()
            q.append(o)
        queries.append(q)
    print(json.dumps({"sql": sql, "queries": queries}))


# ----- the reading -----------------------------------------------------------------------------------

def is_alnum(b):
    return (48 <= b <= 57) or (65 <= b <= 90) or (97 <= b <= 122)


def is_space(b):
    return b in (32, 9, 10, 11, 12, 13)


def is_punct(b):
    return 0x21 <= b <= 0x7E and not is_alnum(b)


def words_of(text):
    t = text.encode()
    out, i = [], 0
    while i < len(t):
        while i < len(t) and not is_alnum(t[i]):
            i += 1
        j = i
        while j < len(t) and not (is_space(t[j]) or is_punct(t[j])):
            j += 1
        if j - i >= 2:
            out.append(t[i:j])
        i = j
    return out


def like(value, word):
    """SQLite's default LIKE of '%word%': ASCII letters in any case, every other byte exactly."""
    return value is not None and word.lower() in value.encode().lower()


def image_id(tagged):
    assert (tagged - 5) % 16 == 0, tagged
    return (tagged - 5) // 16


class Library:
    def __init__(self, path):
        c = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        c.row_factory = sqlite3.Row

        def rows(table):
            return [dict(r) for r in c.execute("SELECT * FROM %s" % table)]

        def live(table):
            return [r for r in rows(table) if r.get("_df") is None]

        self.images = {r["imageid"]: r for r in rows("images")}
        self.files = rows("image_files")
        self.albums = {r["albumid"]: r for r in live("albums")}
        self.members = rows("album_images")
        self.faces = live("faces")
        self.persons = {r["personid"]: r for r in live("persons")}
        self.groups = {r["groupid"]: r for r in live("groups")}
        self.person_groups = rows("person_groups")
        self.children = {}
        for a in self.albums.values():
            self.children.setdefault(a["album_parentid"], []).append(a["albumid"])

    def below(self, album):
        out, todo = set(), [album]
        while todo:
            for c in self.children.get(todo.pop(), []):
                if c not in out:
                    out.add(c)
                    todo.append(c)
        return out

    def in_albums(self, albums):
        return {m["imageid"] for m in self.members if m["albumid"] in albums}

    def in_live_albums(self, album_type=None):
        return {m["imageid"] for m in self.members if m["albumid"] in self.albums
                and (album_type is None or self.albums[m["albumid"]]["album_type"] == album_type)}

    def of_persons(self, persons):
        return {f["imageid"] for f in self.faces if f["personid"] in persons}

    def album(self, a):
        every = set(self.images)
        if a == -3:
            return every - self.in_live_albums()
        if a == -2:
            order = sorted(self.images.values(), key=lambda r: r["image_date"])
            order = sorted(order, key=lambda r: r["add_date"], reverse=True)
            return {r["imageid"] for r in order[:500]}
        if a == -4:
            return {f["imageid"] for f in self.faces if f["personid"] is None}
        return self.in_albums({a})

    def text(self, text):
        out = set(self.images)
        for w in words_of(text):
            hit = set()
            names = {p for p, r in self.persons.items() if like(r["first_name"], w) or like(r["last_name"], w)}
            groups = {g for g, r in self.groups.items() if like(r["group_name"], w)}
            names |= {pg["personid"] for pg in self.person_groups if pg["groupid"] in groups}
            names &= set(self.persons)
            hit |= self.of_persons(names)
            hit |= self.in_albums({a for a, r in self.albums.items() if like(r["album_name"], w)})
            hit |= {i for i, r in self.images.items() if like(r["caption"], w)}
            hit |= {f["imageid"] for f in self.files if like(f["file_path"], w)}
            out &= hit
        return out

    def select(self, query):
        """The photo ids a query selects (every photo, present or not)."""
        sel = set(self.images)
        for o in query:
            def person_ids(v):
                return {x["p"] for x in v}
            if "albumid" in o:
                v = o["albumid"]
                sel &= self.of_persons({v["p"]}) if isinstance(v, dict) and "p" in v else \
                    self.album(v if isinstance(v, int) else v["a"])
            elif "albumids" in o:
                v = o["albumids"]
                sel &= self.of_persons(person_ids(v)) if v and "p" in v[0] else self.in_albums({x["a"] for x in v})
            elif "branchid" in o:
                v = o["branchid"]
                if isinstance(v, dict) and "p" in v:
                    sel &= self.of_persons({v["p"]})
                else:
                    a = v if isinstance(v, int) else v["a"]
                    d = self.below(a)
                    sel &= self.in_albums(d | {a}) if d else self.album(a)
            elif "branchids" in o:
                v = o["branchids"]
                if v and "p" in v[0]:
                    sel &= self.of_persons(person_ids(v))
                else:
                    u = {x["a"] for x in v}
                    for a in list(u):
                        u |= self.below(a)
                    sel &= self.in_albums(u)
            elif "noalbum" in o:
                sel -= self.in_live_albums(o["noalbum"])
            elif "imageid" in o:
                sel &= {o["imageid"]["i"]}
            elif "imageids" in o:
                sel &= {x["i"] for x in o["imageids"]}
            elif "personid" in o:
                sel &= self.of_persons({o["personid"]["p"]})
            elif "personids" in o:
                sel &= self.of_persons(person_ids(o["personids"]))
            elif "groupid" in o or "groupids" in o:
                g = {o["groupid"]["g"]} if "groupid" in o else {x["g"] for x in o["groupids"]}
                sel &= self.of_persons({pg["personid"] for pg in self.person_groups if pg["groupid"] in g})
            elif "hidden" in o:
                want = o["hidden"]
                sel &= {i for i, r in self.images.items() if (r["hidden"] == 1) == want}
            elif "date" in o:
                d = o["date"]
                if "begin" in d:
                    b = d["begin"].replace(",", ".").split(".")[0]
                    sel &= {i for i, r in self.images.items() if r["image_date"] >= b}
                if "end" in d:
                    e = d["end"].replace(",", ".").split(".")[0]
                    sel &= {i for i, r in self.images.items() if r["image_date"] < e}
            elif "text" in o:
                sel &= self.text(o["text"])
        return sel

    def present(self, ids):
        return [self.images[i] for i in sorted(ids) if self.images[i]["present"] == 1]


def parse(t):
    return datetime.strptime(t, "%Y%m%dT%H%M%S")


def fmt(t):
    return t.strftime("%Y%m%dT%H%M%S")


def summary(rows, num_bins, date_bins):
    if not rows:
        return {"beginDate": None, "endDate": None, "withDate": 0, "withoutDate": 0, "total": 0,
                "photosWithDate": 0, "photosWithoutDate": 0, "totalPhotos": 0}
    times = [parse(r["image_date"]) for r in rows]
    begin, end = min(times), max(times)
    dated = sum(1 for r in rows if r["image_date_precision"] != 0)
    out = {"beginDate": fmt(begin), "endDate": fmt(end), "withDate": dated, "withoutDate": len(rows) - dated,
           "total": len(rows), "photosWithDate": dated, "photosWithoutDate": len(rows) - dated,
           "totalPhotos": len(rows)}
    if num_bins > 0:
        n = num_bins
        span = int((end - begin).total_seconds())
        bins = [[0, 0] for _ in range(n)]
        for t, r in zip(times, rows):
            b = 0 if span < 1 else min(int((t - begin).total_seconds()) * n // span, n - 1)
            bins[b][0 if r["image_date_precision"] != 0 else 1] += 1
        span_us = span * 1000000
        width_us = span_us // n
        dist = []
        for i, (w, wo) in enumerate(bins):
            end_us = span_us - width_us * (n - 1 - i)
            t = begin + timedelta(seconds=end_us // 1000000)
            dist.append({"endDate": fmt(t), "withDate": w, "withoutDate": wo,
                         "total": w + wo})
        out["distribution"] = dist
    if date_bins > 0:
        tree = {}

        def node(parent, key):
            return parent.setdefault(str(key), {"withDate": 0, "withoutDate": 0, "total": 0})

        for t, r in zip(times, rows):
            k = "withDate" if r["image_date_precision"] != 0 else "withoutDate"
            levels = [t.year, t.month, t.day][:min(date_bins, 3)]
            parent = tree
            for lv in levels:
                nd = node(parent, lv)
                nd[k] += 1
                nd["total"] += 1
                parent = nd.setdefault("dates", {})
        def prune(d):
            for v in d.values():
                if not v.get("dates"):
                    v.pop("dates", None)
                else:
                    prune(v["dates"])
        prune(tree)
        out["dates"] = tree
    return out


def by_date(rows, detail, reverse):
    counts = {}
    for r in rows:
        t = parse(r["image_date"])
        p = r["image_date_precision"]
        key = [t.year, 0, 0]
        if detail >= 2 and p != 1:
            key[1] = t.month
            if detail == 3 and p != 2:
                key[2] = t.day
        counts[tuple(key)] = counts.get(tuple(key), 0) + 1

    def sort_key(k):
        return tuple(-k[i] if reverse > i else k[i] for i in range(3))
    return [{"count": counts[k], "ymd": [x for x in k if x != 0]} for k in sorted(counts, key=sort_key)]


def check(db, results_path):
    lib = Library(db)
    with open(results_path) as f:
        results = json.load(f)
    bad = 0

    def fail(what, query, expected, got):
        nonlocal bad
        bad += 1
        print("MISMATCH %s %s\n  expected %s\n  got      %s" % (what, json.dumps(query), expected, got))

    for entry in results:
        q = entry["query"]
        if "error" in entry:
            fail("error", q, "no error", entry["error"])
            continue
        sel = lib.select(q)
        rows = lib.present(sel)
        expected = {r["imageid"] for r in rows}
        got_list = [image_id(t) for t in entry["photos"]]
        if sorted(got_list) != sorted(expected):
            fail("photos", q, sorted(expected), sorted(got_list))
        keys = [(lib.images[i]["image_date"], lib.images[i]["image_date_precision"],
                 lib.images[i]["image_date_orig"] or "") for i in got_list]
        if keys != sorted(keys):
            fail("photos order", q, "sorted by date, precision, original date", got_list)
        has_file = {f["imageid"] for f in lib.files}
        for tagged, answer in entry["in_search"]:
            i = image_id(tagged)
            if answer != (i in sel and i in has_file):
                fail("isPhotoInSearch %d" % i, q, not answer, answer)
        exp = summary(rows, entry["num_bins"], entry["date_bins"])
        if entry["summary"] != exp:
            fail("photoSummary", q, json.dumps(exp, sort_keys=True), json.dumps(entry["summary"], sort_keys=True))
        for detail, reverse, got in entry["by_date"]:
            exp = by_date(rows, detail, reverse)
            if got != exp:
                fail("photosByDate %d %d" % (detail, reverse), q, exp, got)
    counts = results[0].get("counts")
    if counts is not None:
        imgs = lib.images.values()
        files_of = {}
        for f in lib.files:
            files_of[f["imageid"]] = files_of.get(f["imageid"], 0) + 1
        for hidden, got in counts:
            def passes(r):
                return hidden is None or (r["hidden"] == 1 if hidden else r["hidden"] == 0)
            exp = [sum(1 for r in imgs if r["present"] == 1 and passes(r)),
                   sum(files_of.get(r["imageid"], 0) for r in imgs if passes(r)), None]
            if got != exp:
                fail("photosCounts %s" % hidden, [], exp, got)
    nonempty = sum(1 for e in results if e.get("photos"))
    print("%d queries, %d non-empty, %d disagreements" % (len(results), nonempty, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    if sys.argv[1] == "gen":
        gen(int(sys.argv[2]))
    else:
        sys.exit(check(sys.argv[2], sys.argv[3]))
