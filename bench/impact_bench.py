#!/usr/bin/env python3
"""impact beside cscope over the Linux sources' C files, and trace_data on a generated TypeScript
project, in the same run.

Usage: bench/impact_bench.py [path to a release qor binary] [--subset DIR ...]
       (default build/release/qor, the whole tree; QOR_BENCH_RUNS rounds, default 20)

impact: `kfree` and the function with about ten callers that the callers benchmark picks, at depth
1 through a running bridge, each call site with its line read from disk, against `cscope -d -q -L
-3` of the same name, which also prints each calling line. The C tree, cscope's
database and the bridge's store are those of bench/callers_bench.py (built once, not timed);
`--subset kernel mm` keeps only those top-level directories. Medians of warm round trips, the site
counts of both and the ratio impact/cscope (goal at most 1.5). The store resolves a C call only to
a function of the calling file, so impact's sites are those of kfree's defining file while cscope
counts every call by name.

trace_data: depth 5 along a chain of six files (step0 -> step5, each passing the value on) in a
generated project of 2,000 TypeScript files, on a fresh bridge: the first request (cold in-memory
graph: the project-size walk, every file on the chain extracted) and the median of the next rounds
(warm graph).
"""
import argparse
import subprocess
import tempfile
import time
from pathlib import Path

from bench_corpus import ROOT, Bridge, linux_tree, median_time
from callers_bench import RUNS, SCRATCH, c_tree, cscope_database, cscope_sites, pick_cases, ready_bridge, store_path

FILLERS = 2000
CHAIN = 6


def bench_impact(binary, subset):
    tree = c_tree(linux_tree(), subset)
    cscope_database(tree)
    storage = SCRATCH / "store" / tree.name
    bridge = ready_bridge(binary, tree, storage)
    try:
        # kfree, as asked; a C call is linked only inside its own file, so also the function with about
        # ten callers that the callers benchmark picks, whose sites the store does hold.
        cases = [c for c in pick_cases(store_path(storage)) if c[3] == 1]
        if not cases:
            print("impact: no case in this tree; skipped")
            return
        results = []
        for name, file, symbol, _ in cases:
            request = {"command": "impact", "file": file, "symbol": symbol, "depth": 1}
            qor_t, resp = median_time(lambda: bridge.request(request), RUNS)
            assert resp.get("success"), resp
            results.append((name, symbol, qor_t, resp))
    finally:
        bridge.close()
    for name, symbol, qor_t, resp in results:
        cs_t, cs_sites = median_time(lambda: cscope_sites(tree, symbol), RUNS)
        with_lines = sum(1 for c in resp["callers"] if "call_expression" in c)
        print(f"impact {name}: {resp['total_affected']} sites ({with_lines} with their line) in "
              f"{resp['affected_files']} files, {qor_t * 1000:.2f} ms; cscope -L -3: {cs_sites} sites, "
              f"{cs_t * 1000:.2f} ms; ratio impact/cscope {qor_t / cs_t:.2f} (goal <= 1.5)")


def generate_ts(root):
    for s in range(CHAIN):
        text = f"import {{ step{s + 1} }} from './step{s + 1}';\n" if s + 1 < CHAIN else ""
        text += f"export function step{s}(value: number): number {{\n  const carried = value;\n"
        if s + 1 < CHAIN:
            text += f"  return step{s + 1}(carried);\n"
        text += "  return carried;\n}\n"
        (root / "app").mkdir(parents=True, exist_ok=True)
        (root / "app" / f"step{s}.ts").write_text(text)
    for i in range(FILLERS):
        d = root / "lib" / f"d{i // 100}"
        d.mkdir(parents=True, exist_ok=True)
        (d / f"m{i}.ts").write_text(f"export function f{i}(x: number): number {{\n  return x + {i};\n}}\n")
    subprocess.run(["git", "init", "-q", str(root)], check=True)


def bench_trace_data(binary, runs):
    request = {"command": "trace_data", "file": "app/step0.ts", "symbol": "step0", "expression": "value", "depth": 5}
    with tempfile.TemporaryDirectory(prefix="qor-trace-data-bench-") as tmp:
        root = Path(tmp) / "proj"
        generate_ts(root)
        bridge = Bridge(binary, root)
        try:
            start = time.perf_counter()
            resp = bridge.request(request)
            cold = time.perf_counter() - start
            assert resp.get("success"), resp
            warm, resp = median_time(lambda: bridge.request(request), runs, warm=False)
        finally:
            bridge.close()
    hops = len(resp["hops"])
    assert hops >= 2 * (CHAIN - 1), resp
    print(f"trace_data depth 5 over {CHAIN} files of {FILLERS + CHAIN}: {hops} hops, cold graph "
          f"{cold * 1000:.1f} ms, warm graph {warm * 1000:.1f} ms (median of {runs})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default=str(ROOT / "build" / "release" / "qor"))
    parser.add_argument("--subset", nargs="*", default=[])
    args = parser.parse_args()
    bench_impact(args.binary, args.subset)
    bench_trace_data(args.binary, RUNS)


if __name__ == "__main__":
    main()
