"""The schema of a new library, written by hand from the library's table descriptions.

Each database file of a library's data folder maps to its tables. A table gives its columns in
declaration order as (name, declared type, DEFAULT text or None, CONST); NOT NULL is enforced by the
engine's insert code and never appears in the schema. `key` is the primary key in order: a single
INTEGER column becomes the INTEGER PRIMARY KEY (the row id), any other key a table-level PRIMARY KEY
clause, which SQLite backs with its own unique index. `indexes` are the engine's own indexes as
(column, unique). References are listed apart, with the delete action they must have.

Nothing here is read from the engine's declarations: a change on either side shows as a difference.
"""

I, F, T, B = "INTEGER", "FLOAT", "TEXT", "BLOB"
CONST = True


def table(columns, key, indexes=()):
    return {"columns": columns, "key": key, "indexes": list(indexes)}


def col(name, sql_type, default=None, const=False):
    return (name, sql_type, default, const)


MARKER = col("_df", I)  # the soft-delete marker comes first in every undo table

FILES = {
    "library.db": {
        "config_vars": table([col("name", T, const=CONST), col("val", T, "'null'")], ["name"]),
        "albums": table(
            [MARKER, col("albumid", I, const=CONST), col("album_parentid", I), col("album_type", T, "'fixed'"),
             col("album_name", T), col("date_first", T), col("date_median", T), col("date_last", T),
             col("thumbid", I), col("thumb_auto", I, "0"), col("serial_number", I, "0")],
            ["albumid"], [("album_parentid", False), ("thumbid", False)]),
        "album_images": table(
            [col("albumid", I, const=CONST), col("imageid", I, const=CONST), col("image_position", I)],
            ["albumid", "imageid"], [("imageid", False)]),
        "faces": table(
            [MARKER, col("faceid", I, const=CONST), col("imageid", I, const=CONST), col("personid", I),
             col("suspectid", I), col("suspect_conf", F), col("clusterid", I), col("tag_x", I), col("tag_y", I),
             col("bbox_x", I), col("bbox_y", I), col("bbox_w", I), col("bbox_h", I), col("bbox_rotate", F),
             col("left_eye_x", F), col("left_eye_y", F), col("right_eye_x", F), col("right_eye_y", F),
             col("face_width", I), col("face_height", I), col("dirty_sem", I), col("serial_number", I, "0")],
            ["faceid"],
            [("imageid", False), ("personid", False), ("suspectid", False), ("clusterid", False),
             ("dirty_sem", False)]),
        "face_clusters": table([col("clusterid", I, const=CONST), col("face_count", I, "0")], ["clusterid"]),
        "face_suspects": table(
            [col("faceid", I, const=CONST), col("personid", I, const=CONST), col("vmk_score", F)],
            ["faceid", "personid"], [("personid", False)]),
        "groups": table(
            [MARKER, col("groupid", I, const=CONST), col("group_name", T), col("thumbid", I),
             col("thumb_auto", I, "0"), col("serial_number", I, "0")],
            ["groupid"], [("thumbid", False)]),
        "image_files": table(
            [col("file_path", T, const=CONST), col("file_date", T), col("imageid", I)],
            ["file_path"], [("imageid", False)]),
        "image_fragments": table(
            [col("imageid", I, const=CONST), col("frag_num", I, const=CONST), col("frag_size", I, const=CONST),
             col("frag_hash", T, const=CONST), col("enc_hash", T, const=CONST), col("restore_files", T)],
            ["imageid", "frag_num"]),
        "images": table(
            [col("imageid", I, const=CONST), col("parentid", I), col("file_size", I, const=CONST),
             col("file_hash", T, const=CONST), col("image_width", I, const=CONST),
             col("image_height", I, const=CONST), col("image_date", T), col("image_date_precision", I, "0"),
             col("image_date_orig", T), col("caption", T), col("present", I, "0"), col("processed", I, "0"),
             col("hidden", I, "0"), col("manipulations", T), col("serial_number", I, "0"), col("add_date", T),
             col("backup_flag", I), col("restore_flag", I)],
            ["imageid"], [("file_hash", True)]),
        "not_persons": table(
            [col("faceid", I, const=CONST), col("personid", I, const=CONST)],
            ["faceid", "personid"], [("personid", False)]),
        "person_groups": table(
            [col("groupid", I, const=CONST), col("personid", I, const=CONST)],
            ["groupid", "personid"], [("personid", False)]),
        "persons": table(
            [MARKER, col("personid", I, const=CONST), col("first_name", T), col("last_name", T),
             col("thumbid", I), col("thumb_jpeg", B), col("thumb_auto", I, "0"), col("dirty_sem", I, "1"),
             col("serial_number", I, "0")],
            ["personid"], [("thumbid", False), ("dirty_sem", False)]),
        "external_persons": table(
            [col("externalid", T, const=CONST), col("personid", I), col("local_flag", I)],
            ["externalid"], [("personid", False)]),
        "transfers": table(
            [col("transferid", I, const=CONST), col("transfer_albumid", I, const=CONST),
             col("transfer_imageid", I, const=CONST), col("transfer_peerid", T), col("transfer_state", I, "0")],
            ["transferid", "transfer_albumid", "transfer_imageid"], [("transfer_imageid", False)]),
    },
    "faces.db": {
        "face_extracted": table(
            [col("faceid", I, const=CONST), col("serial_number", I), col("extracted_face", B), col("version", I)],
            ["faceid"]),
    },
    "templates.db": {
        "face_templates": table([col("faceid", I, const=CONST), col("vmk_template", B)], ["faceid"]),
    },
    "images.db": {
        "image_thumbnails": table(
            [col("imageid", I, const=CONST), col("serial_number", I), col("image_thumbnail", B), col("version", I)],
            ["imageid"]),
    },
    "quiverly.db": {
        "quiverly_emails": table(
            [MARKER, col("emailid", I, const=CONST), col("email_hash", T, const=CONST),
             col("header", T, const=CONST), col("date_received", T, const=CONST)],
            ["emailid"], [("email_hash", True)]),
        "quiverly_files": table(
            [col("file_hash", T, const=CONST), col("file_size", I, const=CONST), col("file_state", I, "1")],
            ["file_hash"]),
        "quiverly_thumbs": table([col("file_hash", T, const=CONST), col("file_thumbnail", B)], ["file_hash"]),
        "quiverly_email_files": table(
            [col("emailid", I, const=CONST), col("file_hash", T, const=CONST), col("file_metadata", T)],
            ["emailid", "file_hash"], [("file_hash", False)]),
    },
}

# The connection's temporary tables (they live only as long as the connection).
TEMPORARY = {
    "transfers_current": table(
        [col("imageid", I, const=CONST), col("engineid", T, const=CONST), col("accountid", T, const=CONST),
         col("available", I, "0"), col("transfer_bytes", I), col("transfer_total", I)],
        ["imageid", "engineid"]),
}

# An account's album-permission table, once one has been made ("album_perms_" and a number). None of
# its columns is flagged for an index; "albumid" gets one by the layer's rule for referencing columns
# that do not lead the primary key.
ALBUM_PERMISSIONS = table(
    [col("album_type", T, const=CONST), col("albumid", I, const=CONST), col("entityid", T, const=CONST),
     col("permission", I)],
    ["album_type", "albumid", "entityid"], [("albumid", False)])

# References (referencing table, column, referenced table, delete action), all within one file; the
# referenced column is the referenced table's key. Nullable columns are set to NULL when the referenced
# row goes, NOT NULL ones go with it; updates of a key always follow. An album-permission table's
# "albumid" cascades although it may be NULL: a row with a NULL album speaks for the whole library.
CASCADE, SET_NULL = "cascade", "set null"
REFERENCES = [
    ("quiverly_thumbs", "file_hash", "quiverly_files", CASCADE),
    ("quiverly_email_files", "emailid", "quiverly_emails", CASCADE),
    ("quiverly_email_files", "file_hash", "quiverly_files", CASCADE),
    ("albums", "album_parentid", "albums", SET_NULL),
    ("albums", "thumbid", "images", SET_NULL),
    ("album_images", "albumid", "albums", CASCADE),
    ("album_images", "imageid", "images", CASCADE),
    ("image_files", "imageid", "images", CASCADE),
    ("image_fragments", "imageid", "images", CASCADE),
    ("faces", "imageid", "images", CASCADE),
    ("faces", "personid", "persons", SET_NULL),
    ("faces", "clusterid", "face_clusters", SET_NULL),
    ("faces", "suspectid", "persons", SET_NULL),
    ("face_suspects", "faceid", "faces", CASCADE),
    ("face_suspects", "personid", "persons", CASCADE),
    ("not_persons", "faceid", "faces", CASCADE),
    ("not_persons", "personid", "persons", CASCADE),
    ("persons", "thumbid", "faces", SET_NULL),
    ("person_groups", "personid", "persons", CASCADE),
    ("person_groups", "groupid", "groups", CASCADE),
    ("external_persons", "personid", "persons", CASCADE),
    ("groups", "thumbid", "images", SET_NULL),
    ("transfers", "transfer_imageid", "images", CASCADE),
]
ALBUM_PERMISSIONS_REFERENCE = ("albumid", "albums", CASCADE)

# "face_count" of a cluster counts the faces whose "clusterid" names it.
COUNTERS = [("face_clusters", "face_count", "faces", "clusterid")]

# The per-user database "vellumo.db".
USER_FILES = {
    "vellumo.db": {
        "config_vars": table([col("name", T, const=CONST), col("val", T)], ["name"]),
        "reg_outbox": table([col("file_name", T, const=CONST), col("file_data", T, const=CONST)], ["file_name"]),
        "peers": table(
            [col("peerid", I, const=CONST), col("account_id", T), col("link_id", T), col("link_hash", T),
             col("peer_name", T), col("profile_sn", I), col("peer_email", T), col("invite_message", T),
             col("invite_images", T), col("peer_sn", I, "0"), col("peer_state", I, "0")],
            ["peerid"], [("account_id", True), ("link_id", True), ("link_hash", True)]),
        "peer_profile": table(
            [col("peerid", I, const=CONST), col("profile_sn", I), col("profile_photo", B), col("profile_sig", T)],
            ["peerid"]),
        "peer_groups": table(
            [MARKER, col("groupid", I, const=CONST), col("group_guid", T, const=CONST), col("group_name", T)],
            ["groupid"], [("group_guid", True)]),
        "peers_in_groups": table(
            [col("groupid", I, const=CONST), col("peerid", I, const=CONST)],
            ["groupid", "peerid"], [("peerid", False)]),
    },
}

USER_TEMPORARY = {
    "peer_engines": table([col("engineid", T, const=CONST), col("peerid", I, const=CONST)], ["peerid", "engineid"]),
    "peer_libraries": table(
        [col("engineid", T, const=CONST), col("lib_handle", T, "'null'", CONST), col("lib_data", T, "'null'")],
        ["engineid", "lib_handle"]),
}

USER_REFERENCES = [
    ("peer_profile", "peerid", "peers", CASCADE),
    ("peers_in_groups", "peerid", "peers", CASCADE),
    ("peers_in_groups", "groupid", "peer_groups", CASCADE),
]
