"""numpy and scipy references for the face library's subject answers.

  matching_reference.py assign IN OUT
      IN: per line "ROWS COLS v..." (ROWS x COLS float.hex values, row by row). OUT: per line the column
      that scipy.optimize.linear_sum_assignment(maximize=True) gives each row, -1 for a row left without
      one (more rows than columns).
  matching_reference.py best-pairs IN OUT
      IN: per line "Q T v..." (the valid pair values of a subject pair with Q query and T target faces).
      OUT: per line the mean of the best floor(sqrt(v)) values as float.hex, or "none" when v is 0.
  matching_reference.py representatives IN OUT
      IN: per line "N K" then N template marks (0/1), N qualities and N x N pair values (float.hex, "x"
      for a pair without a value). OUT: per line the chosen faces in choice order: all when K >= N; else
      the face with the highest mean to the others, then each time the face whose mean to those chosen is
      lowest, then by quality (highest first, earliest on ties) faces with templates, then those without.
  matching_reference.py trans IN OUT
      IN: per line "self N" or "qt Q T", the subject of every combined position (query faces, then target
      faces), a comparable mark (0/1) per position, the score matrix as read back (Q x T, or N x N), for
      "qt" also both galleries' own self matrices (Q x Q, T x T), then the clusters of combined positions
      as "|"-separated lists. OUT: per line the transitive matrix (row by row, float.hex): the scores, with
      every cross-subject pair of a cluster whose plain score is not -31.0 set to min(20, score + 2 x the
      cluster's mean cross-subject value).
"""

import math
import sys

import numpy as np
from scipy.optimize import linear_sum_assignment


def assign(lines):
    out = []
    for line in lines:
        words = line.split()
        rows, cols = int(words[0]), int(words[1])
        values = np.array([float.fromhex(w) for w in words[2:]], dtype=np.float64).reshape(rows, cols)
        r, c = linear_sum_assignment(values, maximize=True)
        given = [-1] * rows
        for i, j in zip(r, c):
            given[i] = int(j)
        out.append(" ".join(str(g) for g in given))
    return out


def best_pairs(lines):
    out = []
    for line in lines:
        words = line.split()
        values = np.sort(np.array([float.fromhex(w) for w in words[2:]], dtype=np.float64))[::-1]
        keep = math.isqrt(len(values))
        out.append("none" if keep == 0 else float(values[:keep].mean()).hex())
    return out


def representatives(lines):
    out = []
    for line in lines:
        w = line.split()
        n, k = int(w[0]), int(w[1])
        templates = [w[2 + i] == "1" for i in range(n)]
        quality = [float.fromhex(x) for x in w[2 + n:2 + 2 * n]]
        vals = np.array([np.nan if x == "x" else float.fromhex(x) for x in w[2 + 2 * n:]]).reshape(n, n)
        np.fill_diagonal(vals, np.nan)
        if k < 1:
            out.append("")
            continue
        if k >= n:
            out.append(" ".join(str(i) for i in range(n)))
            continue
        chosen = []
        means = np.array([np.nanmean(r) if np.any(~np.isnan(r)) else np.nan for r in vals])
        if np.any(~np.isnan(means)):
            chosen.append(int(np.nanargmax(means)))
            while len(chosen) < k:
                sub = vals[:, chosen]
                m = np.array([np.nan if i in chosen or not np.any(~np.isnan(sub[i])) else np.nanmean(sub[i])
                              for i in range(n)])
                if not np.any(~np.isnan(m)):
                    break
                chosen.append(int(np.nanargmin(m)))
        for want in (True, False):
            rest = [i for i in range(n) if i not in chosen and templates[i] == want]
            rest.sort(key=lambda i: (-quality[i], i))
            for i in rest:
                if len(chosen) < k:
                    chosen.append(i)
        out.append(" ".join(str(i) for i in chosen))
    return out


def trans(lines):
    out = []
    for line in lines:
        w = line.split()
        is_self = w[0] == "self"
        if is_self:
            q = t = int(w[1])
            pos = 2
            total = q
        else:
            q, t = int(w[1]), int(w[2])
            pos = 3
            total = q + t

        def take(count):
            nonlocal pos
            vals = w[pos:pos + count]
            pos += count
            return vals

        subjects = [int(x) for x in take(total)]
        comparable = [x == "1" for x in take(total)]
        s = np.array([float.fromhex(x) for x in take(q * t)]).reshape(q, t)
        if not is_self:
            sq = np.array([float.fromhex(x) for x in take(q * q)]).reshape(q, q)
            st = np.array([float.fromhex(x) for x in take(t * t)]).reshape(t, t)
        clusters = [[int(x) for x in c.split(",")] for c in " ".join(w[pos:]).split("|") if c.strip()]

        def side(a):
            return 0 if is_self or a < q else 1

        def same_subject(a, b):
            return side(a) == side(b) and subjects[a] == subjects[b]

        def cluster_value(a, b):
            if is_self:
                if a == b:
                    return 30.0
                return s[a, b] if comparable[a] and comparable[b] else -31.0
            if side(a) == side(b):
                if a == b:
                    return 30.0
                if not (comparable[a] and comparable[b]):
                    return -31.0
                return sq[a, b] if side(a) == 0 else st[a - q, b - q]
            qa, tb = (a, b) if a < q else (b, a)
            return s[qa, tb - q] if comparable[qa] and comparable[tb] else -31.0

        def pair_score(row, col):
            if is_self and row == col:
                return 30.0
            c = col if is_self else col + q
            return s[row, col] if comparable[row] and comparable[c] else -31.0

        result = s.copy()
        for members in clusters:
            vals = [cluster_value(a, b) for a in members for b in members
                    if a != b and not same_subject(a, b)]
            vals = [v for v in vals if v != -31.0]
            boost = 2.0 * (float(np.mean(vals)) if vals else 0.0)
            for a in members:
                for b in members:
                    if a == b:
                        continue
                    if is_self:
                        if same_subject(a, b):
                            continue
                        row, col = a, b
                    else:
                        if a >= q or b < q:
                            continue
                        row, col = a, b - q
                    v = pair_score(row, col)
                    if v != -31.0:
                        result[row, col] = min(20.0, v + boost)
                        if is_self:
                            result[col, row] = result[row, col]
        out.append(" ".join(float(v).hex() for v in result.ravel()))
    return out


def main(argv):
    commands = {"assign": assign, "best-pairs": best_pairs, "representatives": representatives,
                "trans": trans}
    if len(argv) != 4 or argv[1] not in commands:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[2]) as f:
        lines = [line for line in f.read().splitlines() if line.strip()]
    with open(argv[3], "w") as f:
        f.write("\n".join(commands[argv[1]](lines)) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
