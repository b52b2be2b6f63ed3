"""Plain reference of the integer tree's ranking networks, for the quantizer test.

Reads lines "n m0 m1 ... m(n-1)" (magnitudes) on standard input and prints, per line, the indices in rank
order (largest magnitude first) that the compare-exchange network of that n leaves: Batcher's merge
exchange (Knuth's Algorithm M) for every n but 10 and 16, the listed networks for those two. A
compare-exchange of positions i < j swaps only when the magnitude at j is strictly greater.
"""

import sys

NETWORK_10 = [(4, 9), (3, 8), (2, 7), (1, 6), (0, 5), (1, 4), (6, 9), (0, 3), (5, 8), (0, 2), (3, 6), (7, 9),
              (0, 1), (2, 4), (5, 7), (8, 9), (1, 2), (4, 6), (7, 8), (3, 5), (2, 5), (6, 8), (1, 3), (4, 7),
              (2, 3), (6, 7), (3, 4), (5, 6), (4, 5)]
NETWORK_16 = [(0, 1), (2, 3), (4, 5), (6, 7), (8, 9), (10, 11), (12, 13), (14, 15), (0, 2), (4, 6), (8, 10),
              (12, 14), (1, 3), (5, 7), (9, 11), (13, 15), (0, 4), (8, 12), (1, 5), (9, 13), (2, 6), (10, 14),
              (3, 7), (11, 15), (0, 8), (1, 9), (2, 10), (3, 11), (4, 12), (5, 13), (6, 14), (7, 15), (5, 10),
              (6, 9), (3, 12), (13, 14), (7, 11), (1, 2), (4, 8), (1, 4), (7, 13), (2, 8), (11, 14), (5, 6),
              (9, 10), (2, 4), (11, 13), (3, 8), (7, 12), (6, 8), (10, 12), (3, 5), (7, 9), (3, 4), (5, 6),
              (7, 8), (9, 10), (11, 12), (6, 7), (8, 9)]


def merge_exchange_pairs(n):
    pairs = []
    t = 0
    while 2 ** t < n:
        t += 1
    p = 2 ** (t - 1) if t > 0 else 0
    while p >= 1:
        q, r, d = 2 ** (t - 1), 0, p
        while True:
            pairs.extend((i, i + d) for i in range(n - d) if i & p == r)
            if q == p:
                break
            d, q, r = q - p, q // 2, p
        p //= 2
    return pairs


def rank(magnitudes):
    n = len(magnitudes)
    pairs = NETWORK_10 if n == 10 else NETWORK_16 if n == 16 else merge_exchange_pairs(n)
    order = list(range(n))
    for i, j in pairs:
        if magnitudes[order[j]] > magnitudes[order[i]]:
            order[i], order[j] = order[j], order[i]
    return order


def main():
    for line in sys.stdin:
        fields = line.split()
        if not fields:
            continue
        n = int(fields[0])
        magnitudes = [float(v) for v in fields[1:1 + n]]
        print(" ".join(str(i) for i in rank(magnitudes)))


if __name__ == "__main__":
    main()
