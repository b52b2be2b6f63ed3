#!/usr/bin/env python3
"""Compares the files of a library's data folder, or a user database, with the schema of expected.py.

    check.py DATA_FOLDER [--album-permissions NAME ...] [--temporary FILE]
    check.py --user USER_FOLDER [--temporary FILE]

Reads every file with Python's sqlite3 (PRAGMA table_info, index_list, index_info and the trigger
names and texts of sqlite_master). --album-permissions names the album-permission tables that must
exist in "library.db"; --temporary gives a JSON file with what the engine's open connection reports
for its temporary tables ({"table_info": {table: rows}, "index_list": {table: rows}, "triggers":
[names]}; every value a text or null, an index_list row ends with the list of its columns). Prints every difference and exits with 1 when there is one.
"""

import argparse
import json
import os
import sqlite3
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import expected as X  # noqa: E402


def integer_key(table):
    key = table["key"]
    return len(key) == 1 and next(c for c in table["columns"] if c[0] == key[0])[1] == X.I


def expected_columns(table):
    key = table["key"]
    return [(name, sql_type, default, key.index(name) + 1 if name in key else 0)
            for name, sql_type, default, _ in table["columns"]]


def expected_indexes(name, table):
    out = {("dba_index_%s__%s" % (name, column), int(unique), "c", (column,)) for column, unique in table["indexes"]}
    if not integer_key(table):
        out.add(("sqlite_autoindex_%s_1" % name, 1, "pk", tuple(table["key"])))
    return out


def expected_triggers(tables, references, counters):
    """Trigger names by the layer's naming rule: an insert trigger on a table with references or
    counted columns, an update trigger per updatable column that references, is referenced or is
    counted, and a delete trigger on a table that is referenced or has counted columns."""
    const = {(t, c[0]): c[3] for t, table in tables.items() for c in table["columns"]}
    key = {t: table["key"][0] for t, table in tables.items() if len(table["key"]) == 1}
    names = set()

    def add(table, suffix):
        names.add((table, "dba_trig_%s__%s" % (table, suffix)))

    for referencing, column, referenced, _ in references:
        add(referencing, "insert")
        if not const[(referencing, column)]:
            add(referencing, "update__" + column)
        add(referenced, "delete")
        if not const[(referenced, key[referenced])]:
            add(referenced, "update__" + key[referenced])
    for _, _, referencing, column in counters:
        add(referencing, "insert")
        if not const[(referencing, column)]:
            add(referencing, "update__" + column)
        add(referencing, "delete")
    return names


def delete_action_texts(tables, references):
    """What the referenced table's delete trigger must hold for each reference."""
    out = []
    for referencing, column, referenced, action in references:
        k = tables[referenced]["key"][0]
        if action == X.CASCADE:
            text = "DELETE FROM %s WHERE %s = OLD.%s;" % (referencing, column, k)
        else:
            text = "UPDATE %s SET %s = NULL WHERE %s = OLD.%s;" % (referencing, column, column, k)
        out.append(("dba_trig_%s__delete" % referenced, text))
    return out


class Report:
    def __init__(self):
        self.faults = []

    def compare(self, what, expected, got):
        if expected != got:
            self.faults.append("%s:\n  expected %r\n  got      %r" % (what, expected, got))


def check_library(folder, permission_tables, temporary, report):
    library = dict(X.FILES["library.db"])
    for name in permission_tables:
        library[name] = X.ALBUM_PERMISSIONS
    files = dict(X.FILES, **{"library.db": library})
    references = list(X.REFERENCES)
    for name in permission_tables:
        column, referenced, action = X.ALBUM_PERMISSIONS_REFERENCE
        references.append((name, column, referenced, action))
    check(folder, files, references, X.COUNTERS, X.TEMPORARY, temporary, report)


def check(folder, files, references, counters, temporary_tables, temporary, report):
    all_tables = {t: table for tables in files.values() for t, table in tables.items()}
    triggers = expected_triggers(all_tables, references, counters)

    for file_name, tables in files.items():
        path = os.path.join(folder, file_name)
        if not os.path.exists(path):
            report.faults.append("%s missing" % file_name)
            continue
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        got_tables = {r[0] for r in db.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")}
        report.compare("%s tables" % file_name, sorted(tables), sorted(got_tables))
        for name, table in tables.items():
            if name not in got_tables:
                continue
            info = [(r[1], r[2], r[4], r[5]) for r in db.execute("PRAGMA table_info(%s)" % name)]
            report.compare("%s %s columns (name, type, default, key position)" % (file_name, name),
                           expected_columns(table), info)
            indexes = set()
            for r in db.execute("PRAGMA index_list(%s)" % name):
                columns = tuple(c[2] for c in db.execute("PRAGMA index_info(%s)" % r[1]))
                indexes.add((r[1], r[2], r[3], columns))
            report.compare("%s %s indexes (name, unique, origin, columns)" % (file_name, name),
                           sorted(expected_indexes(name, table)), sorted(indexes))
        got_triggers = {r[0]: r[1] for r in db.execute("SELECT name, sql FROM sqlite_master WHERE type = 'trigger'")}
        local = {name for table, name in triggers if table in tables}
        report.compare("%s triggers" % file_name, sorted(local), sorted(got_triggers))
        for trigger, text in delete_action_texts(all_tables, references):
            if trigger in local and trigger in got_triggers and text not in got_triggers[trigger]:
                report.faults.append("%s %s lacks %r" % (file_name, trigger, text))
        db.close()

    if temporary is not None:
        for name, table in temporary_tables.items():
            rows = temporary["table_info"].get(name, [])
            report.compare("temp %s columns" % name, expected_columns(table),
                           [(r[1], r[2], r[4], int(r[5])) for r in rows])
            got = {(r[1], int(r[2]), r[3], tuple(r[5])) for r in temporary["index_list"].get(name, [])}
            report.compare("temp %s indexes" % name, sorted(expected_indexes(name, table)), sorted(got))
        report.compare("temp triggers", [], sorted(temporary["triggers"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--album-permissions", nargs="*", default=[])
    parser.add_argument("--temporary")
    parser.add_argument("--user", action="store_true", help="the folder holds a user database")
    args = parser.parse_args()
    temporary = None
    if args.temporary:
        with open(args.temporary) as f:
            temporary = json.load(f)
    report = Report()
    if args.user:
        check(args.folder, X.USER_FILES, X.USER_REFERENCES, [], X.USER_TEMPORARY, temporary, report)
    else:
        check_library(args.folder, args.album_permissions, temporary, report)
    for fault in report.faults:
        print(fault)
    if report.faults:
        return 1
    print("schema as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
