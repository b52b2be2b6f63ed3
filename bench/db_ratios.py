#!/usr/bin/env python3
"""Runs the database benchmarks of a Release build and prints each layer figure as a ratio to its raw
SQLite reference, beside the goal.

    bench/db_ratios.py BUILD_DIR [benchmark ...]

Each benchmark binary runs once with JSON output; ratios use CPU time (the machine may be shared, so
wall time waits on other work), except for references that run in a child process (the sqlite3 CLI),
whose work only wall time sees. A benchmark whose binary is missing is skipped with a note.
"""

import json
import os
import subprocess
import sys

# benchmark binary -> list of (layer case, raw reference case, goal)
# References measured in wall time: their work runs in a child process.
WALL_TIME = {"BM_CliCopy/iterations:2"}
PAIRS = {
    "db_transaction_bench": [
        ("BM_DbaUniqueInDeferred/0", "BM_RawUnique", 1.3),
        ("BM_DbaNestedInDeferred/0", "BM_RawNested", 1.3),
    ],
    "db_query_bench": [
        ("BM_DbaQueryLoadAndRead/0", "BM_RawQueryLoadAndRead/0", 1.3),
    ],
    "db_write_bench": [
        ("BM_DbaInsertOneTransaction/0", "BM_RawInsert/1", 1.3),
        ("BM_DbaInsertDeferred/0", "BM_RawInsert/1", None),
        ("BM_DbaUpdateKeyed/0/iterations:3", "BM_RawUpdateKeyed/1/iterations:3", 1.3),
    ],
    "photo_list_bench": [
        ("BM_PhotosSession/0/0", "BM_PhotosRawStatement/0/0", 1.5),
        ("BM_PhotosSession/0/1", "BM_PhotosRawStatement/0/1", 1.5),
        ("BM_PhotosSession/0/2", "BM_PhotosRawStatement/0/2", 1.5),
        ("BM_PhotosSession/2/0", "BM_PhotosRawStatement/2/0", 2.0),
        ("BM_PhotosSession/2/1", "BM_PhotosRawStatement/2/1", 2.0),
        ("BM_PhotosSession/2/2", "BM_PhotosRawStatement/2/2", 2.0),
    ],
    "album_handlers_bench": [
        ("BM_albums_handler", "BM_albums_raw_selects", 2.0),
        ("BM_add_photos_handler", "BM_add_photos_raw_statements", 2.0),
    ],
    "library_merge_bench": [
        ("BM_Merge/iterations:2", "BM_CliCopy/iterations:2", 2.5),
    ],
    "album_tree_bench": [
        ("BM_PhotoListLayer", "BM_PhotoListRaw/0", None),
    ],
    "faces_bench": [
        ("BM_Suggestions_Layer/iterations:3", "BM_Suggestions_Raw/iterations:3", None),
        ("BM_FaceDetails_Layer", "BM_FaceDetails_Raw", None),
    ],
}

UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def run(build, name):
    path = os.path.join(build, "bench", name)
    if not os.path.exists(path):
        print(f"{name}: not built, skipped")
        return {}
    wanted = sorted({case.split("/")[0] for pair in PAIRS[name] for case in pair[:2]})
    out = subprocess.run(
        [path, "--benchmark_format=json", "--benchmark_filter=^(" + "|".join(wanted) + ")"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        times[b["name"]] = (b["cpu_time"], b["real_time"]), UNIT[b["time_unit"]]
    return times


def seconds(times, case, wall):
    (cpu, real), unit = times[case]
    return (real if wall else cpu) * unit


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    names = sys.argv[2:] or list(PAIRS)
    print(f"{'layer case':40} {'layer ms':>11} {'raw ms':>11} {'ratio':>7} {'goal':>6}")
    for name in names:
        times = run(build, name)
        for layer, raw, goal in PAIRS[name]:
            if layer not in times or raw not in times:
                print(f"{layer:40} missing")
                continue
            wall = raw in WALL_TIME
            a, b = seconds(times, layer, wall), seconds(times, raw, wall)
            goal_text = f"{goal:.1f}" if goal else "-"
            note = " (wall time)" if wall else ""
            print(f"{layer:40} {a * 1e3:11.4f} {b * 1e3:11.4f} {a / b:7.2f} {goal_text:>6}{note}")


if __name__ == "__main__":
    main()
