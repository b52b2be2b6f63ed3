"""The score table of the clustering benchmark and scipy's time on it.

  python3 recognition_blocks_scipy.py N SEED OUT

Writes the upper triangle (i < j, row by row) of a symmetric float32 table of N faces' pair scores
(normal, mean 0, spread 2) to OUT, and prints the best of three times, in seconds, of scipy's
minimum_spanning_tree on the negated scores of the same table (dense input)."""

import sys
import time

import numpy as np
from scipy.sparse.csgraph import minimum_spanning_tree


def main():
    n, seed, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rng = np.random.default_rng(seed)
    upper = rng.normal(0.0, 2.0, n * (n - 1) // 2).astype(np.float32)
    upper.tofile(out)
    table = np.zeros((n, n), dtype=np.float32)
    table[np.triu_indices(n, 1)] = upper
    negated = -(table + table.T)
    best = None
    for _ in range(3):
        start = time.perf_counter()
        minimum_spanning_tree(negated)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    print("%.6f" % best)


if __name__ == "__main__":
    main()
