"""Average-linkage references for the face library's clusterer, from scipy.

  clustering_reference.py cases SEED COUNT OUT

writes COUNT random symmetric float32 score matrices to OUT, each followed by what scipy's
average linkage (on distances = 64 - score) makes of it: the number m of merges whose average score lies above
the case's min_cost, and for every cluster count k from n down to n - m the partition of
scipy.cluster.hierarchy.cut_tree at k clusters, as one label per item.

A case is kept only when every decision of the linkage is clear at the clusterer's 1/1024 storage: at each
merge the best and the second-best cluster pair differ by more than GAP, and no merge average lies within
GAP of min_cost (a naive float64 recomputation checks this; scipy gives the expected answer).

Format (one case):
  case N MIN_COST M                 MIN_COST as float.hex
  N lines of N float.hex values     the score matrix (float32 values)
  cut K L0 L1 ... L(N-1)            for K = N, N-1, ..., N-M
"""

import sys

import numpy as np
from scipy.cluster.hierarchy import cut_tree, linkage
from scipy.spatial.distance import squareform

GAP = 0.02
# Distances are SHIFT - score: scipy wants them non-negative, and a constant shift keeps every average
# linkage decision.
SHIFT = 64.0


def random_scores(rng):
    n = int(rng.integers(3, 21))
    groups = rng.integers(0, max(1, n // 3), size=n)
    s = rng.uniform(-1.2, 0.2, size=(n, n))
    same = groups[:, None] == groups[None, :]
    s[same] = rng.uniform(0.2, 1.6, size=int(same.sum()))
    s = np.triu(s, 1)
    s = (s + s.T).astype(np.float32)
    np.fill_diagonal(s, np.float32(30.0))
    return s


def clear_decisions(s, min_cost):
    """True when every merge above min_cost is chosen by more than GAP, and none lies within GAP of it."""
    n = len(s)
    clusters = [[k] for k in range(n)]
    sd = s.astype(np.float64)
    while len(clusters) > 1:
        pairs = []
        for a in range(len(clusters)):
            for b in range(a + 1, len(clusters)):
                pairs.append(sd[np.ix_(clusters[a], clusters[b])].mean())
        order = sorted(range(len(pairs)), key=lambda p: -pairs[p])
        best = pairs[order[0]]
        if abs(best - min_cost) <= GAP:
            return False
        if best <= min_cost:
            return True
        if len(order) > 1 and best - pairs[order[1]] <= GAP:
            return False
        idx = order[0]
        for a in range(len(clusters)):
            for b in range(a + 1, len(clusters)):
                if idx == 0:
                    clusters[a] = clusters[a] + clusters[b]
                    del clusters[b]
                    break
                idx -= 1
            else:
                continue
            break
    return True


def write_case(out, s, min_cost):
    n = len(s)
    z = linkage(squareform(SHIFT - s.astype(np.float64), checks=False), method="average")
    m = int(np.sum(SHIFT - z[:, 2] > min_cost))
    out.write("case %d %s %d\n" % (n, float(min_cost).hex(), m))
    for row in s:
        out.write(" ".join(float(v).hex() for v in row) + "\n")
    for k in range(n, n - m - 1, -1):
        labels = cut_tree(z, n_clusters=k).ravel()
        out.write("cut %d %s\n" % (k, " ".join(str(int(v)) for v in labels)))


def cases(seed, count, path):
    rng = np.random.default_rng(seed)
    min_cost = np.float32(-0.5)
    with open(path, "w") as out:
        written = 0
        while written < count:
            s = random_scores(rng)
            # The diagonal does not take part in the linkage.
            if not clear_decisions(s, float(min_cost)):
                continue
            write_case(out, s, min_cost)
            written += 1


def main(argv):
    if len(argv) != 5 or argv[1] != "cases":
        sys.stderr.write(__doc__)
        return 2
    cases(int(argv[2]), int(argv[3]), argv[4])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
