#!/usr/bin/env python3
"""extract_function round trips beside rope's ExtractMethod and the TypeScript language service's
"Extract Symbol" refactor, in the same run, on the same files and the same ranges.

Usage: bench/extract_function_bench.py [path to a release qor binary]   (default build/release/qor)

Two generated 5,000-line files, a TypeScript one and a Python one, with a function in the middle
whose two middle lines are extracted. Each round trip puts the file's original text back (not
timed) and then times one extraction:
  - qor: one extract_function request on a running qor with formatting off;
  - Python: rope's ExtractMethod of the same byte range (get_changes, do) on a rope project that
    stays open, as qor's process does;
  - TypeScript: the language service's extraction into a module-level function, its edits applied
    and the file written, in a node process that keeps the service (bench/extract_function_peer.js).
Prints the median of each and the ratios peer/qor (goal at least 5).
"""
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_corpus import ROOT, Bridge
from inline_symbol_bench import RUNS, generated, round_trips

PY_TARGET = "def target(x):\n    y = x + 1\n    z = y * 2\n    return z\n"
TS_TARGET = ("export function target(x: number): number {\n  const y = x + 1;\n  const z = y * 2;\n  return z;\n"
             "}\n")


def python_file():
    return generated("import os\n", lambda n: [f"def fn_{n}(x):", f"    y = x + {n}", "    return y * 2", ""],
                     PY_TARGET, lambda n: [f"def gn_{n}(x):", f"    return x - {n}", ""])


def typescript_file():
    return generated("const base = 1;\n",
                     lambda n: [f"export function fn_{n}(x: number): number {{", f"  const y = x + {n};",
                                "  return y * 2;", "}"],
                     TS_TARGET, lambda n: [f"export function gn_{n}(x: number): number {{", f"  return x - {n};", "}"])


def the_range(text, target):
    """1-based start and end lines of the target's two middle lines, and their byte range."""
    first = text.index(target)
    line = text[:first].count("\n") + 1
    start = first + target.index("\n") + 1
    end = start
    for _ in range(2):
        end = text.index("\n", end) + 1
    return line + 1, line + 3, start, end


def bench_qor(binary, project, name, text, target):
    path = project / name
    start_line, end_line, _, _ = the_range(text, target)
    bridge = Bridge(binary, project, format_on_edit=False)
    try:
        qor_t = round_trips(path, text, lambda: bridge.request(
            {"command": "extract_function", "file": str(path), "name": "extracted", "start_line": start_line,
             "end_line": end_line}))
        assert "z = extracted(x)" in path.read_text(), "extract_function wrote something else"
    finally:
        bridge.close()
    print(f"{name} ({len(text.splitlines())} lines): extract_function {qor_t * 1000:.1f} ms")
    return qor_t


def bench_rope(project, name, text, target, qor_t):
    from rope.base.project import Project
    from rope.refactor.extract import ExtractMethod

    _, _, start, end = the_range(text, target)
    rope_project = Project(str(project), ropefolder=None)
    resource = rope_project.get_resource(name)
    try:
        def rope_extract():
            resource.write(text)  # the original text, through rope so its caches see it (not timed)
            t0 = time.perf_counter()
            changes = ExtractMethod(rope_project, resource, start, end).get_changes("extracted")
            rope_project.do(changes)
            return time.perf_counter() - t0

        rope_extract()
        rope_t = statistics.median(rope_extract() for _ in range(RUNS))
        assert "extracted(x)" in resource.read(), "rope did not extract the lines"
    finally:
        rope_project.close()
    print(f"{name}: rope ExtractMethod {rope_t * 1000:.1f} ms, extract_function {qor_t * 1000:.1f} ms, "
          f"ratio rope/extract_function {rope_t / qor_t:.1f} (goal >= 5)")


def bench_language_service(project, name, text, target, qor_t):
    path = project / name
    path.write_text(text)
    _, _, start, end = the_range(text, target)
    done = subprocess.run(["node", str(ROOT / "bench" / "extract_function_peer.js"), str(ROOT / "tools" / "node_modules"),
                           str(path), str(start), str(end), str(RUNS)], capture_output=True, text=True, check=True,
                          timeout=600)
    result = json.loads(done.stdout)
    assert "extracted" not in result["text"] and "newFunction(x)" in result["text"], "no extraction by the service"
    ls_t = statistics.median(result["ms"]) / 1000
    print(f"{name}: language service Extract Symbol {ls_t * 1000:.1f} ms, extract_function {qor_t * 1000:.1f} ms, "
          f"ratio service/extract_function {ls_t / qor_t:.1f} (goal >= 5)")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "release" / "qor")
    with tempfile.TemporaryDirectory(prefix="qor-extract-bench-") as tmp:
        project = Path(tmp)
        ts_text = typescript_file()
        qor_ts = bench_qor(binary, project, "big.ts", ts_text, TS_TARGET)
        bench_language_service(project, "big.ts", ts_text, TS_TARGET, qor_ts)
        py_text = python_file()
        qor_py = bench_qor(binary, project, "big.py", py_text, PY_TARGET)
        bench_rope(project, "big.py", py_text, PY_TARGET, qor_py)


if __name__ == "__main__":
    main()
