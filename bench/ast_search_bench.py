#!/usr/bin/env python3
"""ast_search against ast-grep, in the same run, on the same files and with the same thread count.

Usage: bench/ast_search_bench.py [path to a release qor binary]   (default build/release/qor)

Cases: a call pattern over the lib/ directory of the TypeScript package that the tools manifest
installs (tools/node_modules/typescript), and `kfree($A)` over the Linux 6.1 sources that the grep
benchmark unpacks into ~/.cache/qor-bench (from apt linux-source-6.1). ast-grep is the pinned
@ast-grep/cli-linux-x64-gnu binary of the tools manifest, run as
`ast-grep run --pattern P --lang L --json=stream -j N`. Prints the median wall time of several warm
runs of each, both match counts and the ratio qor/ast-grep.
"""
import json
import os
import statistics
import subprocess
import sys
import tarfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CACHE = Path(os.environ.get("QOR_BENCH_CACHE", Path.home() / ".cache" / "qor-bench"))
TARBALL = Path("/usr/src/linux-source-6.1.tar.xz")
AST_GREP = ROOT / "tools" / "node_modules" / "@ast-grep" / "cli-linux-x64-gnu" / "ast-grep"
RUNS = 5


def linux_tree() -> Path:
    tree = CACHE / "linux-source-6.1"
    done = CACHE / "linux.unpacked"
    if not done.exists():
        if not TARBALL.exists():
            sudo = [] if os.geteuid() == 0 else ["sudo"]
            subprocess.run(sudo + ["apt-get", "install", "-y", "linux-source-6.1"], check=True)
        CACHE.mkdir(parents=True, exist_ok=True)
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
            line = self.proc.stdout.readline()
            if line.startswith(b'{"id":"%s"' % obj["id"].encode()):
                return json.loads(line)

    def close(self):
        self.proc.kill()
        self.proc.wait()


def median_time(fn):
    fn()  # warm the page cache
    times, result = [], None
    for _ in range(RUNS):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def threads(binary):
    # qor's pool: max(1, min(16, cpus)); ast-grep gets the same.
    return max(1, min(16, os.cpu_count() or 1))


def run_case(binary, name, root, pattern, qor_lang, sg_lang):
    bridge = Bridge(binary, root)
    try:
        qor_t, resp = median_time(lambda: bridge.request(
            {"command": "ast_search", "pattern": pattern, "lang": qor_lang}))
        assert resp.get("success"), resp
    finally:
        bridge.close()
    cmd = [str(AST_GREP), "run", "--pattern", pattern, "--lang", sg_lang, "--json=stream", "-j",
           str(threads(binary)), "."]
    sg_t, out = median_time(lambda: subprocess.run(cmd, cwd=root, capture_output=True, check=False).stdout)
    sg_count = sum(1 for line in out.splitlines() if line.strip())
    print(f"{name}: qor {qor_t * 1000:.0f} ms ({resp['total_matches']} matches in {resp['files_searched']} files"
          f"{', truncated' if resp.get('truncated') else ''}), ast-grep {sg_t * 1000:.0f} ms ({sg_count} matches), "
          f"ratio qor/ast-grep {qor_t / sg_t:.2f}")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "release" / "qor")
    ts_lib = (ROOT / "tools" / "node_modules" / "typescript" / "lib").resolve()
    run_case(binary, "TypeScript lib/, Debug.assert($$$ARGS)", ts_lib, "Debug.assert($$$ARGS)", "javascript", "js")
    run_case(binary, "Linux 6.1, kfree($A)", linux_tree(), "kfree($A)", "c", "c")


if __name__ == "__main__":
    main()
