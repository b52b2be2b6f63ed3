#!/usr/bin/python3
"""Recomputes, from a closed library whose face rows carry labelled faces, what face recognition must
have stored once idle, and compares it with what it stored.

  face_recognition_reference.py <library folder> <labels.json>

labels.json: {"labels": K, "stored": [[i, j, V], ...]}: the face library's score of a face of label i
against one of label j is V / 1024 (pairs i <= j; the table is symmetric).

Written from the descriptions of the recognition service, apart from its code:
  - a face's label is read back from its template bytes: the ordering symbol of its frontal
    templates' precodes, one of the generator's alphabet 1..d, 2d+1..3d (d = ceil(K / 2));
  - a person's clusters: single-linkage over the pair scores of the person's faces with a template the
    face library can read, joining pairs that score at least 3.0; each cluster's gallery holds at
    most 20 faces; the raw score of a face against a gallery is the mean of its pair scores, so it
    needs clusters of one label (checked);
  - the score of a face against a person: the best corrected score over the person's clusters whose
    raw score is at least -1.4, kept when it is at least 0.0; the correction is transcribed in
    score_correction_reference.py (numpy float32 steps, scipy's erfc and erfcinv);
  - the choice of the best suggestion: scores at least the library's suspect threshold (1.0 unless
    set), leaving out the persons the face is marked as not being and the persons already named on
    the face's photo; the highest score wins (among equal scores any);
  - the clusters of unidentified faces: with one face of each label on a photo, each label's faces
    share one cluster, and each cluster holds one label.
Prints one line per failed check and exits 1 when any failed.
"""

import json
import math
import os
import sqlite3
import sys

import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import connected_components

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "visimark"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "InternalLibs", "vmk", "tests"))

import data_form  # noqa: E402
from score_correction_reference import correct  # noqa: E402

FRONTAL = b"face.face.y0-y0-22-b-N"
CLUSTERING_THRESHOLD = 3.0
KEPT_PER_CLUSTER = 20
RAW_FLOOR = -1.4
CORRECTED_FLOOR = 0.0

failures = []


def fail(text):
    failures.append(text)
    print("FAIL:", text)


def frontal_symbols(entries, found):
    keys = {k: (t, v) for k, t, v in entries}
    if b"model" in keys and b"precodes" in keys:
        if keys[b"model"][1] == FRONTAL:
            for block in keys[b"precodes"][1]:
                for k, _, v in block:
                    if k == b"ordering":
                        found.add(v[0])
        return found
    for _, t, v in entries:
        if t == data_form.DICTIONARY:
            frontal_symbols(v, found)
        elif t == data_form.DICTIONARY_ARRAY:
            for e in v:
                frontal_symbols(e, found)
    return found


def label_of(template, alphabet):
    """The label of a template, or None when the bytes are not a face the generator made."""
    try:
        symbols = frontal_symbols(data_form.read(bytes(template)), set())
    except ValueError:
        return None
    if len(symbols) != 1 or next(iter(symbols)) not in alphabet:
        return None
    return alphabet.index(next(iter(symbols)))


def person_clusters(faces, labels, score):
    """Single-linkage clusters of the person's faces (lists of face ids)."""
    n = len(faces)
    rows, cols = [], []
    for a in range(n):
        for b in range(a + 1, n):
            if score(labels[faces[a]], labels[faces[b]]) >= CLUSTERING_THRESHOLD:
                rows.append(a)
                cols.append(b)
    graph = csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n))
    count, component = connected_components(graph, directed=False)
    return [[faces[i] for i in range(n) if component[i] == c] for c in range(count)]


def main(folder, labels_path):
    with open(labels_path) as f:
        desc = json.load(f)
    k = int(desc["labels"])
    d = max(1, math.ceil(k / 2))
    alphabet = list(range(1, d + 1)) + list(range(2 * d + 1, 3 * d + 1))
    stored = {}
    for i, j, v in desc["stored"]:
        stored[(i, j)] = stored[(j, i)] = v / 1024.0

    def score(a, b):
        return stored[(a, b)]

    db = sqlite3.connect("file:" + os.path.join(folder, "library.db") + "?mode=ro", uri=True)
    db.execute("ATTACH DATABASE ? AS templates", ("file:" + os.path.join(folder, "templates.db") + "?mode=ro",))
    faces = {}
    for fid, image, person, dirty, cluster, suspect, conf in db.execute(
            "SELECT faceid, imageid, personid, dirty_sem, clusterid, suspectid, suspect_conf FROM main.faces"):
        faces[fid] = dict(image=image, person=person, dirty=dirty, cluster=cluster, suspect=suspect, conf=conf)
    labels = {}
    for fid, template in db.execute("SELECT faceid, vmk_template FROM templates.face_templates"):
        label = label_of(template, alphabet)
        if label is not None:
            labels[fid] = label
    persons = [p for (p,) in db.execute("SELECT personid FROM main.persons ORDER BY personid")]
    refused = set(db.execute("SELECT faceid, personid FROM main.not_persons"))
    row = db.execute("SELECT val FROM main.config_vars WHERE name = 'recognition/suspect_threshold'").fetchone()
    threshold = float(json.loads(row[0])) if row else 1.0
    stored_suspects = {(f, p): s for f, p, s in db.execute(
        "SELECT s.faceid, s.personid, s.vmk_score FROM main.face_suspects s JOIN main.faces f USING (faceid) "
        "WHERE f.personid IS NULL")}
    dirty_persons = db.execute("SELECT count(*) FROM main.persons WHERE dirty_sem <> 0").fetchone()[0]
    db.close()
    if dirty_persons:
        fail("%d persons are still marked" % dirty_persons)

    # Each person's galleries: (label, faces kept).
    galleries = {}
    for p in persons:
        named = sorted(f for f, r in faces.items() if r["person"] == p and r["dirty"] is not None and f in labels)
        galleries[p] = []
        for cluster in person_clusters(named, labels, score) if named else []:
            kinds = {labels[f] for f in cluster}
            if len(kinds) != 1:
                fail("person %d: a cluster of several labels %s" % (p, sorted(kinds)))
                continue
            galleries[p].append((kinds.pop(), min(len(cluster), KEPT_PER_CLUSTER)))

    unidentified = sorted(f for f, r in faces.items() if r["person"] is None and r["dirty"] is not None)
    expected_suspects = {}
    with np.errstate(all="ignore"):
        for f in unidentified:
            if faces[f]["dirty"] != 0:
                fail("face %d: dirty_sem %s" % (f, faces[f]["dirty"]))
            for p in persons:
                best = None
                for label, n in galleries[p]:
                    raw = np.float32(score(labels[f], label))
                    if float(raw) < RAW_FLOOR:
                        continue
                    c = correct(float(raw), n)
                    if best is None or c > best:
                        best = c
                if best is not None and best >= CORRECTED_FLOOR:
                    expected_suspects[(f, p)] = float(best)

    for key in sorted(set(expected_suspects) | set(stored_suspects)):
        want, got = expected_suspects.get(key), stored_suspects.get(key)
        if want is None or got is None or abs(want - got) > 1e-6 * max(1.0, abs(want)):
            fail("suggestion %s: recomputed %s, stored %s" % (key, want, got))

    for f in unidentified:
        image = faces[f]["image"]
        on_photo = {r["person"] for r in faces.values() if r["image"] == image and r["person"] is not None}
        candidates = {p: s for (g, p), s in expected_suspects.items()
                      if g == f and s >= threshold and (f, p) not in refused and p not in on_photo}
        got = faces[f]["suspect"]
        if not candidates:
            if got is not None:
                fail("face %d: suggested %s, none expected" % (f, got))
            continue
        top = max(candidates.values())
        winners = sorted(p for p, s in candidates.items() if s == top)
        if got not in winners:
            fail("face %d: suggested %s, expected one of %s" % (f, got, winners))
        elif faces[f]["conf"] is None or abs(faces[f]["conf"] - top) > 1e-6 * max(1.0, abs(top)):
            fail("face %d: confidence %s, expected %s" % (f, faces[f]["conf"], top))

    clusters_of_label = {}
    labels_of_cluster = {}
    for f in unidentified:
        if f not in labels:
            continue
        c = faces[f]["cluster"]
        if c is None:
            fail("face %d has no cluster" % f)
            continue
        clusters_of_label.setdefault(labels[f], set()).add(c)
        labels_of_cluster.setdefault(c, set()).add(labels[f])
    for label, clusters in sorted(clusters_of_label.items()):
        if len(clusters) != 1:
            fail("label %d is in %d clusters" % (label, len(clusters)))
    for cluster, held in sorted(labels_of_cluster.items()):
        if len(held) != 1:
            fail("cluster %d holds labels %s" % (cluster, sorted(held)))

    print("faces %d, unidentified %d, suggestions %d, suggested faces %d, failures %d" % (
        len(faces), len(unidentified), len(expected_suspects),
        sum(1 for f in unidentified if faces[f]["suspect"] is not None), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
