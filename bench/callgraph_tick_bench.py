#!/usr/bin/env python3
"""`ping` round trips while the call-graph store refreshes 500 changed files.

Usage: bench/callgraph_tick_bench.py [qor binary] [older qor binary]
       (default build/release/qor; scripts/bench passes $QOR_BENCH_BASELINE as the older one when set)

A generated TypeScript project (QOR_BENCH_TICK_FILES files, default 3000, each importing and
calling three others) is written under $QOR_BENCH_DIR (default callgraph-tick-bench beside the
other corpora) and its store built once per binary by a first bridge. Then 500 files get one more
exported function each, and a second bridge opens the store from disk, which refreshes what changed
while no bridge ran. From the request that opens it until the store holds every added function,
`ping` is sent again and again; printed are the refresh's wall time, the number of pings it
answered meanwhile, their median and their slowest round trip (goal: under 10 ms), and with an older
binary the ratio of its median and slowest round trip to this one's.
"""
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time
from pathlib import Path

from bench_corpus import CACHE, ROOT, Bridge

FILES = int(os.environ.get("QOR_BENCH_TICK_FILES", "3000"))
CHANGED = 500
SCRATCH = Path(os.environ.get("QOR_BENCH_DIR", CACHE / "callgraph-tick-bench"))
ADDED = "tick_bench_added_"


def module_text(i):
    deps = [(i * 7 + k * 13 + 1) % FILES for k in range(3)]
    lines = [f"import {{ f{d} }} from '../m{d // 100}/f{d}';" for d in deps if d != i]
    lines.append(f"export function f{i}(n: number): number {{")
    lines.append("  return " + " + ".join([f"f{d}(n - 1)" for d in deps if d != i] or ["n"]) + ";")
    lines.append("}")
    return "\n".join(lines) + "\n"


def write_project(root):
    shutil.rmtree(root, ignore_errors=True)
    for i in range(FILES):
        path = root / f"m{i // 100}" / f"f{i}.ts"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(module_text(i))
    subprocess.run(["git", "init", "-q", str(root)], check=True)


def change_files(root):
    step = max(1, FILES // CHANGED)
    for n, i in enumerate(range(0, FILES, step)):
        if n == CHANGED:
            break
        path = root / f"m{i // 100}" / f"f{i}.ts"
        path.write_text(path.read_text() + f"export function {ADDED}{n}(): number {{\n  return f{i}(1);\n}}\n")


def store_path(storage):
    directory = storage / "pi" / "callgraph"
    pointer = next(directory.glob("*.current"))
    return directory / pointer.read_text().strip()


def added_count(db):
    conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30)
    try:
        return conn.execute(f"SELECT COUNT(*) FROM nodes WHERE name LIKE '{ADDED}%'").fetchone()[0]
    finally:
        conn.close()


def ask_store(bridge):
    return bridge.request({"command": "callers", "file": "m0/f0.ts", "symbol": "f0"})


def build_store(binary, root, storage):
    bridge = Bridge(binary, root, storage_dir=str(storage))
    try:
        while ask_store(bridge).get("code") == "callgraph_building":
            time.sleep(0.5)
    finally:
        bridge.close()


def pings_during_refresh(binary, root, storage):
    """Round trips of `ping` from the request that opens the store until its refresh is done."""
    bridge = Bridge(binary, root, storage_dir=str(storage))
    try:
        db = store_path(storage)
        started = time.perf_counter()
        ask_store(bridge)  # opens the store from disk: the next tick starts its refresh
        trips = []
        while True:
            t0 = time.perf_counter()
            resp = bridge.request({"command": "ping"})
            trips.append(time.perf_counter() - t0)
            assert resp.get("success"), resp
            if added_count(db) >= CHANGED:
                return time.perf_counter() - started, trips
            time.sleep(0.005)
    finally:
        bridge.close()


def run(binary, n):
    """The refresh's wall time and the ping round trips during it, in a scratch project of its own."""
    root, storage = SCRATCH / f"proj{n}", SCRATCH / f"store{n}"
    shutil.rmtree(storage, ignore_errors=True)
    write_project(root)
    build_store(binary, root, storage)
    change_files(root)
    return pings_during_refresh(binary, root, storage)


def main():
    if len(sys.argv) > 3:
        sys.exit(__doc__)
    binaries = sys.argv[1:] or [str(ROOT / "build" / "release" / "qor")]
    os.environ["QOR_CALLGRAPH_BUILD_WAIT_MS"] = "0"
    print(f"callgraph_tick_bench: {FILES} files, {CHANGED} changed")
    print(f"{'binary':<48} {'refresh s':>10} {'pings':>6} {'median ms':>10} {'max ms':>8}")
    results = []
    for n, binary in enumerate(binaries):
        refresh, trips = run(binary, n)
        median, slowest = statistics.median(trips) * 1000, max(trips) * 1000
        results.append((median, slowest))
        print(f"{binary[-48:]:<48} {refresh:10.2f} {len(trips):>6} {median:10.2f} {slowest:8.2f}")
    shutil.rmtree(SCRATCH, ignore_errors=True)
    median, slowest = results[0]
    print(f"slowest ping during the refresh: {slowest:.2f} ms (goal under 10 ms: {'met' if slowest < 10 else 'missed'})")
    if len(results) == 2:
        old_median, old_slowest = results[1]
        print(f"ratio older/this: median {old_median / median:.1f}x, slowest {old_slowest / slowest:.1f}x")


if __name__ == "__main__":
    main()
