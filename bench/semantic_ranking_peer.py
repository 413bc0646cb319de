#!/usr/bin/env python3
"""The peer of the semantic ranking benchmark: numpy's M @ q over the same float32 matrix.

Usage: semantic_ranking_peer.py MATRIX QUERY ROWS DIM RUNS
Prints the median milliseconds of one product, then the BLAS in use: threadpoolctl's account when
it is there, else the BLAS libraries the process has loaded (a reference BLAS is far slower than an
optimised one, and Debian's numpy takes whichever the system's alternatives name).
Run it with OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset: they slow a current numpy."""
import os
import statistics
import sys
import time

import numpy as np


def main(matrix, query, rows, dim, runs):
    m = np.fromfile(matrix, dtype=np.float32).reshape(int(rows), int(dim))
    q = np.fromfile(query, dtype=np.float32)
    m @ q
    times = []
    for _ in range(int(runs)):
        start = time.perf_counter()
        m @ q
        times.append((time.perf_counter() - start) * 1000)
    print(f"{statistics.median(times):.4f}")
    try:
        from threadpoolctl import threadpool_info
        for pool in threadpool_info():
            print(pool.get("internal_api"), pool.get("architecture"), pool.get("num_threads"))
    except ImportError:
        print(" ".join(loaded_blas()))


def loaded_blas():
    libs = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if "blas" in path or "lapack" in path:
                libs.add(os.path.realpath(path))
    return sorted(libs)


if __name__ == "__main__":
    main(*sys.argv[1:6])
