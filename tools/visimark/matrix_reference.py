#!/usr/bin/python3
"""Dense matrix arithmetic computed with numpy, as an independent reference for the face library's
matrices.

    matrix_reference.py <op> <dtype f4|f8> <out> <a> <a_rows> <a_cols> [<b> <b_rows> <b_cols>] [<factor>]

Inputs and the output are raw little-endian row-major element files. Operations:
    multiply_transposed   a @ b.T
    multiply              a @ b
    add                   a + b
    scale                 a * factor
"""
import sys

import numpy as np


def load(path, rows, cols, dtype):
    return np.fromfile(path, dtype="<" + dtype).reshape(int(rows), int(cols))


def main(argv):
    op, dtype, out = argv[1], argv[2], argv[3]
    a = load(argv[4], argv[5], argv[6], dtype)
    if op == "scale":
        result = a * np.dtype(dtype).type(float(argv[7]))
    else:
        b = load(argv[7], argv[8], argv[9], dtype)
        if op == "multiply_transposed":
            result = a @ b.T
        elif op == "multiply":
            result = a @ b
        elif op == "add":
            result = a + b
        else:
            raise SystemExit("unknown operation " + op)
    result.astype("<" + dtype).tofile(out)


if __name__ == "__main__":
    main(sys.argv)
