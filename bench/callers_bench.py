#!/usr/bin/env python3
"""`callers` round trips through the bridge against `cscope -d -q -L -3` over the Linux sources' C
files, in the same run.

Usage: bench/callers_bench.py [path to a release qor binary] [--subset DIR ...]
       (default build/release/qor, the whole tree)

The .c and .h files of the Linux sources (scripts/linux_corpus) are hard-linked into a scratch tree
under $QOR_BENCH_DIR (default callers-bench beside the corpus, on its file system), so the
bridge's store and cscope's database cover the same files; `--subset kernel mm` keeps only those top-level directories. The store is
built once by the bridge (its cold build is not timed) and cscope's database once with `-b -q -k`.
Cases: a function with about ten callers (the first one in file order whose edges come from nine to
eleven callers), and kfree at depth 1 and 3. Prints the median of several warm round trips, the
site counts of both and the ratio qor/cscope (goal: under 1; under 5 ms for the ten-caller case).
The store resolves a C call only to a function of the calling file, so kfree's sites in qor are
those of its defining file while cscope counts every call by name.
"""
import argparse
import os
import shutil
import sqlite3
import subprocess
import time
from pathlib import Path

from bench_corpus import CACHE, ROOT, Bridge, linux_tree, median_time

RUNS = int(os.environ.get("QOR_BENCH_RUNS", "20"))
SCRATCH = Path(os.environ.get("QOR_BENCH_DIR", CACHE / "callers-bench"))


def c_tree(linux, subset):
    """A tree of hard links to the C files (only the `subset` directories when given), made once."""
    name = "linux-c" + ("-" + "-".join(subset) if subset else "")
    dest = SCRATCH / name
    if (dest / ".linked").exists():
        return dest
    shutil.rmtree(dest, ignore_errors=True)
    tops = [linux / d for d in subset] if subset else [linux]
    for top in tops:
        for path in top.rglob("*"):
            if path.suffix not in (".c", ".h") or not path.is_file() or path.is_symlink():
                continue
            target = dest / path.relative_to(linux)
            target.parent.mkdir(parents=True, exist_ok=True)
            os.link(path, target)  # the corpus and the scratch tree share one file system
    (dest / ".linked").touch()
    return dest


def cscope_database(tree):
    if not (tree / "cscope.out").exists():
        subprocess.run(["cscope", "-b", "-q", "-k", "-R"], cwd=tree, check=True)


def cscope_sites(tree, name):
    out = subprocess.run(["cscope", "-d", "-q", "-L", "-3", name], cwd=tree, capture_output=True, text=True,
                         check=True).stdout
    return len(out.splitlines())


def ready_bridge(binary, tree, storage):
    os.environ["QOR_CALLGRAPH_BUILD_WAIT_MS"] = "0"
    bridge = Bridge(binary, tree, storage_dir=str(storage))
    started = time.perf_counter()
    while True:
        resp = bridge.request({"command": "callers", "file": "__probe__.c", "symbol": "__probe__"})
        if resp.get("code") != "callgraph_building":
            break
        time.sleep(1)
    print(f"store ready after {time.perf_counter() - started:.1f} s ({resp.get('code')})")
    return bridge


def store_path(storage):
    """The generation the bridge reads, from its pointer file."""
    directory = storage / "pi" / "callgraph"
    pointer = next(directory.glob("*.current"))
    return directory / pointer.read_text().strip()


def pick_cases(db):
    conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        ten = conn.execute(
            "SELECT target_file, target_symbol FROM edges WHERE kind = 'call' GROUP BY target_file, target_symbol "
            "HAVING COUNT(DISTINCT source_node) BETWEEN 9 AND 11 ORDER BY target_file, target_symbol LIMIT 1").fetchone()
        kfree = conn.execute(
            "SELECT file_path FROM nodes WHERE scoped_name = 'kfree' AND kind = 'function' "
            "ORDER BY file_path <> 'mm/slub.c', file_path LIMIT 1").fetchone()
    finally:
        conn.close()
    cases = []
    if ten:
        cases.append((f"~10 callers ({ten[1]})", ten[0], ten[1], 1))
    if kfree:
        cases += [("kfree depth 1", kfree[0], "kfree", 1), ("kfree depth 3", kfree[0], "kfree", 3)]
    return cases


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default=str(ROOT / "build" / "release" / "qor"))
    parser.add_argument("--subset", nargs="*", default=[])
    args = parser.parse_args()
    tree = c_tree(linux_tree(), args.subset)
    cscope_database(tree)
    storage = SCRATCH / "store" / tree.name
    bridge = ready_bridge(args.binary, tree, storage)
    try:
        cases = pick_cases(store_path(storage))
        print(f"{'case':<34} {'qor ms':>8} {'cscope ms':>10} {'ratio':>6} {'qor sites':>10} {'beyond':>8} "
              f"{'cscope sites':>13}")
        for name, file, symbol, depth in cases:
            def ask():
                resp = bridge.request({"command": "callers", "file": file, "symbol": symbol, "depth": depth})
                assert resp.get("success"), resp
                return resp
            q, resp = median_time(ask, RUNS)
            c, sites = median_time(lambda: cscope_sites(tree, symbol), RUNS)
            print(f"{name:<34} {q * 1000:8.2f} {c * 1000:10.2f} {q / c:6.2f} {resp['total_callers']:>10} "
                  f"{resp['truncated']:>8} {sites:>13}")
    finally:
        bridge.close()


if __name__ == "__main__":
    main()
