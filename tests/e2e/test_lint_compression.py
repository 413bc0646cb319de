"""Lint and type-check runs through the real bridge with output compression on: a task's
completion shows the compressor's text for a prettier write run (the count of changed files), an
eslint JSON report (the count line and its entries) and a mypy run so short that grouping it
would cost more tokens than mypy's own lines, which therefore come back as mypy printed them; each
tool run for real."""

from pathlib import Path

from test_bash_background import bash, started
from test_bash_completions import completed_frame

TOOLS = Path(__file__).resolve().parents[2] / "tools" / "node_modules" / ".bin"


def test_prettier_eslint_and_mypy_runs(project, storage):
    for name, text in {
        "web/src/a.ts": "export const one = 1;\n",
        "web/src/x.ts": "export const  two={a:1,\nb:2}\n",
        "web/src/y.ts": "export const  three={a:1,\nb:2}\n",
        "web/eslint.config.mjs": 'export default [{rules: {"no-undef": "error"}}];\n',
        "web/lint/bad.js": "missing();\n",
        "py/pkg/__init__.py": "",
        "py/pkg/b.py": "def f() -> int:\n    return 'x'\n",
        "py/pkg/a.py": "def g() -> str:\n    return 1\n",
    }.items():
        (project / name).parent.mkdir(parents=True, exist_ok=True)
        (project / name).write_text(text)

    b = started(project, storage, experimental_bash_compress=True)
    try:
        done = completed_frame(b, bash(b, f"cd web && {TOOLS / 'prettier'} --write src")["task_id"])
        assert done["output_preview"] == "prettier: formatted 2 files", done

        lint = completed_frame(b, bash(b, f"cd web && {TOOLS / 'eslint'} -f json lint")["task_id"])
        assert lint["exit_code"] == 1
        assert lint["output_preview"].splitlines() == [
            "eslint: 1 issues (1 errors, 0 warnings)", str(project.resolve() / "web" / "lint" / "bad.js"),
            "  1:1 error no-undef 'missing' is not defined."], lint

        typed = completed_frame(b, bash(b, "cd py && mypy --no-incremental --cache-dir=/dev/null pkg")["task_id"])
        lines = typed["output_preview"].splitlines()
        # mypy's own order of the files is its business; the summary comes last.
        assert sorted(lines[:-1]) == [
            'pkg/a.py:2: error: Incompatible return value type (got "int", expected "str")  [return-value]',
            'pkg/b.py:2: error: Incompatible return value type (got "str", expected "int")  [return-value]'], typed
        assert lines[-1] == "Found 2 errors in 2 files (checked 3 source files)", typed
        assert typed["compressed_tokens"] <= typed["original_tokens"], typed
    finally:
        b.kill()
