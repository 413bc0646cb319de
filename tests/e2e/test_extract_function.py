"""extract_function through the real binary: each fixture is a small program that prints what it
computes; after the lines are extracted, the file holds the expected text and the program (run by
node, type-checked by tsc and run from its output, or run by python3) prints the same as before.
Refusals leave the file as it was. Then undo takes an extraction back."""

import shutil
import subprocess
from pathlib import Path

import pytest

from test_inline_symbol import TIMEOUT, TSC, start
from test_inline_symbol import run_program as run_script


def run_program(path: Path, tmp: Path) -> str:
    if path.suffix != ".ts":
        return run_script(path, tmp)
    # The new function's parameters carry no types, so the check is tsc's default, not --strict.
    base = ["--target", "es2020", "--module", "commonjs"]
    check = subprocess.run([str(TSC), "--noEmit", *base, str(path)], capture_output=True, text=True, timeout=120)
    assert check.returncode == 0, check.stdout + check.stderr
    out = tmp / "tsc_out"
    shutil.rmtree(out, ignore_errors=True)
    subprocess.run([str(TSC), *base, "--outDir", str(out), str(path)], check=True, capture_output=True, timeout=120)
    done = subprocess.run(["node", str(out / (path.stem + ".js"))], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


# (name, file, source, start_line, end_line, new function's name, the file afterwards, parameters,
#  return_type)
SUCCESS = [
    ("the python example", "a.py",
     "def f(a):\n    b = a + 1\n    c = b * 2\n    return c\n\nprint(f(3))\n", 2, 4, "g",
     "def g(a):\n    b = a + 1\n    c = b * 2\n    return c\n\ndef f(a):\n    c = g(a)\n    return c\n\nprint(f(3))\n",
     ["a"], "variable"),
    ("a python method gets a plain function above its class", "a.py",
     "class A:\n    def f(self, a):\n        b = a + 1\n        return b\n\nprint(A().f(1))\n", 3, 4, "g",
     "def g(a):\n    b = a + 1\n    return b\n\nclass A:\n    def f(self, a):\n        b = g(a)\n        return b\n\n"
     "print(A().f(1))\n",
     ["a"], "variable"),
    ("the __main__ block keeps its code", "a.py",
     "if __name__ == \"__main__\":\n    x = 1\n    print(x)\n    print(\"end\")\n", 2, 4, "g",
     "if __name__ == \"__main__\":\n    def g():\n        x = 1\n        print(x)\n\n    g()\n    print(\"end\")\n",
     [], "void"),
    ("a shorthand read after the range comes back", "a.js",
     "function f(items) {\n  let total = 0;\n  for (const i of items) total += i;\n  return {total};\n}\n"
     "console.log(f([1, 2, 3]).total);\n", 3, 4, "g",
     "function g(items, total) {\n  for (const i of items) total += i;\n  return total;\n}\n\nfunction f(items) {\n"
     "  let total = 0;\n  total = g(items, total);\n  return {total};\n}\nconsole.log(f([1, 2, 3]).total);\n",
     ["items", "total"], "variable"),
    ("let total", "a.js",
     "function f(xs) {\n  let total = xs.length;\n  total += 1;\n  console.log(total);\n}\nf([1]);\n", 2, 3, "g",
     "function g(xs) {\n  let total = xs.length;\n  return total;\n}\n\nfunction f(xs) {\n  let total = g(xs);\n"
     "  total += 1;\n  console.log(total);\n}\nf([1]);\n",
     ["xs"], "variable"),
    ("return x + 1", "a.js", "function f(x) {\n  return x + 1;\n}\nconsole.log(f(1));\n", 2, 3, "g",
     "function g(x) {\n  return x + 1;\n}\n\nfunction f(x) {\n  return g(x);\n}\nconsole.log(f(1));\n", ["x"],
     "expression"),
    ("a method of an exported typescript class", "a.ts",
     "export class A {\n  f(a: number): number {\n    const b = a + 1;\n    return b;\n  }\n}\n"
     "console.log(new A().f(2));\n", 3, 4, "g",
     "function g(a) {\n  const b = a + 1;\n  return b;\n}\n\nexport class A {\n  f(a: number): number {\n"
     "    const b = g(a);\n    return b;\n  }\n}\nconsole.log(new A().f(2));\n",
     ["a"], "variable"),
    ("an exported typescript function", "a.ts",
     "export function f(a: number): void {\n  console.log(a * 2);\n}\nf(4);\n", 2, 3, "g",
     "function g(a) {\n  console.log(a * 2);\n}\n\nexport function f(a: number): void {\n  g(a);\n}\nf(4);\n", ["a"],
     "void"),
    ("top-level lines whose value is read later", "a.py", "x = 1\ny = x + 1\nprint(y)\n", 1, 3, "g",
     "def g():\n    x = 1\n    y = x + 1\n    return y\n\ny = g()\nprint(y)\n", [], "variable"),
    ("a python block's whole body", "a.py",
     "def f(a):\n    if a:\n        b = a + 1\n        print(b)\n    return 0\n\nf(2)\n", 3, 5, "g",
     "def g(a):\n    b = a + 1\n    print(b)\n\ndef f(a):\n    if a:\n        g(a)\n    return 0\n\nf(2)\n", ["a"],
     "void"),
    ("a whole if statement", "a.js",
     "function f(a) {\nif (a) {\nconst b = 1;\nconsole.log(b);\n}\nreturn 0;\n}\nf(1);\n", 2, 6, "g",
     "function g(a) {\n  if (a) {\n  const b = 1;\n  console.log(b);\n  }\n}\n\nfunction f(a) {\ng(a);\nreturn 0;\n}\n"
     "f(1);\n", ["a"], "void"),
]


@pytest.fixture(scope="module")
def bridge(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("extract")
    project = tmp / "p"
    project.mkdir()
    b = start(tmp, project)
    yield b, project, tmp
    b.close_stdin()
    b.wait()


def extract(b, file, name, start, end, **extra):
    return b.request({"id": "x", "command": "extract_function", "file": file, "name": name, "start_line": start,
                      "end_line": end, **extra}, timeout=TIMEOUT)


@pytest.mark.parametrize("case", SUCCESS, ids=[c[0] for c in SUCCESS])
def test_extracted_program_prints_the_same(bridge, case):
    b, project, tmp = bridge
    _, file, source, start_line, end_line, name, want, parameters, return_type = case
    path = project / file
    path.write_bytes(source.encode())
    before = run_program(path, tmp)
    resp = extract(b, str(path), name, start_line, end_line)
    assert resp["success"], resp
    assert (resp["parameters"], resp["return_type"], resp["name"], resp["file"]) == (
        parameters, return_type, name, str(path))
    assert resp["syntax_valid"] is True and resp["backup_id"].startswith("backup-")
    assert path.read_bytes().decode() == want
    assert run_program(path, tmp) == before


# (name, file, source, start_line, end_line, function name, code, message after "extract_function: "
#  or a part of it)
REFUSALS = [
    ("two results", "a.py", "def f(x):\n    a = x + 1\n    b = x * 2\n    return a + b\n", 2, 4, "g",
     "invalid_request", "the range sets a, b, which later lines read; one call can give back only one value"),
    ("a return before the range's end", "a.ts",
     "function f(ok: boolean, n: number) {\n  if (!ok) return null;\n  n += 1;\n  return n;\n}\n", 2, 4, "g",
     "invalid_request", "the `return` on line 2 is not the range's last statement"),
    ("await", "a.ts", "async function f(u: string) {\n  const r = await load(u);\n  return r;\n}\n", 2, 3, "g",
     "invalid_request", "the range awaits on line 2, and the new function would not be async"),
    ("a break out of the range", "a.js", "function f(xs) {\n  for (const x of xs) {\n    if (x) break;\n  }\n}\n",
     3, 4, "g", "invalid_request", "the `break` on line 3 leaves a statement outside the range"),
    ("a name declared at the top level", "a.js", "function f(a) {\n  console.log(a);\n}\n", 2, 3, "f",
     "invalid_request", "'f' is already used where the new function would go"),
    ("this", "a.js", "class C {\n  m() {\n    return this.x;\n  }\n}\n", 3, 4, "g", "this_reference_in_range",
     "selected range contains 'this' reference, and the new function cannot be a method. Read what the lines need "
     "from this into variables before the range (they become parameters), or write the method with add_member and "
     "replace the lines with its call."),
    ("self", "a.py", "class C:\n    def m(self):\n        print(self.x)\n", 3, 4, "g", "this_reference_in_range",
     "selected range contains 'self' reference, and the new function cannot be a method. Read what the lines need "
     "from self into variables before the range (they become parameters), or write the method with add_member and "
     "replace the lines with its call."),
    ("a range from a header into its block", "a.js",
     "function f(a) {\nif (a) {\nconst b = 1;\nconsole.log(b);\n}\nreturn 0;\n}\n", 2, 4, "g", "invalid_request",
     "the range start_line 2 to end_line 4 (end_line not included) starts or ends inside a statement; select whole "
     "statements of one block"),
    ("a range from inside a block past its end", "a.js",
     "function f(a) {\nif (a) {\nconst b = 1;\nconsole.log(b);\n}\nreturn 0;\n}\n", 3, 7, "g", "invalid_request",
     "the range start_line 3 to end_line 7 (end_line not included) starts or ends inside a statement"),
    ("a python range from a header into its block", "a.py",
     "def f(a):\n    if a:\n        b = 1\n        print(b)\n    return 0\n", 2, 4, "g", "invalid_request",
     "the range start_line 2 to end_line 4 (end_line not included) starts or ends inside a statement"),
    ("a range inside an argument list", "a.js", "function f(a) {\n  g(\n    a,\n    1,\n  );\n}\n", 3, 5, "h",
     "invalid_request",
     "the range start_line 3 to end_line 5 (end_line not included) starts or ends inside a statement"),
    ("start equal to end", "a.py", "x = 1\n", 1, 1, "g", "invalid_request",
     "start_line (1) must be less than end_line (1)"),
    ("a start past the end", "a.py", "x = 1\n", 3, 4, "g", "invalid_request", "start_line 3 is beyond end of file"),
    ("another language", "a.go", "package a\n", 1, 2, "g", "unsupported_language",
     "only TypeScript/JavaScript/Python files are supported, got Go"),
    ("no language", "a.txt", "x\n", 1, 2, "g", "unsupported_language", "unsupported file type"),
]


@pytest.mark.parametrize("case", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals_leave_the_file_alone(bridge, case):
    b, project, _ = bridge
    _, file, source, start_line, end_line, name, code, message = case
    path = project / file
    path.write_text(source)
    resp = extract(b, str(path), name, start_line, end_line)
    assert not resp["success"], resp
    assert resp["code"] == code
    assert resp["message"].startswith("extract_function: " + message), resp["message"]
    assert path.read_text() == source


def test_parameters_are_checked_in_order(bridge):
    b, project, _ = bridge
    missing = str(project / "none.py")
    for params, message in [({}, "missing required param 'file'"),
                            ({"file": "a.py"}, "missing required param 'name'"),
                            ({"file": "a.py", "name": 3}, "missing required param 'name'"),
                            ({"file": "a.py", "name": "g", "start_line": -1}, "missing required param 'start_line'"),
                            ({"file": "a.py", "name": "g", "start_line": 0, "end_line": "x"},
                             "'start_line' must be >= 1 (1-based)"),
                            ({"file": "a.py", "name": "g", "start_line": 1, "end_line": 1.5},
                             "missing required param 'end_line'"),
                            ({"file": "a.py", "name": "g", "start_line": 1, "end_line": 0},
                             "'end_line' must be >= 1 (1-based)"),
                            ({"file": missing, "name": "g", "start_line": 1, "end_line": 2},
                             f"file not found: {missing}")]:
        resp = b.request({"id": "x", "command": "extract_function", **params}, timeout=TIMEOUT)
        assert resp["message"] == "extract_function: " + message, resp


def test_undo_takes_the_extraction_back(bridge):
    b, project, _ = bridge
    path = project / "u.py"
    source = "def f(a):\n    print(a)\n"
    path.write_text(source)
    resp = extract(b, str(path), "g", 2, 3, session_id="s1")
    assert resp["success"], resp
    assert path.read_text() == "def g(a):\n    print(a)\n\ndef f(a):\n    g(a)\n"
    undone = b.request({"id": "u", "command": "undo", "file": str(path), "session_id": "s1"}, timeout=TIMEOUT)
    assert undone["success"], undone
    assert path.read_text() == source
