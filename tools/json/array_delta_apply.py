#!/usr/bin/env python3
"""Rebuilds new arrays from old ones and their deltas, by the reading rule of the array difference.

Input: a file of JSON lines {"old": [...], "new": [...], "delta": [...]}. Each delta is read left to
right: an integer i copies old[i]; an object {"b": i, "e": j} copies old[i:j]; an array inserts its
values, none of which may occur in the old array. Prints "ok <count>" when every line rebuilds its new
array exactly; otherwise prints the first failing line with what it rebuilt and exits 1.
"""
import json
import sys


def same(a, b):
    # JSON equality that keeps integers and reals apart (1 != 1.0), as the engine's values do.
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def apply(old, delta):
    out = []
    for step in delta:
        if isinstance(step, bool):
            raise ValueError("boolean instruction %r" % step)
        if isinstance(step, int):
            if not 0 <= step < len(old):
                raise ValueError("index %d outside the old array" % step)
            out.append(old[step])
        elif isinstance(step, dict):
            if set(step) != {"b", "e"}:
                raise ValueError("range object with keys %r" % sorted(step))
            b, e = step["b"], step["e"]
            if not 0 <= b < e <= len(old) or e - b < 2:
                raise ValueError("bad range %r over %d elements" % (step, len(old)))
            out.extend(old[b:e])
        elif isinstance(step, list):
            if not step:
                raise ValueError("empty insertion")
            for v in step:
                if any(same(v, o) for o in old):
                    raise ValueError("inserted value %r occurs in the old array" % (v,))
            out.extend(step)
        else:
            raise ValueError("instruction of unknown kind %r" % (step,))
    return out


def main():
    count = 0
    with open(sys.argv[1], encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            case = json.loads(line)
            try:
                rebuilt = apply(case["old"], case["delta"])
            except ValueError as e:
                print("line %d: %s: %s" % (number, e, line.strip()))
                return 1
            if not same(rebuilt, case["new"]):
                print("line %d: rebuilt %s, expected %s" % (number, json.dumps(rebuilt), line.strip()))
                return 1
            count += 1
    print("ok %d" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
