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


def main(argv):
    commands = {"assign": assign, "best-pairs": best_pairs, "representatives": representatives}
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
