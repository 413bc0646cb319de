#!/usr/bin/env python3
"""inline_symbol round trips beside edit_match and rope's Inline, in the same run, on the same files.

Usage: bench/inline_symbol_bench.py [path to a release qor binary]   (default build/release/qor)

Two generated 5,000-line files, a TypeScript one and a Python one, each with a two-parameter helper
at the top and one call of it in the middle. Each round trip puts the file's original text back
(not timed) and then times one request on a running qor with formatting off:
  - inline_symbol of the call;
  - edit_match writing the same inlined text over the call's line (the plain edit every command
    of the write pipeline costs at least);
  - Python only: rope's Inline of that one call (create_inline, get_changes for the current
    occurrence, do) on a rope project that stays open, as qor's process does.
Prints the median of each and the ratios inline/edit_match (goal at most 1.3) and rope/inline
(goal at least 5).
"""
import statistics
import sys
import tempfile
import time
from pathlib import Path

from bench_corpus import ROOT, Bridge

RUNS = 15
LINES = 5000


def generated(head, filler, call, rest):
    """`head`, then `filler(n)` functions up to about half the lines, the function holding the
    call, and `rest(n)` functions up to LINES lines."""
    lines, n = head.splitlines() + [""], 0
    while len(lines) < LINES // 2:
        lines += filler(n) + [""]
        n += 1
    lines += call.splitlines() + [""]
    while len(lines) < LINES:
        lines += rest(n) + [""]
        n += 1
    return "\n".join(lines) + "\n"


def python_file():
    text = generated("def helper(a, b):\n    return a * 2 + b\n",
                     lambda n: [f"def fn_{n}(x):", f"    y = x + {n}", "    return y * 2", ""],
                     "def target(x):\n    v = helper(x, 3)\n    return v\n",
                     lambda n: [f"def gn_{n}(x):", f"    return x - {n}", ""])
    return text, "    v = helper(x, 3)", "    v = x * 2 + 3"


def typescript_file():
    text = generated("function helper(a: number, b: number): number {\n  return a * 2 + b;\n}\n",
                     lambda n: [f"export function fn_{n}(x: number): number {{", f"  const y = x + {n};",
                                "  return y * 2;", "}"],
                     "export function target(x: number): number {\n  const v = helper(x, 3);\n  return v;\n}\n",
                     lambda n: [f"export function gn_{n}(x: number): number {{", f"  return x - {n};", "}"])
    return text, "  const v = helper(x, 3);", "  const v = x * 2 + 3;"


def round_trips(path, original, request_fn):
    times = []
    for _ in range(RUNS + 1):
        path.write_text(original)
        start = time.perf_counter()
        resp = request_fn()
        times.append(time.perf_counter() - start)
        assert resp is None or resp.get("success"), resp
    return statistics.median(times[1:])


def bench_language(binary, project, name, text, call_line_text, inlined_line):
    path = project / name
    line = text.splitlines().index(call_line_text) + 1
    expected = text.replace(call_line_text, inlined_line)
    bridge = Bridge(binary, project, format_on_edit=False)
    try:
        inline_t = round_trips(path, text, lambda: bridge.request(
            {"command": "inline_symbol", "file": str(path), "symbol": "helper", "call_site_line": line}))
        assert path.read_text() == expected, "inline_symbol wrote something else"
        match_t = round_trips(path, text, lambda: bridge.request(
            {"command": "edit_match", "file": str(path), "match": call_line_text, "replacement": inlined_line}))
        assert path.read_text() == expected
    finally:
        bridge.close()
    print(f"{name} ({len(text.splitlines())} lines): inline_symbol {inline_t * 1000:.1f} ms, "
          f"edit_match {match_t * 1000:.1f} ms, ratio inline/edit_match {inline_t / match_t:.2f} (goal <= 1.3)")
    return inline_t, line


def bench_rope(project, name, text, call_line_text, inline_t):
    from rope.base.project import Project
    from rope.refactor.inline import create_inline

    path = project / name
    offset = text.index(call_line_text) + call_line_text.index("helper")
    rope_project = Project(str(project), ropefolder=None)
    resource = rope_project.get_resource(name)
    try:
        def rope_inline():
            resource.write(text)  # the original text, through rope so its caches see it (not timed)
            start = time.perf_counter()
            changes = create_inline(rope_project, resource, offset).get_changes(remove=False, only_current=True)
            rope_project.do(changes)
            return time.perf_counter() - start

        rope_inline()
        rope_t = statistics.median(rope_inline() for _ in range(RUNS))
        assert "helper(x, 3)" not in resource.read(), "rope did not inline the call"
    finally:
        rope_project.close()
    print(f"{name}: rope Inline {rope_t * 1000:.1f} ms, inline_symbol {inline_t * 1000:.1f} ms, "
          f"ratio rope/inline_symbol {rope_t / inline_t:.1f} (goal >= 5)")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "release" / "qor")
    with tempfile.TemporaryDirectory(prefix="qor-inline-bench-") as tmp:
        project = Path(tmp)
        ts_text, ts_call, ts_inlined = typescript_file()
        bench_language(binary, project, "big.ts", ts_text, ts_call, ts_inlined)
        py_text, py_call, py_inlined = python_file()
        inline_t, _ = bench_language(binary, project, "big.py", py_text, py_call, py_inlined)
        bench_rope(project, "big.py", py_text, py_call, inline_t)


if __name__ == "__main__":
    main()
