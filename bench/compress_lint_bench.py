"""The eslint, biome, prettier, mypy and ruff compressors on large reports and on the captured test
fixtures. Generated projects are checked by the real tools (eslint, biome and prettier pinned in
tools/, Debian's mypy): a 10,000-finding eslint report in its JSON and stylish layouts, a biome lint
run of 2,000 diagnostics, a prettier write run over 10,000 files and a mypy run of 10,000 errors.
ruff cannot be installed here, so its 10,000-violation reports in the concise, full and JSON layouts
are written in ruff's own layouts. Runs the release benchmark build/release/bench/qor_lint_compress_bench
(scripts/build release builds it) with TOOL:LAYOUT=FILE pairs for those reports."""
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_corpus import ROOT

TOOLS = ROOT / "tools" / "node_modules" / ".bin"
FIXTURES = ROOT / "tests" / "fixtures" / "compress"
ENV = dict(os.environ, NO_COLOR="1", FORCE_COLOR="0", MYPY_FORCE_COLOR="0", TERM="dumb", COLUMNS="80")


def run(cwd, *args):
    return subprocess.run([str(a) for a in args], cwd=cwd, env=ENV, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT).stdout


def write(root: Path, files):
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)


def eslint_reports(root: Path):
    """100 files of 100 undefined names each: 10,000 no-undef findings."""
    write(root, {"eslint.config.mjs": 'export default [{rules: {"no-undef": "error"}}];\n'})
    write(root, {f"src/f{i:03}.js": "".join(f"undefinedName{i}_{k}();\n" for k in range(100)) for i in range(100)})
    return {"eslint:json": run(root, TOOLS / "eslint", "-f", "json", "src"),
            "eslint:stylish": run(root, TOOLS / "eslint", "src")}


def biome_report(root: Path):
    """100 files of 20 debugger statements each: 2,000 diagnostics, all printed."""
    write(root, {"biome.json": "{}\n"})
    write(root, {f"src/f{i:03}.js": "debugger;\n" * 20 for i in range(100)})
    return {"biome:console": run(root, TOOLS / "biome", "lint", "--colors=off", "--max-diagnostics=none", "src")}


def prettier_report(root: Path):
    """A write run over 10,000 files, every other one untidy."""
    write(root, {f"src/d{i // 500:02}/f{i:05}.js": ("export const a = 1;\n" if i % 2 else "export const  a={b:1}\n")
                 for i in range(10000)})
    return {"prettier:write": run(root, TOOLS / "prettier", "--write", "src")}


def mypy_report(root: Path):
    """One module of 10,000 functions returning the wrong type."""
    write(root, {"big/__init__.py": "",
                 "big/many.py": "".join(f"def f{i}() -> int:\n    return 'x'\n\n\n" for i in range(10000))})
    return {"mypy:text": run(root, "mypy", "--no-incremental", "--cache-dir=/dev/null", "big")}


def ruff_reports():
    """10,000 violations over 100 files in ruff's concise, full and JSON layouts."""
    rules = [("F401", "`os` imported but unused"), ("E501", "Line too long (100 > 88)"),
             ("F841", "Local variable `x` is assigned to but never used")]
    concise, full, report = [], [], []
    for i in range(10000):
        code, message = rules[i % 3]
        path, row = f"pkg/m{i // 100:03}.py", i % 100 + 1
        concise.append(f"{path}:{row}:5: {code} {message}\n")
        full.append(f"{code} {message}\n --> {path}:{row}:5\n   |\n{row:>2} |     x = os.getcwd()\n"
                    f"   |     ^\n   |\nhelp: Remove it\n\n")
        report.append({"cell": None, "code": code, "end_location": {"column": 9, "row": row}, "filename": f"/p/{path}",
                       "fix": None, "location": {"column": 5, "row": row}, "message": message, "noqa_row": row,
                       "url": "https://example.com/rule"})
    totals = "Found 10000 errors.\n[*] 3334 fixable with the `--fix` option.\n"
    return {"ruff:concise": ("".join(concise) + totals).encode(), "ruff:full": ("".join(full) + totals).encode(),
            "ruff:json": json.dumps(report, indent=2).encode()}


def fixtures():
    """The captured test fixtures, each as its own report."""
    out = {}
    for tool in ("eslint", "biome", "prettier", "mypy", "ruff"):
        for f in sorted((FIXTURES / tool).glob("*.txt")):
            layout = "json" if "json" in f.stem else "text"
            out[f"{tool}:{layout}@{f.stem}"] = f.read_bytes()
    return out


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "release" / "bench" / "qor_lint_compress_bench")
    with tempfile.TemporaryDirectory(prefix="qor-lint-bench-") as tmp:
        tmp = Path(tmp)
        outputs = {}
        outputs.update(eslint_reports(tmp / "eslint"))
        outputs.update(biome_report(tmp / "biome"))
        outputs.update(prettier_report(tmp / "prettier"))
        outputs.update(mypy_report(tmp / "mypy"))
        outputs.update(ruff_reports())
        outputs.update(fixtures())
        pairs = []
        for i, (name, out) in enumerate(outputs.items()):
            path = tmp / f"out{i}"
            path.write_bytes(out)
            pairs.append(f"{name}={path}")
        subprocess.run([binary, *pairs], check=True)


if __name__ == "__main__":
    main()
