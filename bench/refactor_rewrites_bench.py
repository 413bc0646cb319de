#!/usr/bin/env python3
"""wrap_try_catch, add_struct_tags and add_decorator round trips beside edit_match, in the same run,
on the same files.

Usage: bench/refactor_rewrites_bench.py [path to a release qor binary]   (default build/release/qor)

Three generated 5,000-line files (TypeScript, Go, Python) with the definition each command rewrites
in the middle. Each round trip puts the file's original text back (not timed) and then times one
request on a running qor with formatting off: the command, then edit_match writing the same change
(the plain edit every command of the write pipeline costs at least). Prints the medians and the
ratio command/edit_match of each (goal at most 1.2).
"""
import sys
import tempfile
from pathlib import Path

from bench_corpus import ROOT, Bridge
from inline_symbol_bench import generated, round_trips


def typescript_case():
    before = "export function target(x: number): number {\n  const v = x * 2;\n  return v;\n}\n"
    after = ("export function target(x: number): number {\n  try {\n    const v = x * 2;\n    return v;\n"
             "  } catch (error) {\n    throw error;\n  }\n}\n")
    text = generated("const base = 1;\n",
                     lambda n: [f"export function fn_{n}(x: number): number {{", f"  const y = x + {n};",
                                "  return y * 2;", "}"],
                     before, lambda n: [f"export function gn_{n}(x: number): number {{", f"  return x - {n};", "}"])
    return "big.ts", text, before, after, {"command": "wrap_try_catch", "target": "target"}


def go_case():
    before = "type Target struct {\n\tName string `json:\"name\"`\n}\n"
    after = "type Target struct {\n\tName string `json:\"name\" yaml:\"n\"`\n}\n"
    text = generated("package big\n",
                     lambda n: [f"type S{n} struct {{", f"\tField{n} int `json:\"f{n}\"`", "}"],
                     before, lambda n: [f"func G{n}(x int) int {{", f"\treturn x - {n}", "}"])
    return "big.go", text, before, after, {"command": "add_struct_tags", "target": "Target", "field": "Name",
                                           "tag": "yaml", "value": "n"}


def python_case():
    before = "def target(x):\n    return x * 2\n"
    after = "@cached\ndef target(x):\n    return x * 2\n"
    text = generated("import functools\n",
                     lambda n: [f"def fn_{n}(x):", f"    y = x + {n}", "    return y * 2", ""],
                     before, lambda n: [f"def gn_{n}(x):", f"    return x - {n}", ""])
    return "big.py", text, before, after, {"command": "add_decorator", "target": "target", "decorator": "cached"}


def bench_case(binary, project, case):
    name, text, before, after, request = case
    path = project / name
    expected = text.replace(before, after)
    bridge = Bridge(binary, project, format_on_edit=False)
    try:
        command_t = round_trips(path, text, lambda: bridge.request(dict(request, file=str(path))))
        assert path.read_text() == expected, f"{request['command']} wrote something else"
        match_t = round_trips(path, text, lambda: bridge.request(
            {"command": "edit_match", "file": str(path), "match": before, "replacement": after}))
        assert path.read_text() == expected
    finally:
        bridge.close()
    print(f"{name} ({len(text.splitlines())} lines): {request['command']} {command_t * 1000:.1f} ms, "
          f"edit_match {match_t * 1000:.1f} ms, ratio {request['command']}/edit_match {command_t / match_t:.2f} "
          f"(goal <= 1.2)")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "release" / "qor")
    with tempfile.TemporaryDirectory(prefix="qor-rewrites-bench-") as tmp:
        for case in (typescript_case(), go_case(), python_case()):
            bench_case(binary, Path(tmp), case)


if __name__ == "__main__":
    main()
