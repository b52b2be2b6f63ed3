#!/usr/bin/env python3
"""Recomputes, from the photos of a closed library file, what its albums and person groups should show,
and prints every stored value that differs.

    summary_oracle.py LIBRARY_DB

Albums: over the photos of the album's branch (the album and its live descendants) that are present, the
first, median ((n - 1) // 2) and last date of the visible ones in date order (of all of them when none is
visible), and as thumbnail the first visible photo in date order (the first photo when all are hidden),
unless a user's choice still has a file and lies in the branch. Groups: the present photo with the most
faces of the group's members (visible photos first, hidden ones when no visible photo qualifies), the
newest first among equals, unless a user's choice is present and shows a face.

Exit status 0 when everything agrees, 1 otherwise. Only the Python standard library is used; the rules
are written here on their own, apart from the engine.
"""

import sqlite3
import sys


def date_text(row):
    date, precision, orig = row
    return "%s %d" % (date, precision) + ("" if orig is None else " " + orig)


def album_differences(con):
    albums = con.execute("SELECT albumid, album_parentid, date_first, date_median, date_last, thumbid, "
                         "thumb_auto FROM albums WHERE _df IS NULL").fetchall()
    children = {}
    for albumid, parent, *_ in albums:
        children.setdefault(parent, []).append(albumid)
    photos = {r[0]: r[1:] for r in con.execute(
        "SELECT imageid, image_date, image_date_precision, image_date_orig, present, hidden FROM images")}
    contents = con.execute("SELECT albumid, imageid FROM album_images").fetchall()
    with_file = {r[0] for r in con.execute("SELECT DISTINCT imageid FROM image_files")}
    out = []
    for albumid, _, first, median, last, thumbid, thumb_auto in albums:
        branch, todo = set(), [albumid]
        while todo:
            a = todo.pop()
            if a in branch:
                continue
            branch.add(a)
            todo += children.get(a, [])
        ids = {i for a, i in contents if a in branch and i in photos}
        usable = sorted((i for i in ids if photos[i][3]),
                        key=lambda i: (photos[i][0], photos[i][1], photos[i][2] or ""))
        visible = [i for i in usable if not photos[i][4]]
        dated = visible or usable
        want = [date_text(photos[i][:3]) for i in (dated[0], dated[(len(dated) - 1) // 2], dated[-1])] \
            if dated else [None, None, None]
        for name, have, expected in zip(("date_first", "date_median", "date_last"), (first, median, last),
                                        want):
            if have != expected:
                out.append("album %d %s: stored %r, expected %r" % (albumid, name, have, expected))
        if thumbid is not None and not thumb_auto and thumbid in with_file and any(
                a in branch and i == thumbid for a, i in contents):
            expected = thumbid
        else:
            expected = (visible or usable or [None])[0]
        if thumbid != expected:
            out.append("album %d thumbid: stored %r, expected %r" % (albumid, thumbid, expected))
    return out


def group_differences(con):
    out = []
    groups = con.execute("SELECT groupid, thumbid, thumb_auto FROM groups WHERE _df IS NULL").fetchall()
    for groupid, thumbid, thumb_auto in groups:
        if thumbid is not None and not thumb_auto and con.execute(
                "SELECT count(*) FROM faces f JOIN images i ON f.imageid = i.imageid WHERE f._df IS NULL "
                "AND f.imageid = ? AND i.present", (thumbid,)).fetchone()[0]:
            continue
        expected = None
        for hidden_too in (False, True):
            rows = con.execute(
                "SELECT i.imageid, count(f.faceid), i.image_date FROM faces f JOIN images i ON f.imageid = "
                "i.imageid WHERE f._df IS NULL AND i.present AND (? OR NOT i.hidden) AND f.personid IN "
                "(SELECT personid FROM person_groups WHERE groupid = ?) GROUP BY i.imageid",
                (hidden_too, groupid)).fetchall()
            if rows:
                rows.sort(key=lambda r: r[2], reverse=True)
                rows.sort(key=lambda r: r[1], reverse=True)
                if len(rows) > 1 and rows[0][1:] == rows[1][1:]:
                    out.append("group %d: photos %d and %d tie" % (groupid, rows[0][0], rows[1][0]))
                expected = rows[0][0]
                break
        if thumbid != expected:
            out.append("group %d thumbid: stored %r, expected %r" % (groupid, thumbid, expected))
    return out


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    con = sqlite3.connect(argv[1])
    differences = album_differences(con) + group_differences(con)
    for line in differences:
        print(line)
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
