#!/usr/bin/env python3
"""impact beside cscope on the Linux sources, and trace_data on a generated TypeScript project.

Usage: bench/impact_bench.py [qor binary] [project root] [defining file] [runs]
       (defaults: build/release/qor, the Linux sources, mm/slab_common.c, 9)

impact: `kfree` (declared in the defining file, relative to the root) at depth 1 through a running
bridge, whose call-graph store is built first and not timed; each of thousands of call sites has
its line read from disk. The peer is `cscope -d -q -L -3 kfree` on a database of the root's C files
(built first, not timed), which also prints each calling line. Both are timed as medians of `runs`
after one warm-up, in the same run; the ratio impact/cscope is printed (goal at most 1.5).

trace_data: depth 5 along a chain of six files (step0 -> step5, each passing the value on) in a
generated project of 2,000 TypeScript files, on a fresh bridge: the first request (cold in-memory
graph: the project-size walk, every file on the chain extracted) and the median of the next `runs`
(warm graph).

Check it on a subset with a debug build, e.g. `bench/impact_bench.py build/debug/qor <linux>/mm
slab_common.c 3`.
"""
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_corpus import ROOT, Bridge, linux_tree, median_time

SYMBOL = "kfree"
FILLERS = 2000
CHAIN = 6


def built_store_bridge(binary, root, file):
    """A bridge on `root` whose store is ready: the cold build runs in the background until the
    command stops answering callgraph_building."""
    bridge = Bridge(binary, root)
    started = time.perf_counter()
    while True:
        resp = bridge.request({"command": "impact", "file": file, "symbol": SYMBOL, "depth": 1})
        if resp.get("code") != "callgraph_building":
            break
        time.sleep(1)
    assert resp.get("success"), resp
    print(f"store ready after {time.perf_counter() - started:.1f} s", flush=True)
    return bridge


def cscope_db(root, scratch):
    files = scratch / "cscope.files"
    names = sorted(str(p.relative_to(root)) for p in root.rglob("*.[ch]") if p.is_file())
    files.write_text("\n".join(f'"{n}"' if " " in n else n for n in names) + "\n")
    out = scratch / "cscope.out"
    subprocess.run(["cscope", "-b", "-q", "-k", "-f", str(out), "-i", str(files)], cwd=root, check=True)
    return out


def bench_impact(binary, root, file, runs):
    bridge = built_store_bridge(binary, root, file)
    try:
        qor_t, resp = median_time(
            lambda: bridge.request({"command": "impact", "file": file, "symbol": SYMBOL, "depth": 1}), runs)
    finally:
        bridge.close()
    assert resp.get("success"), resp
    with tempfile.TemporaryDirectory(prefix="qor-impact-cscope-") as tmp:
        db = cscope_db(root, Path(tmp))
        query = ["cscope", "-d", "-q", "-L", "-3", SYMBOL, "-f", str(db)]
        cs_t, out = median_time(
            lambda: subprocess.run(query, cwd=root, check=True, capture_output=True, text=True).stdout, runs)
    cs_sites = len(out.splitlines())
    with_lines = sum(1 for c in resp["callers"] if "call_expression" in c)
    print(f"impact {SYMBOL} depth 1: {resp['total_affected']} sites ({with_lines} with their line) in "
          f"{resp['affected_files']} files, {qor_t * 1000:.1f} ms; cscope -L -3: {cs_sites} sites, "
          f"{cs_t * 1000:.1f} ms; ratio impact/cscope {qor_t / cs_t:.2f} (goal <= 1.5)")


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
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "release" / "qor")
    root = Path(sys.argv[2]).resolve() if len(sys.argv) > 2 else linux_tree()
    file = sys.argv[3] if len(sys.argv) > 3 else "mm/slab_common.c"
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 9
    bench_impact(binary, root, file, runs)
    bench_trace_data(binary, runs)


if __name__ == "__main__":
    main()
