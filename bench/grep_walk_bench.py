#!/usr/bin/env python3
"""grep's walking road against ripgrep over the Linux 6.1 sources, in the same run.

Usage: bench/grep_walk_bench.py [path to a release qor binary]   (default build/release/qor)

Unpacks the Linux sources through scripts/linux_corpus (apt linux-source-6.1 and ripgrep, installed
when missing) once into ~/.cache/qor-bench, then for each case times a grep request answered by a
configured bridge (no search index: the walking road) and `rg --count` over the same files (hidden
files searched, the heavy directories left out, as the walk does). Prints the median of several
warm runs, both match counts and the ratio qor/rg.
"""
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

from bench_corpus import ROOT, Bridge, linux_tree

HEAVY = [".git", "venv", ".venv", ".tox", "dist", "build", "target", "__pycache__", "node_modules"]
CASES = [
    # (name, grep parameters, rg arguments)
    ("selective literal", {"pattern": "kvm_set_msr_common"}, ["-F", "kvm_set_msr_common"]),
    ("case-insensitive literal", {"pattern": "spinlock_irqsave", "case_sensitive": False},
     ["-F", "-i", "spinlock_irqsave"]),
    ("regex alternation", {"pattern": "kmalloc_array|kcalloc|kvzalloc"}, ["kmalloc_array|kcalloc|kvzalloc"]),
]
RUNS = int(os.environ.get("QOR_BENCH_RUNS", "5"))


def time_qor(bridge, params):
    times, total = [], None
    for _ in range(RUNS):
        start = time.perf_counter()
        resp = bridge.request(dict(params, command="grep", max_results=10_000_000))
        times.append(time.perf_counter() - start)
        assert resp.get("success"), resp
        total = resp["total_matches"]
    return statistics.median(times), total


def time_rg(root, args):
    cmd = ["rg", "--count", "--hidden", "--no-messages", "--no-config"]
    for d in HEAVY:
        cmd += ["-g", f"!{d}/"]
    cmd += [*args[:-1], "--", args[-1], "."]
    times, total = [], None
    for _ in range(RUNS):
        start = time.perf_counter()
        out = subprocess.run(cmd, cwd=root, capture_output=True, text=True).stdout
        times.append(time.perf_counter() - start)
        total = sum(int(line.rsplit(":", 1)[1]) for line in out.splitlines() if line)
    return statistics.median(times), total


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "release" / "qor")
    root = linux_tree()
    bridge = Bridge(binary, root)
    try:
        bridge.request({"command": "grep", "pattern": "warm the page cache", "max_results": 1})
        print(f"{'case':<26} {'qor s':>8} {'rg s':>8} {'ratio':>6} {'qor n':>8} {'rg n':>8}")
        for name, params, rg_args in CASES:
            q, qn = time_qor(bridge, params)
            r, rn = time_rg(root, rg_args)
            flag = "" if qn == rn else "  COUNTS DIFFER"
            print(f"{name:<26} {q:8.3f} {r:8.3f} {q / r:6.2f} {qn:8} {rn:8}{flag}")
    finally:
        bridge.close()


if __name__ == "__main__":
    main()
