#!/usr/bin/env python3
"""Recomputes the derived columns of a closed library file from the stored rows and reports every
album and person group whose stored values differ.

Albums: the photos of an album's branch (the album and its live descendants) that are present; dates
from the visible ones (all of them when none is visible) in date order: first, median at (n - 1) // 2,
last, each written "<date> <precision>[ <original date>]". Thumbnail: a user's photo ("thumb_auto" 0)
stays while it has a file and lies in the branch; otherwise the first visible photo in date order, else
the first hidden one, else none.

Groups: a user's photo stays while it is present and shows any live face; otherwise the present photo
with the most live faces of the group's members, newest first among equals, visible photos before
hidden ones; else none.

Usage: library_summaries.py LIBRARY_DB  -> prints "ok <albums> <groups>" or the differences (exit 1).
"""
import sqlite3
import sys
from collections import defaultdict


def main(path):
    db = sqlite3.connect(path)
    q = db.execute
    images = {r[0]: r[1:] for r in q(
        "SELECT imageid, image_date, image_date_precision, image_date_orig, present, hidden FROM images")}
    with_files = {r[0] for r in q("SELECT DISTINCT imageid FROM image_files")}
    contents = defaultdict(set)
    for album, image in q("SELECT albumid, imageid FROM album_images"):
        contents[album].add(image)
    albums = {r[0]: r[1:] for r in q(
        "SELECT albumid, album_parentid, date_first, date_median, date_last, thumbid, thumb_auto "
        "FROM albums WHERE _df IS NULL")}
    children = defaultdict(list)
    for album, row in albums.items():
        if row[0] is not None:
            children[row[0]].append(album)

    def branch(album):
        out, stack = {album}, [album]
        while stack:
            for c in children[stack.pop()]:
                if c not in out:
                    out.add(c)
                    stack.append(c)
        return out

    def order_key(i):
        date, precision, orig, _, _ = images[i]
        return (date, precision, orig or "")

    def text(i):
        date, precision, orig, _, _ = images[i]
        return "%s %d%s" % (date, precision, " " + orig if orig else "")

    problems = []
    for album, (parent, first, median, last, thumb, auto) in sorted(albums.items()):
        b = branch(album)
        photos = set()
        for a in b:
            photos |= contents[a]
        usable = sorted((i for i in photos if i in images and images[i][3]), key=order_key)
        visible = [i for i in usable if not images[i][4]]
        dated = visible or usable
        want = (text(dated[0]), text(dated[(len(dated) - 1) // 2]), text(dated[-1])) if dated else (None,) * 3
        if (first, median, last) != want:
            problems.append("album %d dates %r, expected %r" % (album, (first, median, last), want))
        keep = (thumb is not None and not auto and thumb in with_files and
                any(thumb in contents[a] for a in b))
        if not keep:
            expected = visible[0] if visible else (usable[0] if usable else None)
            if thumb != expected:
                problems.append("album %d thumbnail %r, expected %r" % (album, thumb, expected))

    faces = defaultdict(list)  # photo -> persons of its live faces (None when unassigned)
    for image, person in q("SELECT imageid, personid FROM faces WHERE _df IS NULL"):
        faces[image].append(person)
    members = defaultdict(set)
    for group, person in q("SELECT groupid, personid FROM person_groups"):
        members[group].add(person)
    groups = list(q("SELECT groupid, thumbid, thumb_auto FROM groups WHERE _df IS NULL ORDER BY groupid"))
    for group, thumb, auto in groups:
        if thumb is not None and not auto and thumb in images and images[thumb][3] and faces[thumb]:
            continue
        best = {}
        for image, persons in faces.items():
            if image not in images or not images[image][3]:
                continue
            n = sum(1 for p in persons if p in members[group])
            if n:
                best[image] = (not images[image][4], n, images[image][0])
        expected = max(best, key=lambda i: best[i]) if best else None
        if thumb != expected:
            # Equal in visibility, count and date: the order between them is the database's.
            if thumb is None or thumb not in best or best[thumb] != best[expected]:
                problems.append("group %d thumbnail %r, expected %r" % (group, thumb, expected))
    for p in problems[:20]:
        print(p)
    if problems:
        print("%d differences" % len(problems))
        return 1
    print("ok %d %d" % (len(albums), len(groups)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
