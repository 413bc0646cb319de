#!/usr/bin/env python3
"""`outline` of deeply nested files: the time an answer takes should grow with what it holds.

Usage: bench/outline_nesting_bench.py [qor binary] [older qor binary]
       (default build/release/qor)

Writes C++ files of N nested namespaces and N nested structs (one a line, closed) and of N struct
openings on one line, for N in 1,000, 3,000 and 5,000, and times one `outline` of each (a fresh
bridge per file, so nothing is cached), up to the whole answer line. Printed per file: the wall time,
the answer's size, and with an older binary the ratio of its time to this one's. Goal: 5,000 nested
namespaces under 1 s; a time that grows with the answer, not with the square of the depth.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_corpus import ROOT

DEPTHS = [1000, 3000, 5000]


def shapes(depth):
    return {
        f"namespaces_{depth}.cpp": "".join(f"namespace n{i} {{\n" for i in range(depth)) + "int f();\n" + "}\n" * depth,
        f"structs_{depth}.cpp": "struct S {\n" * depth + "};\n" * depth,
        f"open_line_{depth}.cpp": "struct S {" * depth + "\n",
    }


def outline_time(binary, root, path):
    env = dict(os.environ, QOR_TEST_DISABLE_FILE_WATCHER="1", QOR_CACHE_DIR=str(root / "cache"), HOME=str(root))
    proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env)
    try:
        def send(obj):
            proc.stdin.write(json.dumps(obj).encode() + b"\n")
            proc.stdin.flush()
            while True:
                line = proc.stdout.readline()
                if json.loads(line).get("id") == obj["id"]:
                    return line
        send({"id": "c", "command": "configure", "harness": "pi", "project_root": str(root)})
        start = time.perf_counter()
        line = send({"id": "o", "command": "outline", "file": str(path)})
        elapsed = time.perf_counter() - start
        assert json.loads(line)["success"], line[:200]
        return elapsed, len(line)
    finally:
        proc.kill()
        proc.wait()


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "release" / "qor")
    older = sys.argv[2] if len(sys.argv) > 2 else None
    with tempfile.TemporaryDirectory() as scratch:
        root = Path(scratch)
        for depth in DEPTHS:
            for name, text in shapes(depth).items():
                path = root / name
                path.write_text(text)
                took, size = outline_time(binary, root, path)
                line = f"{name:24} {took:8.3f} s  answer {size / 1e6:7.2f} MB"
                if older:
                    older_took, _ = outline_time(older, root, path)
                    line += f"  older {older_took:8.3f} s  ratio {older_took / took:6.1f}x"
                print(line, flush=True)


if __name__ == "__main__":
    main()
