"""Gallery clustering and trimming transcribed step by step: single-linkage edges taken from the
highest score down with union by size, the trees' edge lists most recent first, depth-first preorder
walks, and the representative choice that cuts each tree at its lowest edge. Single precision where
the steps use it (numpy float32).

Reads JSON from standard input: {"ids": [...], "threshold": t, "limit": m, "pairs": [[i, j, s], ...]}
with i < j positions in ids; a pair not listed scores below the threshold. Scores are distinct.
Prints JSON {"clusters": [[ids...], ...], "trimmed": [count, ...], "components": [label, ...]}; the
labels are scipy's connected components of the graph of listed pairs at or above the threshold."""

import json
import sys
import threading

import numpy as np

F = np.float32


class Node:
    __slots__ = ("face_id", "leader", "ends", "tree_size")

    def __init__(self, face_id):
        self.face_id = face_id
        self.leader = self
        self.ends = []  # (edge, other node), most recently linked first
        self.tree_size = 1


class Edge:
    __slots__ = ("score", "nodes")

    def __init__(self, score):
        self.score = score


def walk(node, came_from, node_step, edge_test):
    if node_step(node) is False:
        return
    for edge, other in list(node.ends):
        if other is came_from:
            continue
        if edge_test(edge):
            walk(other, node, node_step, edge_test)


def face_ids(node, t, out):
    walk(node, None, lambda n: out.append(n.face_id), lambda e: e.score >= t)


def count(node, t):
    c = [0]

    def step(n):
        c[0] += 1

    walk(node, None, step, lambda e: e.score >= t)
    return c[0]


def low_edge(node, t):
    low = [None]

    def test(e):
        if t > e.score:
            return False
        if low[0] is None or low[0].score > e.score:
            low[0] = e
        return True

    walk(node, None, lambda n: None, test)
    return low[0]


class Representatives:
    def __init__(self):
        self.reps = []
        self.others = []

    def __call__(self, quota, node, t, carry):
        if quota == 0:
            face_ids(node, t, self.others)
            return
        e = low_edge(node, t)
        if e is None:
            assert quota == 1
            self.reps.append(node.face_id)
            return
        s = e.score
        t1 = F(s - F(1))
        e.score = F(s - F(2))
        n0, n1 = e.nodes
        c0 = count(n0, t1)
        c1 = count(n1, t1)
        assert quota <= c0 + c1
        carry = F(min(max(carry, F(-0.5)), F(0.5)))
        if c0 < c1:
            small, other, cs = n0, n1, c0
        else:
            small, other, cs = n1, n0, c1
        share = F(F(cs * quota) / F(c0 + c1))
        carry = F(carry + share)
        k = int(np.floor(np.float64(carry) + 0.5))
        k = min(max(k, 0), cs)
        self(k, small, t1, F(0))
        self(quota - k, other, t1, F(share - F(k)))


def cluster(ids, threshold, limit, pairs):
    threshold = F(threshold)
    nodes = [Node(i) for i in ids]
    records = sorted(((F(s), i, j) for i, j, s in pairs), key=lambda r: -float(r[0]))
    made = 0
    for s, i, j in records:
        if made == len(nodes) - 1 or threshold > s:
            break
        a, b = nodes[i], nodes[j]
        if a.leader is b.leader:
            continue
        edge = Edge(s)
        edge.nodes = (a, b)
        la, lb = a.leader, b.leader
        if la.tree_size < lb.tree_size:
            lb.tree_size += la.tree_size
            relabel, start = lb, a
        else:
            la.tree_size += lb.tree_size
            relabel, start = la, b

        def step(n, leader=relabel):
            if n.leader is leader:
                return False
            n.leader = leader

        walk(start, None, step, lambda e: True)
        a.ends.insert(0, (edge, b))
        b.ends.insert(0, (edge, a))
        made += 1
    clusters, trimmed = [], []
    for q in nodes:
        leader = q.leader
        if leader.tree_size == 0:
            continue
        size = leader.tree_size
        if limit < size:
            fn = Representatives()
            fn(limit, q, F(-10), F(0))
            out = fn.reps + fn.others
        else:
            out = []
            face_ids(q, F(-10), out)
        assert len(out) == size
        clusters.append(out)
        trimmed.append(min(size, limit))
        leader.tree_size = 0
    return clusters, trimmed


def main():
    case = json.load(sys.stdin)
    result = {}

    def run():
        clusters, trimmed = cluster(case["ids"], case["threshold"], case["limit"], case["pairs"])
        result["clusters"] = clusters
        result["trimmed"] = trimmed

    sys.setrecursionlimit(1000000)
    threading.stack_size(512 * 1024 * 1024)
    t = threading.Thread(target=run)
    t.start()
    t.join()

    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    n = len(case["ids"])
    kept = [(i, j) for i, j, s in case["pairs"] if F(s) >= F(case["threshold"])]
    rows = [i for i, _ in kept]
    cols = [j for _, j in kept]
    graph = coo_matrix((np.ones(len(kept)), (rows, cols)), shape=(n, n))
    _, labels = connected_components(graph, directed=False)
    result["components"] = [int(x) for x in labels]
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
