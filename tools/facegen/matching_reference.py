"""numpy and scipy references for the face library's subject answers.

  matching_reference.py assign IN OUT
      IN: per line "ROWS COLS v..." (ROWS x COLS float.hex values, row by row). OUT: per line the column
      that scipy.optimize.linear_sum_assignment(maximize=True) gives each row, -1 for a row left without
      one (more rows than columns).
  matching_reference.py best-pairs IN OUT
      IN: per line "Q T v..." (the valid pair values of a subject pair with Q query and T target faces).
      OUT: per line the mean of the best floor(sqrt(v)) values as float.hex, or "none" when v is 0.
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


def main(argv):
    commands = {"assign": assign, "best-pairs": best_pairs}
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
