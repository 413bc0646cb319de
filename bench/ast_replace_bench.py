#!/usr/bin/env python3
"""ast_replace against ast-grep, in the same run, on the same files and with the same thread count.

Usage: bench/ast_replace_bench.py [path to a release qor binary]   (default build/release/qor)

Cases, over the lib/ directory of the TypeScript package that the tools manifest installs (the
corpus of the structural search benchmark), rewriting `Debug.assert($$$ARGS)` to
`Debug.check($$$ARGS)`:
  - dry run: qor's `ast_replace` answering with diffs; ast-grep `run -p P -r R` printing its diffs;
  - write: each run on a fresh copy of the corpus (the copy is not timed); qor with dry_run false
    (syntax check, backups, writes), ast-grep `run -p P -r R --update-all`.
Then a 50,000-line file whose every line is rewritten, answered as a dry run: the diff of a text
where no line stays is the line diff's worst case.
Prints the median wall time of several runs of each and the ratio qor/ast-grep.
"""
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from ast_search_bench import AST_GREP, threads
from bench_corpus import ROOT, Bridge

RUNS = 5
PATTERN, REWRITE = "Debug.assert($$$ARGS)", "Debug.check($$$ARGS)"


def sg_cmd(binary, *extra):
    return [str(AST_GREP), "run", "--pattern", PATTERN, "--rewrite", REWRITE, "--lang", "js", "-j",
            str(threads(binary)), *extra, "."]


def dry_run(binary, corpus):
    bridge = Bridge(binary, corpus)
    try:
        request = {"command": "ast_replace", "pattern": PATTERN, "rewrite": REWRITE, "lang": "javascript"}
        bridge.request(request)  # warm the page cache
        times, resp = [], None
        for _ in range(RUNS):
            start = time.perf_counter()
            resp = bridge.request(request)
            times.append(time.perf_counter() - start)
        assert resp.get("success"), resp
    finally:
        bridge.close()
    subprocess.run(sg_cmd(binary), cwd=corpus, capture_output=True, check=False)
    sg_times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        subprocess.run(sg_cmd(binary), cwd=corpus, capture_output=True, check=False)
        sg_times.append(time.perf_counter() - start)
    qor_t, sg_t = statistics.median(times), statistics.median(sg_times)
    print(f"dry run: qor {qor_t * 1000:.0f} ms ({resp['total_replacements']} replacements in {resp['total_files']} "
          f"files of {resp['files_searched']}), ast-grep {sg_t * 1000:.0f} ms, ratio qor/ast-grep {qor_t / sg_t:.2f}")


def write(binary, corpus, scratch):
    qor_times, sg_times, replaced = [], [], None
    for run in range(RUNS):
        copy = scratch / f"qor-{run}"
        shutil.copytree(corpus, copy)
        bridge = Bridge(binary, copy)
        try:
            start = time.perf_counter()
            resp = bridge.request({"command": "ast_replace", "pattern": PATTERN, "rewrite": REWRITE,
                                   "lang": "javascript", "dry_run": False})
            qor_times.append(time.perf_counter() - start)
            assert resp.get("success"), resp
            replaced = resp["total_replacements"]
        finally:
            bridge.close()
        copy = scratch / f"sg-{run}"
        shutil.copytree(corpus, copy)
        start = time.perf_counter()
        subprocess.run(sg_cmd(binary, "--update-all"), cwd=copy, capture_output=True, check=True)
        sg_times.append(time.perf_counter() - start)
    qor_t, sg_t = statistics.median(qor_times), statistics.median(sg_times)
    print(f"write: qor {qor_t * 1000:.0f} ms ({replaced} replacements), ast-grep {sg_t * 1000:.0f} ms, "
          f"ratio qor/ast-grep {qor_t / sg_t:.2f}")


def every_line_rewritten(binary, scratch):
    project = scratch / "every-line"
    project.mkdir()
    (project / "big.ts").write_text("".join(f"foo({i});\n" for i in range(50000)))
    bridge = Bridge(binary, project)
    try:
        request = {"command": "ast_replace", "pattern": "foo($A)", "rewrite": "bar($A)", "lang": "ts"}
        times, resp = [], None
        for _ in range(RUNS):
            start = time.perf_counter()
            resp = bridge.request(request)
            times.append(time.perf_counter() - start)
        assert resp.get("success") and resp["total_replacements"] == 50000, resp
    finally:
        bridge.close()
    print(f"50,000-line file, every line rewritten, dry run with its diff: qor {statistics.median(times) * 1000:.0f} ms")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "release" / "qor")
    with tempfile.TemporaryDirectory(prefix="qor-ast-replace-bench-") as tmp:
        scratch = Path(tmp)
        corpus = scratch / "lib"
        shutil.copytree((ROOT / "tools" / "node_modules" / "typescript" / "lib").resolve(), corpus)
        dry_run(binary, corpus)
        write(binary, corpus, scratch)
        every_line_rewritten(binary, scratch)


if __name__ == "__main__":
    main()
