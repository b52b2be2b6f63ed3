#!/usr/bin/env python3
"""Predicts the library that merging a source library into a destination library gives, from the merge
rules alone, and compares it with the merged file table by table by natural keys (row ids aside).

Photos match by file hash. Merged are the source photos that are present or backed up (backup_flag set
and not 0), and the parents of new photos, transitively. A matched photo gains the source's caption when
it has none, the source's dates when it has no original date, the source's fragments when it is missing
or not backed up, restore_flag 2 when it is missing and the source photo present, and the source's faces
when it has no kept face (a person, or serial_number above 0) and the source has one or more faces.
A new photo copies the source's columns (present 0, restore_flag 2 when the source photo was present),
its fragments renumbered from 0 with the file list (file rows, else the restore list of the lowest
fragment that has one) on fragment 0, its faces, and its parent when the parent is a source photo.

Persons match by the source's local id, else by the one destination person all of whose matched
external ids name; others are created with their local id when a copied face or a non-local external id
refers to them. Groups are created for the memberships of mapped persons; marks are copied when face and
person are mapped. Albums are created on first membership with their ancestors; for the event and place
types a photo that already has an album of the type gets no second one (memberships in album id, then
photo id order). A person's hand-chosen thumbnail travels when its face was merged.

Natural keys: photos by hash, persons by their local id, faces by (photo hash, tag_x), albums by type and
the names of the path from the top, groups by name and members.

Usage: library_merge_oracle.py DEST_BEFORE SRC DEST_AFTER -> "ok <photos> <faces> <persons> <albums>" or
the differences (exit 1).
"""
import json
import sqlite3
import sys
from collections import Counter, defaultdict

IMAGE_COLUMNS = ("imageid", "parentid", "file_size", "file_hash", "image_width", "image_height",
                 "image_date", "image_date_precision", "image_date_orig", "caption", "present",
                 "processed", "hidden", "manipulations", "add_date", "backup_flag", "restore_flag")
EXCLUSIVE_TYPES = ("event", "place")
TYPE_ORDER = ("event", "place", "keyword", "fixed")


def rows(db, sql):
    cur = db.execute(sql)
    names = [d[0] for d in cur.description]
    return [dict(zip(names, r)) for r in cur]


def load(path):
    db = sqlite3.connect(path)
    lib = {
        "images": rows(db, "SELECT %s FROM images" % ", ".join(IMAGE_COLUMNS)),
        "files": rows(db, "SELECT file_path, file_date, imageid FROM image_files ORDER BY file_path"),
        "fragments": rows(db, "SELECT * FROM image_fragments ORDER BY imageid, frag_num"),
        "faces": rows(db, "SELECT faceid, imageid, personid, tag_x, serial_number FROM faces "
                          "WHERE _df IS NULL ORDER BY faceid"),
        "persons": rows(db, "SELECT personid, first_name, last_name, thumbid, thumb_auto FROM persons "
                            "WHERE _df IS NULL ORDER BY personid"),
        "external": rows(db, "SELECT externalid, personid, local_flag FROM external_persons"),
        "groups": rows(db, "SELECT groupid, group_name FROM groups WHERE _df IS NULL ORDER BY groupid"),
        "members": rows(db, "SELECT groupid, personid FROM person_groups ORDER BY groupid, personid"),
        "marks": rows(db, "SELECT faceid, personid FROM not_persons"),
        "albums": rows(db, "SELECT albumid, album_parentid, album_type, album_name, thumbid, thumb_auto "
                           "FROM albums WHERE _df IS NULL ORDER BY albumid"),
        "contents": rows(db, "SELECT albumid, imageid, image_position FROM album_images "
                             "ORDER BY albumid, imageid"),
    }
    db.close()
    return lib


def local_ids(lib):
    return {e["personid"]: e["externalid"] for e in lib["external"] if e["local_flag"]}


def face_key(lib, face, hashes):
    return (hashes[face["imageid"]], face["tag_x"])


def album_path(albums, album_id):
    names, seen = [], set()
    while album_id is not None and album_id in albums and album_id not in seen:
        seen.add(album_id)
        names.append(albums[album_id]["album_name"])
        album_id = albums[album_id]["album_parentid"]
    return tuple(reversed(names))


def summarise(lib):
    """The natural-key view of one library."""
    images = {i["imageid"]: i for i in lib["images"]}
    hashes = {i: r["file_hash"] for i, r in images.items()}
    locals_ = local_ids(lib)
    out = {}
    out["images"] = {}
    for r in lib["images"]:
        v = dict(r)
        v.pop("imageid")
        v["parentid"] = hashes.get(r["parentid"]) if r["parentid"] is not None else None
        v["manipulations"] = json.loads(r["manipulations"]) if r["manipulations"] else None
        out["images"][r["file_hash"]] = v
    frags = defaultdict(list)
    for f in lib["fragments"]:
        frags[hashes[f["imageid"]]].append((f["frag_num"], f["frag_size"], f["frag_hash"], f["enc_hash"],
                                            json.loads(f["restore_files"]) if f["restore_files"] else None))
    out["fragments"] = dict(frags)
    faces = {f["faceid"]: f for f in lib["faces"]}
    out["faces"] = sorted((hashes[f["imageid"]], f["tag_x"], locals_.get(f["personid"]))
                          for f in lib["faces"])
    externals = defaultdict(set)
    for e in lib["external"]:
        externals[e["personid"]].add((e["externalid"], bool(e["local_flag"])))
    out["persons"] = {}
    for p in lib["persons"]:
        thumb = None
        if not p["thumb_auto"] and p["thumbid"] in faces:
            thumb = faces[p["thumbid"]]["tag_x"]
        out["persons"][locals_.get(p["personid"])] = (p["first_name"], p["last_name"],
                                                      tuple(sorted(externals[p["personid"]])), thumb)
    members = defaultdict(set)
    for m in lib["members"]:
        members[m["groupid"]].add(locals_.get(m["personid"]))
    out["groups"] = Counter((g["group_name"], tuple(sorted(members[g["groupid"]], key=str)))
                            for g in lib["groups"])
    out["marks"] = sorted((face_key(lib, faces[m["faceid"]], hashes), locals_.get(m["personid"]))
                          for m in lib["marks"] if m["faceid"] in faces)
    albums = {a["albumid"]: a for a in lib["albums"]}
    contents = defaultdict(list)
    for c in lib["contents"]:
        contents[c["albumid"]].append((hashes[c["imageid"]], c["image_position"]))
    # Album thumbnails and dates follow the albums' own refresh rule (library_summaries.py checks them).
    out["albums"] = Counter()
    for a in lib["albums"]:
        out["albums"][(a["album_type"], album_path(albums, a["albumid"]),
                       tuple(sorted(contents[a["albumid"]], key=repr)))] += 1
    return out


def predict(dest, src):
    """The merged library, as rows with ids of its own (new rows get negative ids)."""
    out = {k: [dict(r) for r in v] for k, v in dest.items()}
    next_id = [0]

    def new_id():
        next_id[0] -= 1
        return next_id[0]

    s_images = {i["imageid"]: i for i in src["images"]}
    d_by_hash = {i["file_hash"]: i for i in out["images"]}
    d_faces = defaultdict(list)
    for f in dest["faces"]:
        d_faces[f["imageid"]].append(f)
    s_faces = defaultdict(list)
    for f in src["faces"]:
        s_faces[f["imageid"]].append(f)

    def kept(faces):
        return any(f["personid"] is not None or f["serial_number"] > 0 for f in faces)

    files = {}
    for f in src["files"]:
        files.setdefault(f["imageid"], []).append({"path": f["file_path"], "date": f["file_date"]})
    s_frags = defaultdict(list)
    for f in src["fragments"]:
        if f["restore_files"] is not None and f["imageid"] not in files:
            files[f["imageid"]] = json.loads(f["restore_files"])
        s_frags[f["imageid"]].append(f)

    # Persons.
    d_ext = {e["externalid"]: e["personid"] for e in dest["external"]}
    s_ext = defaultdict(set)
    for e in src["external"]:
        s_ext[e["personid"]].add(e["externalid"])
    s_locals = local_ids(src)
    person_ids, unmatched = {}, {}
    for p in src["persons"]:
        pid = p["personid"]
        if pid in s_locals and s_locals[pid] in d_ext:
            person_ids[pid] = d_ext[s_locals[pid]]
            continue
        found = {d_ext[e] for e in s_ext[pid] if e in d_ext}
        if len(found) == 1:
            person_ids[pid] = found.pop()
        else:
            unmatched[pid] = p

    def map_person(pid):
        if pid in person_ids:
            return person_ids[pid]
        if pid not in unmatched:
            return None
        p = unmatched[pid]
        new = new_id()
        out["persons"].append({"personid": new, "first_name": p["first_name"], "last_name": p["last_name"],
                               "thumbid": None, "thumb_auto": 0})
        out["external"].append({"externalid": s_locals[pid], "personid": new, "local_flag": 1})
        person_ids[pid] = new
        return new

    face_ids = {}

    def copy_faces(dest_image, src_image):
        for f in s_faces[src_image]:
            person = map_person(f["personid"]) if f["personid"] is not None else None
            new = new_id()
            out["faces"].append({"faceid": new, "imageid": dest_image, "personid": person,
                                 "tag_x": f["tag_x"], "serial_number": 0})
            face_ids[f["faceid"]] = new

    def copy_fragments(dest_image, src_image):
        for i, f in enumerate(s_frags[src_image]):
            restore = None
            if i == 0 and files.get(src_image):
                restore = json.dumps(files[src_image])
            out["fragments"].append({"imageid": dest_image, "frag_num": i, "frag_size": f["frag_size"],
                                     "frag_hash": f["frag_hash"], "enc_hash": f["enc_hash"],
                                     "restore_files": restore})

    image_ids = {}

    def merge_image(sid):
        if sid in image_ids:
            return image_ids[sid]
        r = s_images[sid]
        d = d_by_hash.get(r["file_hash"])
        if d is None:
            new = dict(r)
            new.update(imageid=new_id(), parentid=None, present=0,
                       restore_flag=2 if r["present"] else None)
            out["images"].append(new)
            image_ids[sid] = new["imageid"]
            copy_fragments(new["imageid"], sid)
            copy_faces(new["imageid"], sid)
            if r["parentid"] is not None and r["parentid"] in s_images:
                new["parentid"] = merge_image(r["parentid"])
            return new["imageid"]
        image_ids[sid] = d["imageid"]
        status_caption = d["caption"] not in (None, "")
        status_orig = d["image_date_orig"] is not None
        status_present = bool(d["present"])
        status_backed = d["backup_flag"] not in (None, 0)
        status_faces = d_faces[d["imageid"]]
        if not status_caption and r["caption"] is not None:
            d["caption"] = r["caption"]
        if not status_orig and r["image_date_orig"] is not None:
            for c in ("image_date", "image_date_precision", "image_date_orig"):
                d[c] = r[c]
        if (not status_present or not status_backed) and s_frags[sid]:
            out["fragments"] = [f for f in out["fragments"] if f["imageid"] != d["imageid"]]
            copy_fragments(d["imageid"], sid)
        if not status_present and r["present"]:
            d["restore_flag"] = 2
        source_faces = s_faces[sid]
        if not kept(status_faces) and (kept(source_faces) or len(source_faces) > len(status_faces)):
            gone = {f["faceid"] for f in status_faces}
            out["faces"] = [f for f in out["faces"] if f["faceid"] not in gone]
            out["marks"] = [m for m in out["marks"] if m["faceid"] not in gone]
            copy_faces(d["imageid"], sid)
            d["processed"] = 1
        return d["imageid"]

    for sid in sorted(s_images):
        r = s_images[sid]
        if r["present"] or r["backup_flag"] not in (None, 0):
            merge_image(sid)

    # Groups, thumbnails, external ids, marks.
    s_groups = {g["groupid"]: g for g in src["groups"]}
    group_ids = {}
    for m in src["members"]:
        if m["personid"] not in person_ids or m["groupid"] not in s_groups:
            continue
        if m["groupid"] not in group_ids:
            new = new_id()
            out["groups"].append({"groupid": new, "group_name": s_groups[m["groupid"]]["group_name"]})
            group_ids[m["groupid"]] = new
        pair = {"groupid": group_ids[m["groupid"]], "personid": person_ids[m["personid"]]}
        if pair not in out["members"]:
            out["members"].append(pair)
    persons_out = {p["personid"]: p for p in out["persons"]}
    for pid, dest_person in sorted(person_ids.items()):
        p = unmatched.get(pid)
        if p and not p["thumb_auto"] and p["thumbid"] in face_ids:
            q = persons_out[dest_person]
            if q["thumbid"] is None or q["thumb_auto"]:
                q.update(thumbid=face_ids[p["thumbid"]], thumb_auto=0)
    taken = {e["externalid"] for e in out["external"]}
    for e in sorted(src["external"], key=lambda e: e["externalid"]):
        if e["local_flag"]:
            continue
        dest_person = map_person(e["personid"])
        if dest_person is None or e["externalid"] in taken:
            continue
        out["external"].append({"externalid": e["externalid"], "personid": dest_person, "local_flag": None})
        taken.add(e["externalid"])
    for m in src["marks"]:
        if m["faceid"] in face_ids and m["personid"] in person_ids:
            pair = {"faceid": face_ids[m["faceid"]], "personid": person_ids[m["personid"]]}
            if pair not in out["marks"]:
                out["marks"].append(pair)

    # Albums.
    s_albums = {a["albumid"]: a for a in src["albums"]}
    album_ids = {}

    def map_album(aid):
        if aid in album_ids:
            return album_ids[aid]
        if aid not in s_albums:
            return None
        a = s_albums[aid]
        new = {"albumid": new_id(), "album_parentid": None, "album_type": a["album_type"],
               "album_name": a["album_name"], "thumbid": None, "thumb_auto": 0}
        out["albums"].append(new)
        album_ids[aid] = new["albumid"]
        if a["album_parentid"] is not None:
            new["album_parentid"] = map_album(a["album_parentid"])
        return new["albumid"]

    d_album_type = {a["albumid"]: a["album_type"] for a in out["albums"]}
    for album_type in TYPE_ORDER:
        filed = set()
        if album_type in EXCLUSIVE_TYPES:
            filed = {c["imageid"] for c in out["contents"] if d_album_type.get(c["albumid"]) == album_type}
        for c in src["contents"]:
            if c["albumid"] not in s_albums or s_albums[c["albumid"]]["album_type"] != album_type:
                continue
            if c["imageid"] not in image_ids or image_ids[c["imageid"]] in filed:
                continue
            album = map_album(c["albumid"])
            pair = {"albumid": album, "imageid": image_ids[c["imageid"]], "image_position": c["image_position"]}
            if all((x["albumid"], x["imageid"]) != (album, pair["imageid"]) for x in out["contents"]):
                out["contents"].append(pair)
            if album_type in EXCLUSIVE_TYPES:
                filed.add(image_ids[c["imageid"]])
    return out


def compare(expected, actual):
    problems = []
    for table in expected:
        e, a = expected[table], actual[table]
        if e == a:
            continue
        if isinstance(e, dict):
            for k in sorted(set(e) | set(a), key=repr):
                if e.get(k) != a.get(k):
                    problems.append("%s %r: expected %r, got %r" % (table, k, e.get(k), a.get(k)))
        elif isinstance(e, Counter):
            problems.append("%s: missing %r, unexpected %r" % (table, dict(e - a), dict(a - e)))
        else:
            problems.append("%s: missing %r, unexpected %r" % (
                table, [x for x in e if x not in a], [x for x in a if x not in e]))
    return problems


def main(dest_before, src, dest_after):
    expected = summarise(predict(load(dest_before), load(src)))
    actual = summarise(load(dest_after))
    # Persons' thumbnails that the merge does not choose by hand follow the persons' own rule; only
    # the hand-chosen ones are predicted.
    for k, v in expected["persons"].items():
        if v[3] is None and k in actual["persons"]:
            expected["persons"][k] = v[:3] + (actual["persons"][k][3],)
    problems = compare(expected, actual)
    if problems:
        print("\n".join(problems[:50]))
        return 1
    print("ok %d %d %d %d" % (len(actual["images"]), len(actual["faces"]), len(actual["persons"]),
                              sum(actual["albums"].values())))
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
