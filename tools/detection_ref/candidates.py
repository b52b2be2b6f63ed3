"""Refining a candidate set one grid step, written from the rules alone: every candidate (x, y) becomes the
nine (2x + dx, 2y + dy), dy outer and dx inner from -1 to 1, and each position made twice stays at its first
place with the larger score, found by searching the merged list from its start.

Usage: candidates.py CASES. CASES holds one case per block: a line "case <resolution> <sampling> <n>", then
n lines "x y score". For each case the script prints "<status> <resolution> <count>", status "ok" or
"error<line>" (the line of the refusal), then the set's candidates afterwards, one "x y score resolution"
line each, the score as the case gave its text.
"""

import sys


def refine(resolution, sampling, candidates):
    targets = {1: 2, 2: 1, 3: 0}
    if sampling not in targets:
        return ("error72", resolution, candidates)
    target = targets[sampling]
    if resolution < target:
        return ("error76", resolution, candidates)
    if resolution == target:
        return (None, resolution, candidates)
    expanded = []
    for (x, y, score, r) in candidates:
        for dy in (-1, 0, 1):
            for dx in (-1, 0, 1):
                expanded.append([2 * x + dx, 2 * y + dy, score, r - 1])
    merged = []
    for e in expanded:
        for m in merged:
            if m[0] == e[0] and m[1] == e[1]:
                if float(e[2]) > float(m[2]):
                    m[2] = e[2]
                break
        else:
            merged.append(list(e))
    if resolution != target + 1:
        return ("error127", resolution - 1, candidates)
    return (None, resolution - 1, merged)


def main():
    lines = open(sys.argv[1]).read().split("\n")
    i = 0
    out = []
    while i < len(lines):
        if not lines[i].startswith("case"):
            i += 1
            continue
        _, resolution, sampling, n = lines[i].split()
        resolution, sampling, n = int(resolution), int(sampling), int(n)
        candidates = []
        for line in lines[i + 1:i + 1 + n]:
            x, y, score = line.split()
            candidates.append((int(x), int(y), score, resolution))
        i += 1 + n
        error, resolution, result = refine(resolution, sampling, candidates)
        out.append("%s %d %d" % (error or "ok", resolution, len(result)))
        for (x, y, score, r) in result:
            out.append("%d %d %s %d" % (x, y, score, r))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
