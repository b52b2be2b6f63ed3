#!/usr/bin/env python3
"""Writes library folders in the layouts that older engine versions left, for the upgrade tests.

    gen_old_library.py KIND FOLDER

makes FOLDER/"Vellumo Data" with "library.db" and the side files of that era. KIND is one of
    22                 version 22: face boxes stored by their top-left corner, photos at processed 2,
                       templates of the old recognition library, soft-deleted rows, albums whose
                       children have other types, present flags that disagree with the file rows
    22-two-local-ids   version 22 whose person has two local external ids (the upgrade must refuse it)
    28                 version 28: boxes by their centre, processed 2, templates
    30                 version 30: as 28, templates kept by the version
    31-no-images       a current library (version 31) whose "images.db" was deleted
    31-no-templates    a current library whose "templates.db" was deleted
    32                 a library of a later version
    2, 3, 10, 12, 20   libraries of older eras, all with one content (photos, an album tree, persons,
                       faces, person groups) in the layout of their time: at 2 the face JPEGs and
                       recognition prototypes in "faces", photos without a date and faces without a
                       person or both eyes below 6 and 4, the persons column "facebook_id" below 11, the
                       table "main.face_extracted" at 10 and 12, no local external ids below 19, album
                       thumbnails from 8 and album dates from 16, no group thumbnails

The layouts are written here on their own, from the description of each era's tables, and never from
the engine's declarations: columns that later versions added are left out, so the upgrade has to add
them. Only the Python standard library is used.
"""

import os
import sqlite3
import sys

# Columns of each era, as plain SQLite declarations (older versions wrote neither NOT NULL nor
# FOREIGN KEY clauses either; the engine checks both itself).
IMAGES_22 = """CREATE TABLE images (imageid INTEGER PRIMARY KEY, parentid INTEGER, file_size INTEGER,
    file_hash TEXT, image_width INTEGER, image_height INTEGER, image_date TEXT,
    image_date_precision INTEGER DEFAULT 0, image_date_orig TEXT, caption TEXT,
    present INTEGER DEFAULT 0, processed INTEGER DEFAULT 0, hidden INTEGER DEFAULT 0,
    manipulations TEXT, serial_number INTEGER DEFAULT 0, add_date TEXT)"""
IMAGES_28 = IMAGES_22[:-1] + ", backup_flag INTEGER, restore_flag INTEGER)"
IMAGE_FILES = "CREATE TABLE image_files (file_path TEXT PRIMARY KEY, file_date TEXT, imageid INTEGER)"
FACES_22 = """CREATE TABLE faces (_df INTEGER, faceid INTEGER PRIMARY KEY, imageid INTEGER,
    personid INTEGER, suspectid INTEGER, suspect_conf FLOAT, tag_x INTEGER, tag_y INTEGER,
    bbox_x INTEGER, bbox_y INTEGER, bbox_w INTEGER, bbox_h INTEGER, left_eye_x FLOAT,
    left_eye_y FLOAT, right_eye_x FLOAT, right_eye_y FLOAT, dirty_sem INTEGER,
    serial_number INTEGER DEFAULT 0)"""
FACES_28 = """CREATE TABLE faces (_df INTEGER, faceid INTEGER PRIMARY KEY, imageid INTEGER,
    personid INTEGER, suspectid INTEGER, suspect_conf FLOAT, clusterid INTEGER, tag_x INTEGER,
    tag_y INTEGER, bbox_x INTEGER, bbox_y INTEGER, bbox_w INTEGER, bbox_h INTEGER, bbox_rotate FLOAT,
    left_eye_x FLOAT, left_eye_y FLOAT, right_eye_x FLOAT, right_eye_y FLOAT, face_width INTEGER,
    face_height INTEGER, dirty_sem INTEGER, serial_number INTEGER DEFAULT 0)"""
PERSONS = """CREATE TABLE persons (_df INTEGER, personid INTEGER PRIMARY KEY, first_name TEXT,
    last_name TEXT, thumbid INTEGER, thumb_jpeg BLOB, thumb_auto INTEGER DEFAULT 0,
    dirty_sem INTEGER DEFAULT 1, serial_number INTEGER DEFAULT 0)"""
EXTERNAL_PERSONS = "CREATE TABLE external_persons (externalid TEXT PRIMARY KEY, personid INTEGER, local_flag INTEGER)"
ALBUMS = """CREATE TABLE albums (_df INTEGER, albumid INTEGER PRIMARY KEY, album_parentid INTEGER,
    album_type TEXT DEFAULT 'fixed', album_name TEXT, date_first TEXT, date_median TEXT, date_last TEXT,
    thumbid INTEGER, thumb_auto INTEGER DEFAULT 0, serial_number INTEGER DEFAULT 0)"""
ALBUM_IMAGES = "CREATE TABLE album_images (albumid INTEGER, imageid INTEGER, image_position INTEGER, PRIMARY KEY (albumid, imageid))"
GROUPS = """CREATE TABLE groups (_df INTEGER, groupid INTEGER PRIMARY KEY, group_name TEXT,
    thumbid INTEGER)"""
NOT_PERSONS = "CREATE TABLE not_persons (faceid INTEGER, personid INTEGER, PRIMARY KEY (faceid, personid))"
CONFIG = "CREATE TABLE config_vars (name TEXT PRIMARY KEY, val TEXT)"
EXTRACTED = "CREATE TABLE face_extracted (faceid INTEGER PRIMARY KEY, serial_number INTEGER, extracted_face BLOB, version INTEGER)"
EXTRACTED_12 = "CREATE TABLE face_extracted (faceid INTEGER PRIMARY KEY, serial_number INTEGER, extracted_face BLOB)"
TEMPLATES = "CREATE TABLE face_templates (faceid INTEGER PRIMARY KEY, vmk_template BLOB)"
THUMBNAILS = "CREATE TABLE image_thumbnails (imageid INTEGER PRIMARY KEY, serial_number INTEGER, image_thumbnail BLOB, version INTEGER)"
QUIVERLY = [
    "CREATE TABLE quiverly_emails (_df INTEGER, emailid INTEGER PRIMARY KEY, email_hash TEXT, header TEXT, date_received TEXT)",
    "CREATE TABLE quiverly_files (file_hash TEXT PRIMARY KEY, file_size INTEGER, file_state INTEGER DEFAULT 1)",
    "CREATE TABLE quiverly_thumbs (file_hash TEXT PRIMARY KEY, thumb BLOB)",
    "CREATE TABLE quiverly_email_files (emailid INTEGER, file_hash TEXT, file_metadata TEXT, PRIMARY KEY (emailid, file_hash))",
]

# Photos of the box cases: (imageid, manipulations). Every photo has one face whose box has its
# corner (or, from version 23 on, its centre) at (10, 20) and is 6 wide and 8 high.
BOX_PHOTOS = [
    (1, None),                                   # never edited
    (2, '[{"rotate":90}]'),                      # quarter turn: width and height swap
    (3, '[{"rcrop":[50,50,40,40,45]}]'),         # 45 degrees: no swap
    (4, '[{"rcrop":[50,50,40,40,135]}]'),        # 135 degrees: no swap
    (5, '[]'),                                   # edited back to nothing
    (6, '[{"rotate":-90},{"mirror":true}]'),     # -90 counts as 270: swap
]


def connect(path):
    con = sqlite3.connect(path)
    con.isolation_level = None
    return con


def run(con, statements):
    con.execute("BEGIN")
    for s in statements:
        if isinstance(s, tuple):
            con.execute(*s)
        else:
            con.execute(s)
    con.execute("COMMIT")


def side_files(data, version, skip=()):
    """The side databases of a version (3 on); `skip` names files that were deleted."""
    layout = {"faces.db": [EXTRACTED], "templates.db": [TEMPLATES], "images.db": [THUMBNAILS]}
    if version >= 24:
        layout["quiverly.db"] = QUIVERLY
    for name, tables in layout.items():
        if name in skip:
            continue
        con = connect(os.path.join(data, name))
        run(con, tables)
        con.close()


def photo_rows(photos, processed):
    rows = []
    for imageid, edits in photos:
        rows.append(("INSERT INTO images (imageid, file_size, file_hash, image_width, image_height, "
                     "image_date, present, processed, manipulations, add_date) VALUES (?,?,?,?,?,?,?,?,?,?)",
                     (imageid, 1000 + imageid, "hash%02d" % imageid, 100, 80, "20100101T120000",
                      0 if imageid <= 2 else 1, processed, edits, "20110101T000000")))
    return rows


def write_library(folder, version, skip_side=(), two_local_ids=False):
    data = os.path.join(folder, "Vellumo Data")
    os.makedirs(data)
    con = connect(os.path.join(data, "library.db"))
    centre = version >= 23
    statements = [CONFIG, IMAGES_28 if version >= 28 else IMAGES_22, IMAGE_FILES,
                  FACES_28 if version >= 28 else FACES_22, PERSONS, EXTERNAL_PERSONS, ALBUMS, ALBUM_IMAGES,
                  GROUPS, NOT_PERSONS]
    statements += photo_rows(BOX_PHOTOS, 2)
    # Files only for photos 1 and 2; their present flags were stored the wrong way round.
    statements += [("INSERT INTO image_files VALUES (?,?,?)", ("/photos/%d.jpg" % i, "20100101T120000", i))
                   for i in (1, 2)]
    for imageid, _ in BOX_PHOTOS:
        x, y = (13, 24) if centre else (10, 20)
        statements.append(("INSERT INTO faces (faceid, imageid, personid, bbox_x, bbox_y, bbox_w, bbox_h, "
                           "dirty_sem) VALUES (?,?,?,?,?,?,?,1)", (imageid, imageid, 1 if imageid == 1 else None,
                                                                  x, y, 6, 8)))
    # A face tagged by hand on the turned photo, without a box: the box steps leave it alone.
    statements.append("INSERT INTO faces (faceid, imageid, personid, tag_x, tag_y, dirty_sem) VALUES (7, 2, 1, 5, 5, 1)")
    statements += [
        "INSERT INTO persons (personid, first_name) VALUES (1, 'Ada')",
        "INSERT INTO persons (_df, personid, first_name) VALUES (1, 2, 'Gone')",
        "INSERT INTO external_persons VALUES ('vl:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', 1, 1)",
        "INSERT INTO external_persons VALUES ('vl:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB', 2, 1)",
        # A parent of type event, a child and a grandchild still of type fixed.
        "INSERT INTO albums (albumid, album_parentid, album_type, album_name) VALUES (1, NULL, 'event', 'Trips')",
        "INSERT INTO albums (albumid, album_parentid, album_type, album_name) VALUES (2, 1, 'fixed', 'Alps')",
        "INSERT INTO albums (albumid, album_parentid, album_type, album_name) VALUES (3, 2, 'fixed', 'Day one')",
        "INSERT INTO albums (_df, albumid, album_parentid, album_type, album_name) VALUES (1, 4, NULL, 'fixed', 'Deleted')",
        "INSERT INTO album_images VALUES (2, 1, 0)",
        "INSERT INTO groups (groupid, group_name) VALUES (1, 'Family')",
        # A not-a-person mark on a face that has its person since: removed by every open.
        "INSERT INTO not_persons VALUES (1, 2)",
        "INSERT INTO not_persons VALUES (2, 1)",
        "INSERT INTO config_vars VALUES ('db/soft_delete_count', '2')",
        "PRAGMA user_version = %d" % version,
    ]
    if two_local_ids:
        statements.append("INSERT INTO external_persons VALUES ('vl:CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC', 1, 1)")
    run(con, statements)
    con.close()
    side_files(data, version, skip_side)
    # Templates of the faces that detection made, in the recognition library's old form.
    if "templates.db" not in skip_side:
        con = connect(os.path.join(data, "templates.db"))
        run(con, [("INSERT INTO face_templates VALUES (?, ?)", (i, bytes([i]) * 16)) for i, _ in BOX_PHOTOS])
        con.close()
    if "faces.db" not in skip_side:
        con = connect(os.path.join(data, "faces.db"))
        run(con, [("INSERT INTO face_extracted VALUES (?, 0, ?, 2)", (i, b"\xff\xd8" + bytes(8))) for i, _ in BOX_PHOTOS])
        con.close()


# ----- libraries of the older eras (versions 2, 3, 10, 12 and 20) --------------------------------------
# One content in every era: photos with dates, hidden flags and files, an album tree with contents,
# persons, faces and person groups. What each era's layout could not hold is left out; what it held in a
# place that later versions moved is put there.

# (imageid, image_date, precision, hidden, has a file, add_date). Dates None are NULL below version 6,
# where a photo could be stored without a date; later eras carry the date the engine gave it then.
ERA_PHOTOS = [
    (1, "20010501T120000", 0, 0, True, "20090101T000000"),
    (2, "20030701T080000", 0, 0, True, "20090101T000000"),
    (3, "20020301T090000", 0, 1, True, "20090101T000000"),
    (4, "20040101T000000", 0, 0, False, "20090101T000000"),   # no file: not present
    (5, "20020601T000000", 3, 0, True, "20090101T000000"),
    (6, "20050101T000000", 0, 1, True, "20090101T000000"),
    (7, None, 0, 0, True, "20110101T000000"),
    (8, None, 0, 1, True, "20110202T000000"),
]
# (albumid, parentid, name); album 7 is soft-deleted where the layout can mark it.
ERA_ALBUMS = [(1, None, "Trips"), (2, 1, "Alps"), (3, 2, "Day one"), (4, None, "Home"),
              (5, None, "Empty"), (6, None, "All hidden"), (7, None, "Deleted")]
ERA_ALBUM_IMAGES = [(2, 1), (2, 3), (3, 2), (3, 5), (4, 4), (4, 7), (4, 8), (6, 3), (6, 6), (7, 1)]
# (personid, first name, Facebook id); person 3 repeats person 1's Facebook id, person 4 is deleted.
ERA_PERSONS = [(1, "Ada", "100001"), (2, "Bob", "100002"), (3, "Cy", "100001"), (4, "Gone", "100004")]
# (faceid, imageid, personid, has eyes: "all", "some" or "none"). Faces 5 and 8 have neither a person
# nor both eyes: versions below 4 drop them.
ERA_FACES = [(1, 1, 1, "all"), (2, 2, 1, "all"), (3, 5, 2, "all"), (4, 2, 2, "all"),
             (5, 3, None, "some"), (6, 6, None, "all"), (7, 1, 1, "none"), (8, 7, None, "none")]
# (groupid, name, members)
ERA_GROUPS = [(1, "Family", (1, 2)), (2, "Friends", (3,)), (3, "Nobody", ())]
# Extracted faces in the main database (versions 10 and 12): (faceid, serial_number). Face 2's is
# stale (its face is at serial 0) and face 99 does not exist: neither moves.
ERA_EXTRACTED = [(1, 0), (2, 1), (3, 0), (99, 0)]
# Faces that carry a JPEG in the version-2 layout.
ERA_JPEG_FACES = (1, 2, 3, 6)
EXTRACTED_SIZE = 100000


def face_jpeg(faceid):
    """A stand-in JPEG of a face: large enough that moving it out shrinks the main file."""
    return b"\xff\xd8" + bytes([faceid]) * (EXTRACTED_SIZE - 2)


def era_date(photo, version):
    imageid, date, precision, hidden, has_file, add_date = photo
    if date is None and version >= 6:
        return add_date, 0
    return date, precision


def album_summaries():
    """Dates and thumbnails of the albums as the engine kept them (thumbnails from version 8, dates from
    16): over the branch's present photos, the dates of the visible ones (of all when
    none is visible) in date order, and the first visible photo (the first photo when all are hidden)."""
    children = {}
    for albumid, parent, _ in ERA_ALBUMS:
        children.setdefault(parent, []).append(albumid)
    photos = {p[0]: p for p in ERA_PHOTOS}
    out = {}
    for albumid, _, _ in ERA_ALBUMS:
        branch, todo = set(), [albumid]
        while todo:
            a = todo.pop()
            branch.add(a)
            todo += children.get(a, [])
        ids = sorted({i for a, i in ERA_ALBUM_IMAGES if a in branch})
        usable = [photos[i] for i in ids if photos[i][4]]
        usable.sort(key=lambda p: era_date(p, 20))
        visible = [p for p in usable if not p[3]] or usable
        if not usable:
            out[albumid] = (None, None, None, None)
            continue
        texts = ["%s %d" % era_date(p, 20) for p in visible]
        thumb = ([p for p in usable if not p[3]] or usable)[0][0]
        out[albumid] = (texts[0], texts[(len(texts) - 1) // 2], texts[-1], thumb)
    return out


def write_era(folder, version):
    data = os.path.join(folder, "Vellumo Data")
    os.makedirs(data)
    con = connect(os.path.join(data, "library.db"))
    marked = version >= 10   # undo tables with their delete marker
    images = ["imageid INTEGER PRIMARY KEY", "file_size INTEGER", "file_hash TEXT", "image_width INTEGER",
              "image_height INTEGER", "image_date TEXT", "present INTEGER", "processed INTEGER",
              "hidden INTEGER", "manipulations TEXT", "add_date TEXT"]
    if version >= 6:
        images += ["image_date_precision INTEGER DEFAULT 0", "image_date_orig TEXT", "caption TEXT",
                   "serial_number INTEGER DEFAULT 0"]
    faces = ["faceid INTEGER PRIMARY KEY", "imageid INTEGER", "personid INTEGER", "tag_x INTEGER",
             "tag_y INTEGER", "bbox_x INTEGER", "bbox_y INTEGER", "bbox_w INTEGER", "bbox_h INTEGER",
             "left_eye_x FLOAT", "left_eye_y FLOAT", "right_eye_x FLOAT", "right_eye_y FLOAT"]
    if version <= 2:
        faces += ["face_jpeg BLOB", "prototype BLOB"]
    if marked:
        faces = ["_df INTEGER"] + faces + ["suspectid INTEGER", "suspect_conf FLOAT", "dirty_sem INTEGER"]
    if version == 10 or version >= 20:
        # Version 12's layout is left without it: the column the upgrade adds joins at serial 0.
        faces.append("serial_number INTEGER DEFAULT 0")
    persons = ["personid INTEGER PRIMARY KEY", "first_name TEXT", "last_name TEXT"]
    if marked:
        persons = ["_df INTEGER"] + persons + ["thumbid INTEGER", "thumb_jpeg BLOB"]
    if version < 11:
        persons.append("facebook_id TEXT")
    albums = ["albumid INTEGER PRIMARY KEY", "album_parentid INTEGER", "album_type TEXT DEFAULT 'fixed'",
              "album_name TEXT"]
    if marked:
        albums = ["_df INTEGER"] + albums
    if version >= 8:
        albums += ["thumbid INTEGER", "thumb_auto INTEGER DEFAULT 0", "serial_number INTEGER DEFAULT 0"]
    if version >= 16:
        albums += ["date_first TEXT", "date_median TEXT", "date_last TEXT"]
    groups = ["groupid INTEGER PRIMARY KEY", "group_name TEXT"]
    if marked:
        groups = ["_df INTEGER"] + groups

    def table(name, columns):
        return "CREATE TABLE %s (%s)" % (name, ", ".join(columns))

    statements = [CONFIG, table("images", images), IMAGE_FILES, table("faces", faces),
                  table("persons", persons), table("albums", albums), ALBUM_IMAGES, table("groups", groups),
                  "CREATE TABLE person_groups (groupid INTEGER, personid INTEGER, PRIMARY KEY (groupid, personid))"]
    if version >= 11:
        statements.append(EXTERNAL_PERSONS)
    if version in (10, 12):
        statements.append(EXTRACTED_12)

    for photo in ERA_PHOTOS:
        imageid, _, _, hidden, has_file, add_date = photo
        date, precision = era_date(photo, version)
        # Below version 4 detection left no mark on photos it had not finished.
        processed = None if version < 4 and imageid in (1, 4) else 2
        row = {"imageid": imageid, "file_size": 1000 + imageid, "file_hash": "hash%02d" % imageid,
               "image_width": 100, "image_height": 80, "image_date": date, "present": 1 if has_file else 0,
               "processed": processed, "hidden": hidden, "manipulations": None, "add_date": add_date}
        if version >= 6:
            row["image_date_precision"] = precision
        statements.append(insert("images", row))
        if has_file:
            statements.append(insert("image_files", {"file_path": "/photos/%d.jpg" % imageid,
                                                     "file_date": "20100101T120000", "imageid": imageid}))
    for faceid, imageid, personid, eyes in ERA_FACES:
        row = {"faceid": faceid, "imageid": imageid, "personid": personid, "bbox_x": 10, "bbox_y": 20,
               "bbox_w": 6, "bbox_h": 8}
        if eyes != "none":
            row.update({"left_eye_x": 1.5, "left_eye_y": 2.5, "right_eye_x": 4.5})
        if eyes == "all":
            row["right_eye_y"] = 2.5
        if version <= 2:
            row["prototype"] = bytes([faceid]) * 64
            if faceid in ERA_JPEG_FACES:
                row["face_jpeg"] = face_jpeg(faceid)
        if marked:
            row["dirty_sem"] = 1
        statements.append(insert("faces", row))
    for personid, name, facebook_id in ERA_PERSONS:
        if personid == 4 and not marked:
            continue
        row = {"personid": personid, "first_name": name}
        if marked and personid == 4:
            row["_df"] = 1
        if "facebook_id TEXT" in persons:
            row["facebook_id"] = facebook_id
        statements.append(insert("persons", row))
        if version >= 11 and personid != 3:
            statements.append(insert("external_persons", {"externalid": "facebook:" + facebook_id,
                                                          "personid": personid, "local_flag": None}))
        if version >= 19:
            statements.append(insert("external_persons", {"externalid": "vl:" + chr(ord("A") + personid) * 32,
                                                          "personid": personid, "local_flag": 1}))
    summaries = album_summaries()
    for albumid, parent, name in ERA_ALBUMS:
        if albumid == 7 and not marked:
            continue
        row = {"albumid": albumid, "album_parentid": parent, "album_name": name}
        if marked and albumid == 7:
            row["_df"] = 1
        first, median, last, thumb = summaries[albumid]
        if version >= 8:
            row.update({"thumbid": thumb, "thumb_auto": 1})
        if version >= 16:
            row.update({"date_first": first, "date_median": median, "date_last": last})
        statements.append(insert("albums", row))
    for albumid, imageid in ERA_ALBUM_IMAGES:
        if albumid == 7 and not marked:
            continue
        statements.append(insert("album_images", {"albumid": albumid, "imageid": imageid,
                                                  "image_position": None}))
    for groupid, name, members in ERA_GROUPS:
        statements.append(insert("groups", {"groupid": groupid, "group_name": name}))
        statements += [insert("person_groups", {"groupid": groupid, "personid": p}) for p in members]
    if version in (10, 12):
        statements += [insert("face_extracted", {"faceid": f, "serial_number": s,
                                                 "extracted_face": face_jpeg(f)}) for f, s in ERA_EXTRACTED]
    if marked:
        statements.append("INSERT INTO config_vars VALUES ('db/soft_delete_count', '3')")
    statements.append("PRAGMA user_version = %d" % version)
    run(con, statements)
    con.close()
    # Side databases from version 3 on; the extracted faces kept their own file only from version 13.
    if version >= 3:
        extracted = [EXTRACTED] if version >= 13 else []
        for name, tables in (("templates.db", [TEMPLATES]), ("images.db", [THUMBNAILS]), ("faces.db", extracted)):
            con = connect(os.path.join(data, name))
            run(con, tables + [("INSERT INTO face_templates VALUES (?, ?)", (f[0], bytes([f[0]]) * 16))
                               for f in ERA_FACES if tables == [TEMPLATES]])
            con.close()


def insert(table, row):
    columns = list(row)
    return ("INSERT INTO %s (%s) VALUES (%s)" % (table, ", ".join(columns), ", ".join("?" * len(columns))),
            tuple(row[c] for c in columns))


def write_version_32(folder):
    write_library(folder, 31)
    con = connect(os.path.join(folder, "Vellumo Data", "library.db"))
    run(con, ["CREATE TABLE later_things (thing TEXT)", "PRAGMA user_version = 32"])
    con.close()


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    kind, folder = argv[1], argv[2]
    makers = {
        "22": lambda: write_library(folder, 22),
        "22-two-local-ids": lambda: write_library(folder, 22, two_local_ids=True),
        "28": lambda: write_library(folder, 28),
        "30": lambda: write_library(folder, 30),
        "31-no-images": lambda: write_library(folder, 31, skip_side=("images.db",)),
        "31-no-templates": lambda: write_library(folder, 31, skip_side=("templates.db",)),
        "32": lambda: write_version_32(folder),
        "2": lambda: write_era(folder, 2),
        "3": lambda: write_era(folder, 3),
        "10": lambda: write_era(folder, 10),
        "12": lambda: write_era(folder, 12),
        "20": lambda: write_era(folder, 20),
    }
    if kind not in makers:
        sys.stderr.write("unknown kind %s\n%s" % (kind, __doc__))
        return 2
    makers[kind]()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
