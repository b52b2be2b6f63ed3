#!/usr/bin/env python3
"""Album sharing rules computed straight from their definition, over a closed library file.

Usage: album_permissions_oracle.py LIBRARY_DB TABLE VIEWER...

Each VIEWER is "entity:group,group,..." (a peer with its groups) or "entity:" (a peer group alone).
Prints one line per viewer, "entity|visible albums|visible photos", then "sharing|shared albums"; ids in
ascending order, comma-separated, "-" for none.

The rules, as the engine's users see them:
- levels, from an album up: the album, its parent album, ..., the root of the top album's type, the
  whole library; a level "concerns" a viewer when it has a row whose entity is NULL (the policy) or the
  viewer or one of its groups; the nearest concerning level decides; no such level means denied;
- within a level the strongest row wins: the viewer's own rows over its groups' over the policy, and a
  deny over an allow of the same kind; rows naming both an album type and an album are ignored;
- an album that is not live, or that hangs below one that is not, is denied and not shared; a walk that
  comes back to an album it has seen denies (and does not share) what it walked;
- a photo is visible when a live visible album holds it;
- sharing: the nearest level that has an allow row of anybody, or a policy deny, decides; an allow row
  shares, a policy deny alone does not; no such level does not share.
"""

import sqlite3
import sys


def main():
    path, table = sys.argv[1], sys.argv[2]
    if not table.startswith("album_perms_") or not table[len("album_perms_"):].isdigit():
        raise SystemExit("bad table name")
    viewers = []
    for viewer in sys.argv[3:]:
        entity, _, groups = viewer.partition(":")
        viewers.append((entity, {g for g in groups.split(",") if g}))

    db = sqlite3.connect("file:" + path + "?mode=ro", uri=True)
    parent = {}
    album_type = {}
    for albumid, parentid, atype in db.execute(
        "SELECT albumid, album_parentid, album_type FROM albums WHERE _df IS NULL"
    ):
        parent[albumid] = parentid
        album_type[albumid] = atype
    contents = {}
    for albumid, imageid in db.execute("SELECT albumid, imageid FROM album_images"):
        contents.setdefault(albumid, set()).add(imageid)
    rows = []
    for atype, albumid, entity, permission in db.execute(
        "SELECT album_type, albumid, entityid, permission FROM " + table
    ):
        if atype is not None and albumid is not None:
            continue
        rows.append((atype, albumid, entity, permission))
    db.close()

    def levels(album):
        """The levels from the album up, in order; None where the walk breaks off (an album that is not
        live, or one met again)."""
        seen = set()
        current = album
        while True:
            if current in seen or current not in parent:
                yield None
                return
            seen.add(current)
            yield ("album", current)
            if parent[current] is None:
                yield ("type", album_type[current])
                yield ("library", None)
                return
            current = parent[current]

    def level_of(row):
        atype, albumid, _, _ = row
        if albumid is not None:
            return ("album", albumid)
        if atype is not None:
            return ("type", atype)
        return ("library", None)

    by_level = {}
    for row in rows:
        by_level.setdefault(level_of(row), []).append(row)

    def strength(row, entity, groups):
        _, _, who, permission = row
        if who is None:
            kind = 1
        elif who == entity:
            kind = 3
        elif who in groups:
            kind = 2
        else:
            return None
        return (kind, permission == 2)

    def visible(album, entity, groups):
        for level in levels(album):
            if level is None:
                return False
            found = [s for s in (strength(r, entity, groups) for r in by_level.get(level, [])) if s]
            if found:
                _, denies = max(found)
                return not denies
        return False

    def shared(album):
        for level in levels(album):
            if level is None:
                return False
            level_rows = by_level.get(level, [])
            if any(r[3] == 1 for r in level_rows):
                return True
            if any(r[2] is None and r[3] == 2 for r in level_rows):
                return False
        return False

    def text(ids):
        return ",".join(str(i) for i in sorted(ids)) or "-"

    for entity, groups in viewers:
        albums = {a for a in parent if visible(a, entity, groups)}
        photos = set()
        for a in albums:
            photos |= contents.get(a, set())
        print(entity + "|" + text(albums) + "|" + text(photos))
    print("sharing|" + text(a for a in parent if shared(a)))


if __name__ == "__main__":
    main()
