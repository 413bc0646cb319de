#!/usr/bin/env python3
"""Semantic scores computed independently with numpy, as single-precision sequential sums.

Input file: a line "dim n", a line with the query's components, then one line per entry: the
exported flag (0 or 1) followed by its components; every component is the hex of its float32 bits.
Output: one line per entry, the hex of its score's float32 bits ("nan" for any NaN).

np.cumsum adds in order, one rounding per step, unlike np.sum's pairwise summation.
"""
import sys

import numpy as np


def floats(words):
    return np.array([int(w, 16) for w in words], dtype=np.uint32).view(np.float32)


def seq_sum(products):
    return np.cumsum(products, dtype=np.float32)[-1] if len(products) else np.float32(0)


def main(path):
    with open(path) as f:
        dim, n = map(int, f.readline().split())
        q = floats(f.readline().split())
        rows = [f.readline().split() for _ in range(n)]
    boost = np.float32(1.1)
    with np.errstate(all="ignore"):
        q_norm = np.sqrt(seq_sum(q * q))
        for row in rows:
            exported, v = row[0] == "1", floats(row[1:])
            if len(v) != dim:
                sim = np.float32(0)
            else:
                denominator = np.float32(q_norm * np.sqrt(seq_sum(v * v)))
                sim = np.float32(0) if denominator == 0 else np.float32(seq_sum(q * v) / denominator)
            score = np.float32(sim * boost) if exported else sim
            print("nan" if np.isnan(score) else format(int(np.array(score, dtype=np.float32).view(np.uint32)), "08x"))


if __name__ == "__main__":
    main(sys.argv[1])
