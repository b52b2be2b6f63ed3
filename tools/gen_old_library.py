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
    12                 version 12 with content: faces in the main file, the old person column
                       "facebook_id" and the old table "main.face_extracted"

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
FACES_12 = """CREATE TABLE faces (_df INTEGER, faceid INTEGER PRIMARY KEY, imageid INTEGER,
    personid INTEGER, bbox_x INTEGER, bbox_y INTEGER, bbox_w INTEGER, bbox_h INTEGER,
    left_eye_x FLOAT, left_eye_y FLOAT, right_eye_x FLOAT, right_eye_y FLOAT)"""
PERSONS = """CREATE TABLE persons (_df INTEGER, personid INTEGER PRIMARY KEY, first_name TEXT,
    last_name TEXT, thumbid INTEGER, thumb_jpeg BLOB, thumb_auto INTEGER DEFAULT 0,
    dirty_sem INTEGER DEFAULT 1, serial_number INTEGER DEFAULT 0)"""
PERSONS_12 = """CREATE TABLE persons (_df INTEGER, personid INTEGER PRIMARY KEY, first_name TEXT,
    last_name TEXT, facebook_id TEXT)"""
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


def write_version_12(folder):
    data = os.path.join(folder, "Vellumo Data")
    os.makedirs(data)
    con = connect(os.path.join(data, "library.db"))
    run(con, [CONFIG, IMAGES_22, IMAGE_FILES, FACES_12, PERSONS_12, ALBUMS, ALBUM_IMAGES, EXTRACTED_12,
              "INSERT INTO persons VALUES (NULL, 1, 'Ada', NULL, '100001')",
              ("INSERT INTO images (imageid, file_size, file_hash, image_width, image_height, image_date) "
               "VALUES (1, 1000, 'hash01', 100, 80, '20100101T120000')"),
              "INSERT INTO faces (faceid, imageid, personid, bbox_x, bbox_y, bbox_w, bbox_h) VALUES (1, 1, 1, 10, 20, 6, 8)",
              "INSERT INTO face_extracted VALUES (1, 0, x'ffd8')",
              "PRAGMA user_version = 12"])
    con.close()
    for name in ("faces.db", "templates.db", "images.db"):
        con = connect(os.path.join(data, name))
        con.close()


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
        "12": lambda: write_version_12(folder),
    }
    if kind not in makers:
        sys.stderr.write("unknown kind %s\n%s" % (kind, __doc__))
        return 2
    makers[kind]()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
