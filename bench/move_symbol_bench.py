#!/usr/bin/env python3
"""move_symbol beside the TypeScript language service's "Move to file" refactor, in the same run, on
the same generated project.

Usage: bench/move_symbol_bench.py [path to a release qor binary] [rounds]   (default build/release/qor, 9)

A 200-file TypeScript project: src/util.ts declares `shared`, which 150 files import and call; 50
files import something else. Each round puts every file's original text back (not timed) and
times one move of `shared` into src/moved.ts:
  - qor: one move_symbol request on a running qor (formatting off), which has configured the project;
  - TypeScript: the language service's edits for the move, applied and written, in a node process
    that keeps the service (bench/move_symbol_peer.js).
After each side's last round tsc --noEmit must pass. Prints the median of each and the ratio
qor/service (goal at most 0.5).
"""
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_corpus import ROOT, Bridge

TSC = ROOT / "tools" / "node_modules" / ".bin" / "tsc"
SHARED = "export function shared(n: number): number {\n  return n * 2 + 1;\n}\n"


def generate(root: Path):
    files = {"tsconfig.json": '{"compilerOptions": {"target": "es2020", "module": "commonjs", "strict": true, '
                              '"noEmit": true, "types": []}, "include": ["src"]}'}
    files["src/util.ts"] = SHARED + "\nexport function other(n: number): number {\n  return n - 1;\n}\n"
    for i in range(199):
        name = f"src/m{i // 50}/f{i}.ts"
        if i < 150:
            files[name] = (f"import {{ shared, other }} from '../util';\n\n"
                           f"export function f{i}(x: number): number {{\n  return shared(x) + other({i});\n}}\n")
        else:
            files[name] = (f"import {{ other }} from '../util';\n\n"
                           f"export function f{i}(x: number): number {{\n  return other(x) + {i};\n}}\n")
    for rel, text in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    return {root / rel: text for rel, text in files.items()}


def restore(files, moved: Path):
    moved.unlink(missing_ok=True)
    for path, text in files.items():
        path.write_text(text)


def tsc_passes(root: Path):
    done = subprocess.run([str(TSC), "--noEmit", "-p", str(root)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr


def bench_qor(binary, root, files, moved, rounds):
    # Storage of its own, fresh each run: backups and their rows piled up by earlier runs would
    # make each run slower than the last.
    bridge = Bridge(binary, root, cache_dir=root.parent / "qor-cache", format_on_edit=False)
    times = []
    try:
        for _ in range(rounds + 1):
            restore(files, moved)
            t0 = time.perf_counter()
            resp = bridge.request({"command": "move_symbol", "file": "src/util.ts", "symbol": "shared",
                                   "destination": "src/moved.ts"})
            times.append(time.perf_counter() - t0)
            assert resp.get("success"), resp
            assert resp["consumers_updated"] == 150, resp
    finally:
        bridge.close()
    tsc_passes(root)
    return statistics.median(times[1:])


def bench_service(root, files, moved, rounds):
    restore(files, moved)
    sources = [str(p) for p in files if p.suffix == ".ts"]
    listing = root.parent / "files.json"
    listing.write_text(json.dumps(sources))
    util = root / "src/util.ts"
    start = files[util].index(SHARED)
    done = subprocess.run(["node", str(ROOT / "bench" / "move_symbol_peer.js"), str(ROOT / "tools" / "node_modules"),
                           str(listing), str(util), str(start), str(start + len(SHARED) - 1), str(moved),
                           str(rounds)], capture_output=True, text=True, check=True, timeout=1200)
    result = json.loads(done.stdout)
    assert result["files"] >= 151, result
    tsc_passes(root)
    return statistics.median(result["ms"]) / 1000


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "release" / "qor")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    with tempfile.TemporaryDirectory(prefix="qor-move-bench-") as tmp:
        root = Path(tmp) / "proj"
        files = generate(root)
        subprocess.run(["git", "init", "-q", str(root)], check=True)
        moved = root / "src/moved.ts"
        qor_t = bench_qor(binary, root, files, moved, rounds)
        ls_t = bench_service(root, files, moved, rounds)
    print(f"200 files, 150 importers: move_symbol {qor_t * 1000:.1f} ms, language service Move to file "
          f"{ls_t * 1000:.1f} ms, ratio move_symbol/service {qor_t / ls_t:.2f} (goal <= 0.5)")


if __name__ == "__main__":
    main()
