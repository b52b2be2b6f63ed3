#!/usr/bin/python3
"""The numpy anchor of the recognizer benchmark: the equality lookup model's feature sums of every query
template against every target template as BLAS matrix products of one-hot symbol encodings (one product
per stage, each feature's first symbol pair weighted by its scale), timed on random templates.

  recognition_bench_anchor.py SIDECAR QUERY TARGET   prints "pairs_per_second <x>"
"""

import json
import sys
import time

import numpy as np


def main(sidecar_path, n_query, n_target):
    with open(sidecar_path) as f:
        stages = json.load(f)["stages"]
    rng = np.random.default_rng(1)
    symbols = 37
    start = 0.0
    total = None
    for stage in stages:
        k = [f["sides"][0]["num_ordering_codes"] for f in stage]
        scale = np.array([np.frombuffer(np.uint32(f["scale"]).tobytes(), np.float32)[0] for f in stage],
                         dtype=np.float32)
        offset = sum(np.frombuffer(np.uint32(f["offset"]).tobytes(), np.float32)[0] for f in stage)
        length = sum(k)
        q = rng.integers(1, 37, size=(n_query, length), dtype=np.uint8)
        t = rng.integers(1, 37, size=(n_target, length), dtype=np.uint8)
        starts = np.cumsum([0] + k[:-1])
        t0 = time.perf_counter()
        # One-hot of each feature's first symbol (1 to 36): column f * 37 + symbol.
        cols = (np.arange(len(stage)) * symbols)[None, :]
        qh = np.zeros((n_query, len(stage) * symbols), dtype=np.float32)
        th = np.zeros((n_target, len(stage) * symbols), dtype=np.float32)
        rows_q = np.repeat(np.arange(n_query), len(stage))
        rows_t = np.repeat(np.arange(n_target), len(stage))
        qh[rows_q, (cols + q[:, starts]).ravel()] = np.repeat(scale[None, :], n_query, 0).ravel()
        th[rows_t, (cols + t[:, starts]).ravel()] = 1.0
        sums = qh @ th.T + np.float32(offset)
        start += time.perf_counter() - t0
        total = sums if total is None else total + sums
    print("pairs_per_second %.1f" % (n_query * n_target / start))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
