#!/usr/bin/env python3
"""Prints the key shape of a stored gallery or similarity matrix ("DATA" file), read by the independent
reader of tools/visimark/data_form.py: one line per entry, "<path> <TYPE>", in sorted key order, with
arrays of dictionaries shown as "<path>[<count>]" followed by the shape of their first element. The
face records inside "object_list" are shown by their count only. Standard library only.

Usage: stored_shape.py <file>
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "visimark"))
import data_form  # noqa: E402


def shape(entries, path, out):
    for key, t, v in sorted(entries, key=lambda e: e[0]):
        name = path + "/" + key.decode("latin-1")
        if t == data_form.DICTIONARY_ARRAY:
            out.append("%s[%d] %s" % (name, len(v), data_form.TYPE_NAMES[t]))
            if v and not name.endswith("object_list/objects"):
                shape(v[0], name + "[0]", out)
        else:
            out.append("%s %s" % (name, data_form.TYPE_NAMES[t]))
            if t == data_form.DICTIONARY and not name.endswith("score_matrix"):
                shape(v, name, out)


with open(sys.argv[1], "rb") as f:
    lines = []
    shape(data_form.read(f.read()), "", lines)
    print("\n".join(lines))
