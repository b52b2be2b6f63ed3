#!/usr/bin/python3
"""Generates every preset the tests use (the engine preset included), the scenes and the corrupt cases
below --out, one folder each.

Each folder is written beside its final name and renamed into place, so a test never sees half a tree.
The bench preset is left to the benchmarks, which generate it themselves.
"""

import argparse
import os
import shutil
import sys
from concurrent.futures import ProcessPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corrupt  # noqa: E402
import detection  # noqa: E402
import engine  # noqa: E402
import scenes  # noqa: E402

PRESETS = ("never", "always", "pattern", "profile", "probe", "legacy", "mixed")
JOBS = PRESETS + ("engine", "scenes", "corrupt")


def _run(job, out):
    final = os.path.join(out, job)
    tmp = final + ".partial"
    shutil.rmtree(tmp, ignore_errors=True)
    if job == "scenes":
        scenes.write_all(tmp)
    elif job == "corrupt":
        corrupt.generate(tmp)
    elif job == "engine":
        engine.generate(tmp)
    else:
        detection.generate_preset(job, tmp)
    shutil.rmtree(final, ignore_errors=True)
    os.rename(tmp, final)
    return job


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--out", required=True)
    args = p.parse_args()
    os.makedirs(args.out, exist_ok=True)
    workers = max(1, min(4, len(os.sched_getaffinity(0))))
    with ProcessPoolExecutor(max_workers=workers) as pool:
        for job in pool.map(_run, JOBS, [args.out] * len(JOBS)):
            print("generated", job)
    return 0


if __name__ == "__main__":
    sys.exit(main())
