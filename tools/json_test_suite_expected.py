#!/usr/bin/env python3
"""Writes, for every y_ case of the JSON parsing fixtures, the value Python's json
module reads from it, in a canonical form that the decoder tests rebuild from a
json::value:

  null n, true t, false f, integer i<decimal>, real r<%.17g>,
  string s<hex of the UTF-8 bytes> (lone surrogates as their 3-byte form),
  array [a,b,...], object {<key hex>:<value>,...} with keys in byte order.

One line per case: the file name, a tab, the canonical form. A case whose value
holds an integer outside the signed 64-bit range gets the form !int64 instead
(the engine's integers are 64-bit).
"""
import json
import math
import os
import sys


class OutOfRange(Exception):
    pass


def text_bytes(s):
    return s.encode("utf-8", "surrogatepass")


def canon(v):
    if v is None:
        return "n"
    if v is True:
        return "t"
    if v is False:
        return "f"
    if isinstance(v, int):
        if not -(2**63) <= v < 2**63:
            raise OutOfRange()
        return "i%d" % v
    if isinstance(v, float):
        if math.isnan(v) or math.isinf(v):
            raise ValueError("non-finite real")
        return "r%.17g" % v
    if isinstance(v, str):
        return "s" + text_bytes(v).hex()
    if isinstance(v, list):
        return "[" + ",".join(canon(x) for x in v) + "]"
    if isinstance(v, dict):
        items = sorted((text_bytes(k), x) for k, x in v.items())
        return "{" + ",".join(k.hex() + ":" + canon(x) for k, x in items) + "}"
    raise TypeError(type(v))


def main():
    folder = sys.argv[1]
    for name in sorted(os.listdir(folder)):
        if not name.startswith("y_"):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            raw = f.read()
        value = json.loads(raw.decode("utf-8"))
        try:
            form = canon(value)
        except OutOfRange:
            form = "!int64"
        print("%s\t%s" % (name, form))


if __name__ == "__main__":
    main()
