#!/usr/bin/env python3
"""call_tree, trace_to_symbol and trace_to over the Linux 6.1 sources, with cscope as the peer of the
call tree, in the same run.

Usage: bench/call_walks_bench.py [path to a release qor binary] [subdirectory of the Linux tree]
   (default build/release/qor and the whole tree; `kernel` makes a quick check)

A bridge configured on the tree builds its call-graph store once (kept under ~/.cache/qor-bench
for later runs); then:
- call_tree at depth 5 of the first candidate function whose tree has a few hundred nodes, against
  the same tree fetched with one `cscope -d -q -L -2` per node (the cross-reference is
  built first, untimed, and removed at the end); goal: qor at least 20x faster;
- trace_to_symbol from that function to a function five calls below it (goal: under 50 ms);
- trace_to of a widely called function at depth 10 (goal: under 1 s, bound reached or not).
Prints medians of several warm runs, node and path counts, and the ratio.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_corpus import CACHE, ROOT, Bridge, linux_tree, median_time

RUNS = int(os.environ.get("QOR_BENCH_RUNS", "5"))
TREE_DEPTH = 5
# Call-tree roots tried in order, relative to the Linux tree: the first with a tree of a few hundred
# nodes is used.
TREE_ROOTS = [
    ("kernel/bpf/verifier.c", "check_mem_access"),
    ("kernel/sched/fair.c", "task_tick_fair"),
    ("kernel/sched/fair.c", "load_balance"),
    ("kernel/exit.c", "do_exit"),
]
MIN_NODES, MAX_NODES = 200, 1999
# Widely called functions for trace_to, first one present wins.
TRACE_TARGETS = [("kernel/bpf/verifier.c", "verbose"), ("kernel/sched/fair.c", "cfs_rq_of")]


def in_subset(path, subset):
    """The path relative to the configured root, or None when it lies outside the subset."""
    if not subset:
        return path
    prefix = subset.rstrip("/") + "/"
    return path[len(prefix):] if path.startswith(prefix) else None


def wait_for_store(bridge, file, symbol):
    """The first store-backed answer once the cold build has finished."""
    while True:
        resp = bridge.request({"command": "call_tree", "file": file, "symbol": symbol, "depth": 0})
        if resp.get("code") != "callgraph_building":
            return resp
        time.sleep(2)


def tree_nodes(tree, level=0):
    """(level, node) for every node of a call_tree answer, depth first."""
    yield level, tree
    for child in tree["children"]:
        yield from tree_nodes(child, level + 1)


def cscope_db(root, work):
    files = sorted(str(p) for p in root.rglob("*") if p.suffix in (".c", ".h") and p.is_file())
    (work / "files").write_text("\n".join(files) + "\n")
    subprocess.run(["cscope", "-b", "-q", "-k", "-i", str(work / "files"), "-f", str(work / "cscope.out")],
                   cwd=work, check=True, capture_output=True)
    return len(files)


def cscope_tree(work, names):
    """One `cscope -d -q -L -2` per name, as a walk of the same tree would ask; the callee lines."""
    lines = 0
    for name in names:
        out = subprocess.run(["cscope", "-d", "-q", "-L", "-2", name, "-f", str(work / "cscope.out")],
                             cwd=work, capture_output=True, text=True).stdout
        lines += len(out.splitlines())
    return lines


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "release" / "qor")
    subset = sys.argv[2] if len(sys.argv) > 2 else ""
    root = linux_tree() / subset if subset else linux_tree()
    store_dir = CACHE / ("call-walks-store-" + (subset.replace("/", "_") or "all"))
    bridge = Bridge(binary, root, storage_dir=str(store_dir), search_index=False)
    work = Path(tempfile.mkdtemp(prefix="qor-call-walks-bench-"))
    try:
        roots = [(f, s) for f, s in ((in_subset(f, subset), s) for f, s in TREE_ROOTS) if f]
        start = time.perf_counter()
        first = wait_for_store(bridge, *roots[0])
        print(f"store ready after {time.perf_counter() - start:.1f} s ({first.get('code', 'ok')})")

        def call_tree(file, symbol):
            resp = bridge.request({"command": "call_tree", "file": file, "symbol": symbol, "depth": TREE_DEPTH})
            assert resp.get("success"), resp
            return resp

        chosen = None
        for file, symbol in roots:
            resp = bridge.request({"command": "call_tree", "file": file, "symbol": symbol, "depth": TREE_DEPTH})
            if resp.get("success") and MIN_NODES <= sum(1 for _ in tree_nodes(resp)) <= MAX_NODES:
                chosen = (file, symbol)
                break
        if not chosen:
            sys.exit("no candidate root has a call tree of a few hundred nodes")
        ours, tree = median_time(lambda: call_tree(*chosen), RUNS)
        nodes = list(tree_nodes(tree))
        resolved = sum(1 for _, n in nodes if n["resolved"])
        files = cscope_db(root, work)
        names = [n["name"].rsplit("::", 1)[-1] for _, n in nodes]
        peer, callee_lines = median_time(lambda: cscope_tree(work, names), 1, warm=False)
        print(f"call_tree {chosen[1]} depth {TREE_DEPTH}: {len(nodes)} nodes ({resolved} resolved, "
              f"truncated {tree['truncated']}); qor {ours * 1000:.1f} ms, cscope -L -2 per node "
              f"({len(names)} queries over {files} files, {callee_lines} callee lines) {peer * 1000:.0f} ms, "
              f"ratio cscope/qor {peer / ours:.1f}x (goal >= 20x)")

        # Two functions five calls apart: a node at level 5 of a tree that no shorter chain reaches.
        def trace_symbol(file, symbol, to_symbol, to_file):
            return bridge.request({"command": "trace_to_symbol", "file": file, "symbol": symbol,
                                   "toSymbol": to_symbol, "toFile": to_file})

        pair = None
        for file, symbol in roots:
            resp = bridge.request({"command": "call_tree", "file": file, "symbol": symbol, "depth": TREE_DEPTH})
            if not resp.get("success"):
                continue
            far = [n for level, n in tree_nodes(resp) if level == 5 and n["resolved"]]
            for n in far[:50]:
                found = trace_symbol(file, symbol, n["name"], n["file"])
                if found.get("success") and found.get("path") and len(found["path"]) == 6:
                    pair = (file, symbol, n["name"], n["file"])
                    break
            if pair:
                break
        if pair:
            took, resp = median_time(lambda: trace_symbol(*pair), RUNS)
            print(f"trace_to_symbol {pair[1]} -> {pair[2]}: {len(resp['path'])} hops, "
                  f"{took * 1000:.1f} ms (goal < 50 ms)")
        else:
            print("trace_to_symbol: no two candidate functions five calls apart")

        targets = [(f, s) for f, s in ((in_subset(f, subset), s) for f, s in TRACE_TARGETS) if f]
        for file, symbol in targets:
            def trace_to():
                return bridge.request({"command": "trace_to", "file": file, "symbol": symbol, "depth": 10})
            if not trace_to().get("success"):
                continue
            took, resp = median_time(trace_to, RUNS)
            print(f"trace_to {symbol} depth 10: {resp['total_paths']} paths from {resp['entry_points_found']} "
                  f"entry points, max_depth_reached {resp['max_depth_reached']}, truncated_paths "
                  f"{resp['truncated_paths']}; {took * 1000:.1f} ms (goal < 1 s)")
            break
    finally:
        bridge.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
