#!/usr/bin/env python3
"""The bounds on one answer at their full size, on one core and on all, in the same run.

Usage: bench/answer_bounds_bench.py [path to a release qor binary]   (default build/release/qor)

Cases, on projects written into a scratch folder (no corpus to fetch):
- call_tree (depth 100) from the top and trace_to (depth 100) from the bottom of 25 layers of four
  functions, each calling all four of the next layer: the tree stops at 2,000 nodes and the search
  at 1,000 paths;
- ast_search `$A` over one JavaScript file of 10,000 nested arrays: every array matches with the
  text of all it holds, about 200 MB in all, and the answer is cut at 64 MiB.
The tests show the same bounds on small projects; here they are timed where they bite. Each case
runs on all cores and under `taskset -c 0` (one worker in every pool); the answers must be equal.
Prints the median wall time of a few warm runs of each and the size of the answer.
"""
import json
import os
import shutil
import sys
import tempfile
from pathlib import Path

from bench_corpus import ROOT, Bridge, median_time

RUNS = int(os.environ.get("QOR_BENCH_RUNS", "3"))
LAYERS, WIDTH = 25, 4
DEPTH = 10000


def dense_layers(root):
    out = []
    for layer in range(LAYERS):
        for i in range(WIDTH):
            calls = "".join(f"  f{layer + 1}_{j}();\n" for j in range(WIDTH)) if layer + 1 < LAYERS else ""
            export = "export " if layer == 0 else ""
            out.append(f"{export}function f{layer}_{i}(): void {{\n{calls}}}\n")
    (root / "dense.ts").write_text("\n".join(out))


def nested_arrays(root):
    (root / "deep.js").write_text("x = " + "[" * DEPTH + "1" + "]" * DEPTH + ";\n")


def count_nodes(tree):
    return 1 + sum(count_nodes(c) for c in tree["children"])


CASES = [
    ("call_tree f0_0 depth 100", dense_layers,
     {"command": "call_tree", "file": "dense.ts", "symbol": "f0_0", "depth": 100},
     lambda r: f"{count_nodes(r)} nodes, truncated {r['truncated']}"),
    (f"trace_to f{LAYERS - 1}_0 depth 100", dense_layers,
     {"command": "trace_to", "file": "dense.ts", "symbol": f"f{LAYERS - 1}_0", "depth": 100},
     lambda r: f"{r['total_paths']} paths, truncated_paths {r['truncated_paths']}"),
    (f"ast_search $A over {DEPTH} nested arrays", nested_arrays,
     {"command": "ast_search", "pattern": "$A", "lang": "js"},
     lambda r: f"{r['total_matches']} matches, truncated {r.get('truncated', False)}"),
]


def run(binary, work, name, write, request, prefix):
    root = work / name.split()[0] / "proj"
    if not root.exists():
        root.mkdir(parents=True)
        write(root)
    bridge = Bridge(binary, root, cache_dir=work / "cache", prefix=prefix, storage_dir=str(work / "store"))
    try:
        took, resp = median_time(lambda: bridge.request(request), RUNS)
    finally:
        bridge.close()
    assert resp.get("success"), {k: v for k, v in resp.items() if k in ("code", "message")}
    resp.pop("id")
    return took, resp


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "release" / "qor")
    # The call walks need their store: the first request waits for its build.
    os.environ.setdefault("QOR_CALLGRAPH_BUILD_WAIT_MS", "600000")
    work = Path(tempfile.mkdtemp(prefix="qor-answer-bounds-bench-"))
    try:
        for name, write, request, describe in CASES:
            all_t, all_r = run(binary, work, name, write, request, ())
            one_t, one_r = run(binary, work, name, write, request, ("taskset", "-c", "0"))
            same = "same answer" if one_r == all_r else "ANSWERS DIFFER"
            print(f"{name}: {describe(all_r)}, {len(json.dumps(all_r)) / 1e6:.1f} MB; all cores "
                  f"{all_t * 1000:.0f} ms, one core {one_t * 1000:.0f} ms; {same}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
