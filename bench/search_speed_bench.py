#!/usr/bin/env python3
"""grep and glob end to end against ripgrep, on one project of about 11,700 files in the same run.

Usage: bench/search_speed_bench.py [path to a release qor binary]   (default build/release/qor)

The project is scripts/linux_search_corpus (eleven folders of the Linux sources as one git
repository, under the size at which the search index stays on), built once into ~/.cache/qor-bench.
Each row times a request answered by a configured bridge (the file watcher off) and the same work by
rg over the same files (hidden files searched, the heavy directories left out, as the walk does):

  cold build      configure with an empty cache folder until `status` says the index is ready,
                  beside one rg pass over the tree
  indexed grep    three patterns on the ready index, beside `rg -n`
  walking grep    the same three on a bridge without the index
  glob            `**/*.h` indexed and walking, beside `rg --files -g`
  one-file grep   grep's own search_ms on a project of one file, and the whole request
The rows after the cold build wait until the bridges finished their background work (the symbol
cache's pre-warm) and the machine is theirs.
Prints medians, both counts, and the ratio qor/rg (below 1 is faster than rg).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_corpus import CACHE, ROOT, Bridge, median_time

HEAVY = [".git", "venv", ".venv", ".tox", "dist", "build", "target", "__pycache__", "node_modules"]
GREPS = [
    # (name, grep parameters, rg arguments)
    ("sched_setscheduler", {"pattern": "sched_setscheduler"}, ["-F", "sched_setscheduler"]),
    ("EXPORT_SYMBOL_GPL cap 200", {"pattern": "EXPORT_SYMBOL_GPL", "max_results": 200}, ["-F", "EXPORT_SYMBOL_GPL"]),
    ("rcu_read_[a-z]+_sched", {"pattern": "rcu_read_[a-z]+_sched"}, ["rcu_read_[a-z]+_sched"]),
]
RUNS = int(os.environ.get("QOR_BENCH_RUNS", "7"))


def corpus() -> Path:
    out = subprocess.run([str(ROOT / "scripts" / "linux_search_corpus"), str(CACHE / "linux-search")],
                         check=True, capture_output=True, text=True).stdout
    return Path(out.strip().splitlines()[-1]).resolve()


def rg(root, args, count=True):
    cmd = ["rg", "--hidden", "--no-messages", "--no-config"]
    for d in HEAVY:
        cmd += ["-g", f"!{d}/"]
    cmd += (["--count"] if count else ["-n"]) + [*args[:-1], "--", args[-1], "."]
    return subprocess.run(cmd, cwd=root, capture_output=True, text=True).stdout


def rg_files(root, glob):
    cmd = ["rg", "--files", "--hidden", "--no-config", "-g", glob]
    for d in HEAVY:
        cmd += ["-g", f"!{d}/"]
    return subprocess.run(cmd + ["."], cwd=root, capture_output=True, text=True).stdout.splitlines()


def ok(resp):
    assert resp.get("success"), resp
    return resp


def index_ready(bridge):
    return ok(bridge.request({"command": "status"}))["search_index"].get("status") == "ready"


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def settle(*bridges, limit=300):
    """Waits until the bridges' background work after configure (the symbol cache's pre-warm of every
    file) is done, so the rows below time the requests, not the requests beside that work."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        before = [cpu_seconds(b.proc.pid) for b in bridges]
        time.sleep(1.0)
        if all(cpu_seconds(b.proc.pid) - t < 0.05 for b, t in zip(bridges, before)):
            return
    print("(bridges still busy after %d s)" % limit)


def cold_build(binary, root):
    """Seconds from configure until the index is ready, with no cache.bin to start from."""
    cache = Path(tempfile.mkdtemp(prefix="qor-search-bench-"))
    env_cache = os.environ.get("QOR_CACHE_DIR")
    os.environ["QOR_CACHE_DIR"] = str(cache)
    try:
        start = time.perf_counter()
        bridge = Bridge(binary, root, search_index=True)
        while not index_ready(bridge):
            time.sleep(0.005)
        took = time.perf_counter() - start
        bridge.close()
    finally:
        if env_cache is None:
            del os.environ["QOR_CACHE_DIR"]
        else:
            os.environ["QOR_CACHE_DIR"] = env_cache
        shutil.rmtree(cache, ignore_errors=True)
    return took


def row(name, q, r, qn, rn):
    flag = "" if qn == rn or rn is None else "  COUNTS DIFFER"
    ratio = f"{q / r:7.2f}" if r else "      -"
    rs = f"{r * 1000:9.1f}" if r else "        -"
    print(f"{name:<34} {q * 1000:9.1f} {rs} {ratio} {qn!s:>8} {rn!s:>8}{flag}")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "release" / "qor")
    root = corpus()
    print(f"corpus {root}: {sum(1 for _ in root.rglob('*') if _.is_file()) - sum(1 for _ in (root / '.git').rglob('*') if _.is_file())} files")
    print(f"{'work':<34} {'qor ms':>9} {'rg ms':>9} {'ratio':>7} {'qor n':>8} {'rg n':>8}")
    rg(root, ["zzqqxxnotthere"])  # both read the tree from the page cache
    rg_once, _ = median_time(lambda: rg(root, ["zzqqxxnotthere"]), RUNS)
    builds = sorted(cold_build(binary, root) for _ in range(3))
    row("index cold build -> ready", builds[1], rg_once, "", None)

    indexed = Bridge(binary, root, search_index=True)
    walking = Bridge(binary, root)
    try:
        while not index_ready(indexed):
            time.sleep(0.05)
        settle(indexed, walking)
        for road, bridge in (("indexed", indexed), ("walking", walking)):
            for name, params, rg_args in GREPS:
                def q():
                    return ok(bridge.request(dict({"command": "grep", "max_results": 10_000_000}, **params)))
                qt, resp = median_time(q, RUNS)
                rt, out = median_time(lambda: rg(root, rg_args, count=False), RUNS)
                rn = len(out.splitlines())
                if "max_results" in params:
                    rn = min(rn, params["max_results"])
                row(f"{road} grep {name}", qt, rt, len(resp["matches"]), rn)
        rt, rfiles = median_time(lambda: rg_files(root, "*.h"), RUNS)
        for road, bridge in (("indexed", indexed), ("walking", walking)):
            qt, resp = median_time(lambda: ok(bridge.request({"command": "glob", "pattern": "**/*.h"})), RUNS)
            row(f"{road} glob **/*.h", qt, rt, len(resp["files"]), len(rfiles))
    finally:
        indexed.close()
        walking.close()

    with tempfile.TemporaryDirectory(prefix="qor-one-file-") as one:
        (Path(one) / "a.txt").write_text("alpha\nneedle\nomega\n")
        bridge = Bridge(binary, Path(one), search_index=True)
        try:
            while not index_ready(bridge):
                time.sleep(0.01)
            times = sorted(ok(bridge.request({"command": "grep", "pattern": "needle"}))["search_ms"] / 1000
                           for _ in range(RUNS))
            row("one-file project grep (search_ms)", times[len(times) // 2], None, "", None)
            wall, _ = median_time(lambda: ok(bridge.request({"command": "grep", "pattern": "needle"})), RUNS)
            row("one-file project grep (request)", wall, None, "", None)
        finally:
            bridge.close()


if __name__ == "__main__":
    main()
