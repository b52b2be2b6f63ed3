#!/usr/bin/env python3
"""Prints a "DATA" file as canonical JSON through the independent reader of data_form.py: each dictionary
an object sorted by key, each entry [type name, value]. Standard library only.

Usage: data_json.py <file>
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data_form  # noqa: E402


def convert(entries):
    out = {}
    for key, t, v in entries:
        if t == data_form.DICTIONARY:
            v = convert(v)
        elif t == data_form.DICTIONARY_ARRAY:
            v = [convert(e) for e in v]
        out[key.decode("latin-1")] = [data_form.TYPE_NAMES[t], v]
    return out


with open(sys.argv[1], "rb") as f:
    print(json.dumps(convert(data_form.read(f.read())), sort_keys=True, separators=(",", ":")))
