#!/usr/bin/env python3
"""The order in which a person list sorts by names, written from the rule the engine follows: each
"firstname" or "lastname" key (a leading "-" for descending) compares the names with ASCII-only case
folding (A-Z as a-z, every other byte as it is, bytes compared unsigned), a missing name before every
name; keys apply in turn and persons equal on every key keep their input order.

Reads {"persons": [[id, first or null, last or null], ...], "order": ["-lastname", ...]} as JSON on
stdin and prints the JSON list of ids in order.
"""
import json
import sys


def folded(text):
    if text is None:
        return (0, b"")
    data = text.encode("utf-8")
    return (1, bytes(b + 32 if 65 <= b <= 90 else b for b in data))


def main():
    spec = json.load(sys.stdin)
    rows = list(spec["persons"])
    column = {"firstname": 1, "lastname": 2}
    # Stable sorts from the last key to the first give the compound order.
    for key in reversed(spec["order"]):
        descending = key.startswith("-")
        name = key[1:] if descending else key
        if name not in column:
            continue
        rows.sort(key=lambda r, i=column[name]: folded(r[i]), reverse=descending)
    print(json.dumps([r[0] for r in rows]))


if __name__ == "__main__":
    main()
