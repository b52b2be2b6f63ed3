"""numpy recomputation of a similarity matrix's reads over galleries whose face scores are known.

  gallery_reference.py IN OUT

IN, one item per line:
  self 0|1
  face SIDE ID COMPARABLE            a face of side q or t (a self matrix lists its faces once, as q)
  subject SIDE ID FACE...            a subject and its face ids in the gallery's order, subjects in order
  diff A B                           subjects marked different (self matrices)
  score QID TID BITS                 the stored score of a face pair (float32 bits), for every pair
  rank QSUBJECT MAX_COUNT MIN_BITS   a ranked list to compute
OUT, with every float as its float32 bits:
  face QID TID BITS                  the face score (30 for a face with itself, -31 without comparable templates)
  subject A B BITS                   the mean of all valid pairs (30 for a subject with itself and -30 for marked
                                     subjects, self matrices)
  best A B BITS|none                 the mean of the best floor(sqrt(v)) of the v valid pairs
  rank Q MAX MIN_BITS ID:BITS...     the ranked list
Sums are taken in float32 in the library's order (faces in subject order; best values in descending
order), so that the results agree bit for bit.
"""

import math
import sys

import numpy as np

F = np.float32


def bits(v):
    return int(np.array([v], dtype=np.float32).view(np.uint32)[0])


def from_bits(b):
    return float(np.array([int(b)], dtype=np.uint32).view(np.float32)[0])


def main(argv):
    is_self = False
    faces = {"q": {}, "t": {}}
    subjects = {"q": [], "t": []}
    members = {"q": {}, "t": {}}
    diffs = set()
    scores = {}
    ranks = []
    with open(argv[1]) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "self":
                is_self = w[1] == "1"
            elif w[0] == "face":
                faces[w[1]][int(w[2])] = w[3] == "1"
            elif w[0] == "subject":
                subjects[w[1]].append(int(w[2]))
                members[w[1]][int(w[2])] = [int(x) for x in w[3:]]
            elif w[0] == "diff":
                a, b = int(w[1]), int(w[2])
                diffs.add((a, b))
                diffs.add((b, a))
            elif w[0] == "score":
                scores[(int(w[1]), int(w[2]))] = from_bits(w[3])
            elif w[0] == "rank":
                ranks.append((int(w[1]), int(w[2]), w[3]))
    t_side = "q" if is_self else "t"

    def face_score(q, t):
        if is_self and q == t:
            return 30.0
        if not (faces["q"][q] and faces[t_side][t]):
            return None
        v = scores[(q, t)]
        return None if v == -31.0 else v

    def mean_all(a, b):
        total, count = F(0), 0
        for q in members["q"][a]:
            for t in members[t_side][b]:
                v = face_score(q, t)
                if v is None:
                    continue
                total = F(total + F(v))
                count += 1
        return -31.0 if count == 0 else float(F(total / F(count)))

    def best_pairs(qfaces, tfaces):
        values = [v for q in qfaces for t in tfaces for v in [face_score(q, t)] if v is not None]
        keep = math.isqrt(len(values))
        if keep == 0:
            return None
        top = sorted(values, reverse=True)[:keep]
        total = F(0)
        for v in top:
            total = F(total + F(v))
        return float(F(total / F(keep)))

    out = []
    for q in faces["q"]:
        for t in faces[t_side]:
            v = face_score(q, t)
            out.append("face %d %d %d" % (q, t, bits(-31.0 if v is None else v)))
    for a in subjects["q"]:
        for b in subjects[t_side]:
            if is_self and a == b:
                v = 30.0
            elif is_self and (a, b) in diffs:
                v = -30.0
            else:
                v = mean_all(a, b)
            out.append("subject %d %d %d" % (a, b, bits(v)))
            best = best_pairs(members["q"][a], members[t_side][b])
            out.append("best %d %d %s" % (a, b, "none" if best is None else bits(best)))
    for q, max_count, min_bits in ranks:
        min_score = from_bits(min_bits)
        candidates = []
        for t in subjects[t_side]:
            if is_self and t == q:
                s = 30.0
            elif is_self and (q, t) in diffs:
                s = -30.0
            else:
                s = best_pairs(members["q"][q], members[t_side][t])
                s = -31.0 if s is None else s
            candidates.append((t, s))
        listed = []
        # Stable: equal scores keep the subject order.
        for t, s in sorted(candidates, key=lambda c: -c[1]):
            if s == -31.0:
                continue
            if len(listed) >= max_count or s < min_score:
                break
            listed.append("%d:%d" % (t, bits(s)))
        out.append(("rank %d %d %s %s" % (q, max_count, min_bits, " ".join(listed))).rstrip())
    with open(argv[2], "w") as f:
        f.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
