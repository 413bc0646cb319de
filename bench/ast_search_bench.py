#!/usr/bin/env python3
"""ast_search against ast-grep, in the same run, on the same files and with the same thread count.

Usage: bench/ast_search_bench.py [path to a release qor binary]   (default build/release/qor)

Cases: a call pattern over the lib/ directory of the TypeScript package that the tools manifest
installs (tools/node_modules/typescript), and `kfree($A)` over the Linux 6.1 sources that the grep
benchmark unpacks into ~/.cache/qor-bench (scripts/linux_corpus, from apt linux-source-6.1). ast-grep is the pinned
@ast-grep/cli-linux-x64-gnu binary of the tools manifest, run as
`ast-grep run --pattern P --lang L --json=stream -j N`. Prints the median wall time of several warm
runs of each, both match counts and the ratio qor/ast-grep.
"""
import os
import subprocess
import sys
from pathlib import Path

from bench_corpus import ROOT, Bridge, linux_tree, median_time

AST_GREP = ROOT / "tools" / "node_modules" / "@ast-grep" / "cli-linux-x64-gnu" / "ast-grep"
RUNS = 5


def threads(binary):
    # qor's pool: max(1, min(16, cpus)); ast-grep gets the same.
    return max(1, min(16, os.cpu_count() or 1))


def run_case(binary, name, root, pattern, qor_lang, sg_lang):
    bridge = Bridge(binary, root)
    try:
        qor_t, resp = median_time(lambda: bridge.request(
            {"command": "ast_search", "pattern": pattern, "lang": qor_lang}), RUNS)
        assert resp.get("success"), resp
    finally:
        bridge.close()
    cmd = [str(AST_GREP), "run", "--pattern", pattern, "--lang", sg_lang, "--json=stream", "-j",
           str(threads(binary)), "."]
    sg_t, out = median_time(lambda: subprocess.run(cmd, cwd=root, capture_output=True, check=False).stdout, RUNS)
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
