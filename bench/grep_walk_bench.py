#!/usr/bin/env python3
"""grep's walking road against ripgrep over the Linux 6.1 sources, in the same run.

Usage: bench/grep_walk_bench.py [path to a release qor binary]   (default build/release/qor)

Unpacks /usr/src/linux-source-6.1.tar.xz (apt linux-source-6.1, installed here when missing, as is
apt ripgrep) once into ~/.cache/qor-bench, then for each case times a grep request answered by a
configured bridge (no search index: the walking road) and `rg --count` over the same files (hidden
files searched, the heavy directories left out, as the walk does). Prints the median of several
warm runs, both match counts and the ratio qor/rg.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CACHE = Path(os.environ.get("QOR_BENCH_CACHE", Path.home() / ".cache" / "qor-bench"))
TARBALL = Path("/usr/src/linux-source-6.1.tar.xz")
HEAVY = [".git", "venv", ".venv", ".tox", "dist", "build", "target", "__pycache__", "node_modules"]
CASES = [
    # (name, grep parameters, rg arguments)
    ("selective literal", {"pattern": "EXPORT_SYMBOL_GPL(kvm_"}, ["-F", "EXPORT_SYMBOL_GPL(kvm_"]),
    ("case-insensitive literal", {"pattern": "spinlock_irqsave", "case_sensitive": False},
     ["-F", "-i", "spinlock_irqsave"]),
    ("regex alternation", {"pattern": "kmalloc_array|kcalloc|kvzalloc"}, ["kmalloc_array|kcalloc|kvzalloc"]),
]
RUNS = 5


def ensure_packages():
    missing = [p for p, probe in (("linux-source-6.1", TARBALL.exists()), ("ripgrep", shutil.which("rg")))
               if not probe]
    if missing:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        subprocess.run(sudo + ["apt-get", "install", "-y", *missing], check=True)


def linux_tree() -> Path:
    done = CACHE / "linux.unpacked"
    tree = CACHE / "linux-source-6.1"
    if not done.exists():
        CACHE.mkdir(parents=True, exist_ok=True)
        shutil.rmtree(tree, ignore_errors=True)
        with tarfile.open(TARBALL) as tar:
            tar.extractall(CACHE, filter="data")
        done.touch()
    return tree.resolve()


class Bridge:
    def __init__(self, binary, root):
        env = dict(os.environ, QOR_TEST_DISABLE_FILE_WATCHER="1", QOR_CACHE_DIR=str(CACHE / "qor-cache"))
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.n = 0
        resp = self.request({"command": "configure", "harness": "pi", "project_root": str(root)})
        assert resp.get("success"), resp

    def request(self, obj):
        self.n += 1
        obj = dict(obj, id=str(self.n))
        self.proc.stdin.write(json.dumps(obj).encode() + b"\n")
        self.proc.stdin.flush()
        while True:
            msg = json.loads(self.proc.stdout.readline())
            if msg.get("id") == obj["id"]:
                return msg

    def close(self):
        self.proc.kill()
        self.proc.wait()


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
    ensure_packages()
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
