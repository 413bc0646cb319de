#!/usr/bin/env python3
"""The regex road of semantic_search against qor's own grep and ripgrep over the Linux 6.1
sources, in the same run.

Usage: bench/semantic_search_bench.py [path to a release qor binary]   (default build/release/qor)

One configured bridge (no search index: the walking road) answers, for each pattern, a
semantic_search request with hint "regex" and top_k 100 and a grep request with max_results 100;
ripgrep runs the same pattern over the same files, stopping after 100 matching lines of output
(hidden files searched, the heavy directories left out, as the walk does). Prints the median of
several warm runs (the three taking turns) and the ratios semantic_search/grep (the goal: at most 1.1) and
semantic_search/rg.
"""
import os
import statistics
import subprocess
import sys
import time

from bench_corpus import ROOT, Bridge, linux_tree

HEAVY = [".git", "venv", ".venv", ".tox", "dist", "build", "target", "__pycache__", "node_modules"]
LIMIT = 100
PATTERNS = [
    ("selective regex", r"kvm_set_msr_\w+"),
    ("alternation", "kmalloc_array|kcalloc|kvzalloc"),
    ("common regex", r"spin_lock(_irq)?save\("),
]
RUNS = int(os.environ.get("QOR_BENCH_RUNS", "5"))


def median_times(fns):
    """The median time of each function, the functions taking turns so that load and cache drift
    fall on all of them alike."""
    times = [[] for _ in fns]
    for _ in range(RUNS):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            times[i].append(time.perf_counter() - start)
    return [statistics.median(t) for t in times]


def semantic_search(bridge, pattern):
    resp = bridge.request({"command": "semantic_search", "query": pattern, "hint": "regex", "top_k": LIMIT})
    assert resp.get("success") and resp["interpreted_as"] == "regex", resp


def grep(bridge, pattern):
    resp = bridge.request({"command": "grep", "pattern": pattern, "max_results": LIMIT})
    assert resp.get("success"), resp


def rg(root, pattern):
    cmd = ["rg", "--line-number", "--hidden", "--no-messages", "--no-config"]
    for d in HEAVY:
        cmd += ["-g", f"!{d}/"]
    cmd += ["--", pattern, "."]
    proc = subprocess.Popen(cmd, cwd=root, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    for _ in range(LIMIT):
        if not proc.stdout.readline():
            break
    proc.kill()
    proc.wait()


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "release" / "qor")
    root = linux_tree()
    bridge = Bridge(binary, root)
    try:
        grep(bridge, "warm the page cache")
        print(f"{'case':<18} {'semantic s':>10} {'grep s':>8} {'rg s':>8} {'vs grep':>8} {'vs rg':>6}")
        for name, pattern in PATTERNS:
            s, g, r = median_times([lambda: semantic_search(bridge, pattern), lambda: grep(bridge, pattern),
                                    lambda: rg(root, pattern)])
            print(f"{name:<18} {s:10.3f} {g:8.3f} {r:8.3f} {s / g:8.2f} {s / r:6.2f}")
    finally:
        bridge.close()


if __name__ == "__main__":
    main()
