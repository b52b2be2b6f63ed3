#!/usr/bin/env python3
"""Compares every table of two SQLite files row by row, each row found by its primary key (the declared
key columns; tables without one as multisets of rows), so that rows restored under new row ids still
match. Columns named in --ignore (TABLE.COLUMN, comma-separated) are left out.

Usage: compare_library_rows.py BEFORE AFTER [--ignore albums.serial_number,...]
Prints "equal <tables> <rows>" or the differences (exit 1).
"""
import argparse
import sqlite3
import sys
from collections import Counter


def tables(db):
    return sorted(r[0] for r in db.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"))


def rows(db, table, ignore):
    info = list(db.execute('PRAGMA table_info("%s")' % table))
    columns = [c[1] for c in info if "%s.%s" % (table, c[1]) not in ignore]
    key = [c[1] for c in sorted((c for c in info if c[5]), key=lambda c: c[5])]
    data = db.execute("SELECT %s FROM \"%s\"" % (", ".join('"%s"' % c for c in columns), table)).fetchall()
    if not key:
        return Counter(data)
    index = [columns.index(k) for k in key]
    return {tuple(r[i] for i in index): r for r in data}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("before")
    p.add_argument("after")
    p.add_argument("--ignore", default="")
    a = p.parse_args()
    ignore = set(filter(None, a.ignore.split(",")))
    before, after = sqlite3.connect(a.before), sqlite3.connect(a.after)
    problems = []
    if tables(before) != tables(after):
        problems.append("tables %r != %r" % (tables(before), tables(after)))
    count = 0
    for t in tables(before):
        if t not in tables(after):
            continue
        x, y = rows(before, t, ignore), rows(after, t, ignore)
        count += len(x)
        if x != y:
            if isinstance(x, dict):
                for k in sorted(set(x) | set(y), key=repr):
                    if x.get(k) != y.get(k):
                        problems.append("%s %r: %r -> %r" % (t, k, x.get(k), y.get(k)))
            else:
                problems.append("%s: %r -> %r" % (t, x - y, y - x))
    for line in problems[:30]:
        print(line)
    if problems:
        print("%d differences" % len(problems))
        return 1
    print("equal %d %d" % (len(tables(before)), count))
    return 0


if __name__ == "__main__":
    sys.exit(main())
