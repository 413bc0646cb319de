"""inline_symbol through the real binary: each fixture is a small program that prints what it
computes; after the call is inlined, the file holds the expected text and the program (run by node,
type-checked and run through tsc, or run by python3) prints the same as before. Refusals leave the
file as it was. Then undo takes an inline back."""

import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import ROOT, Bridge

TIMEOUT = 90
TSC = ROOT / "tools" / "node_modules" / ".bin" / "tsc"


def start(tmp, project):
    b = Bridge(env={"QOR_TEST_DISABLE_FILE_WATCHER": "1", "HOME": str(tmp / "home")})
    resp = b.request({"id": "c", "command": "configure", "harness": "opencode", "project_root": str(project),
                      "storage_dir": str(tmp / "store"), "format_on_edit": False}, timeout=TIMEOUT)
    assert resp["success"], resp
    return b


def run_program(path: Path, tmp: Path) -> str:
    if path.suffix == ".py":
        cmd = ["python3", str(path)]
    elif path.suffix == ".ts":
        out = tmp / "tsc_out"
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run([str(TSC), "--strict", "--target", "es2020", "--module", "commonjs", "--outDir", str(out),
                        str(path)], check=True, capture_output=True, timeout=120)
        cmd = ["node", str(out / (path.stem + ".js"))]
    else:
        cmd = ["node", str(path)]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


# (name, file, source, symbol, call line, the file afterwards, call_context, substitutions)
SUCCESS = [
    ("expression arrow into a declaration", "a.js",
     "const add = (a, b) => a + b;\nconst x = add(1, 2);\nconsole.log(x);\n", "add", 2,
     "const add = (a, b) => a + b;\nconst x = 1 + 2;\nconsole.log(x);\n", "assignment", 2),
    ("an assignment keeps its own statement", "a.js",
     "const add = (a, b) => a + b;\nlet x = 0;\nx = add(1, 2);\nx = 5 + x;\nconsole.log(x);\n", "add", 3,
     "const add = (a, b) => a + b;\nlet x = 0;\nx = 1 + 2;\nx = 5 + x;\nconsole.log(x);\n", "assignment", 2),
    ("an expression body returns its value", "a.js",
     "const dbl = (a) => a * 2;\nfunction f(v) {\n  return dbl(v);\n}\nconsole.log(f(4));\n", "dbl", 3,
     "const dbl = (a) => a * 2;\nfunction f(v) {\n  return v * 2;\n}\nconsole.log(f(4));\n", "return", 1),
    ("inside a larger expression the value is bracketed", "a.js",
     "const add = (a, b) => a + b;\nconst y = 2 * add(1, 2);\nconsole.log(y);\n", "add", 2,
     "const add = (a, b) => a + b;\nconst y = 2 * (1 + 2);\nconsole.log(y);\n", "standalone", 2),
    ("typed and default python parameters keep their places", "a.py",
     "def f(a: int, b=2):\n    return a + b\n\nx = 3\ny = f(x)\nprint(y)\n", "f", 5,
     "def f(a: int, b=2):\n    return a + b\n\nx = 3\ny = x + 2\nprint(y)\n", "assignment", 2),
    ("a keyword argument binds by name", "a.py",
     "def g(x):\n    return x\n\ny = g(x=5)\nprint(y)\n", "g", 4,
     "def g(x):\n    return x\n\ny = 5\nprint(y)\n", "assignment", 1),
    ("a shorthand property keeps its key", "a.js",
     "function mk(a) { return {a}; }\nconst x = 1;\nconst o = mk(x);\nconsole.log(o);\n", "mk", 3,
     "function mk(a) { return {a}; }\nconst x = 1;\nconst o = {a: x};\nconsole.log(o);\n", "assignment", 1),
    ("statements of the body go before the call's statement", "a.ts",
     "function greet(name: string): void {\n  const msg = \"hi \" + name;\n  console.log(msg);\n}\n"
     "function main(): void {\n  if (true) {\n    greet(\"bob\");\n  }\n}\nmain();\n", "greet", 7,
     "function greet(name: string): void {\n  const msg = \"hi \" + name;\n  console.log(msg);\n}\n"
     "function main(): void {\n  if (true) {\n    const msg = \"hi \" + \"bob\";\n    console.log(msg);\n  }\n}\n"
     "main();\n", "standalone", 1),
    ("a rest parameter gathers the arguments", "a.js",
     "function sum(...xs) { return xs.length; }\nconsole.log(sum(1, 2));\n", "sum", 2,
     "function sum(...xs) { return xs.length; }\nconsole.log([1, 2].length);\n", "standalone", 1),
    ("a destructured parameter reads the argument's fields", "a.js",
     "function area({w, h}) { return w * h; }\nconst box = {w: 2, h: 3};\nconsole.log(area(box));\n", "area", 3,
     "function area({w, h}) { return w * h; }\nconst box = {w: 2, h: 3};\nconsole.log(box.w * box.h);\n",
     "standalone", 2),
    ("self stays with a call on self", "a.py",
     "class C:\n    def __init__(self):\n        self.x = 3\n\n    def m(self, k):\n        return self.x * k\n\n"
     "    def run(self):\n        return self.m(2)\n\nprint(C().run())\n", "m", 9,
     "class C:\n    def __init__(self):\n        self.x = 3\n\n    def m(self, k):\n        return self.x * k\n\n"
     "    def run(self):\n        return self.x * 2\n\nprint(C().run())\n", "return", 1),
    ("a body without a value ends a returning call with a bare return", "a.js",
     "function show(a) {\n  console.log(a);\n}\nfunction g(v) {\n  return show(v);\n}\ng(2);\n", "show", 5,
     "function show(a) {\n  console.log(a);\n}\nfunction g(v) {\n  console.log(v);\n  return;\n}\ng(2);\n",
     "return", 1),
    ("a one-line statement after a condition takes a one-line body", "a.ts",
     "const dbl = (a: number): number => a * 2;\nfunction f(c: boolean, x: number): number {\n"
     "  if (c) return dbl(x);\n  return 0;\n}\nconsole.log(f(true, 4));\n", "dbl", 3,
     "const dbl = (a: number): number => a * 2;\nfunction f(c: boolean, x: number): number {\n"
     "  if (c) return x * 2;\n  return 0;\n}\nconsole.log(f(true, 4));\n", "return", 1),
    ("the outer of nested calls, an inner call used once", "a.js",
     "const add = (a, b) => a + b;\nconsole.log(add(add(1, 2), 3));\n", "add", 2,
     "const add = (a, b) => a + b;\nconsole.log(add(1, 2) + 3);\n", "standalone", 2),
    ("a missing javascript argument is undefined", "a.js",
     "function pair(a, b) { return [a, b]; }\nconsole.log(pair(1));\n", "pair", 2,
     "function pair(a, b) { return [a, b]; }\nconsole.log([1, undefined]);\n", "standalone", 2),
    ("a file with CRLF line ends keeps them", "a.js",
     "function show(a) {\r\n  console.log(a);\r\n  console.log(a + 1);\r\n}\r\nshow(1);\r\n", "show", 5,
     "function show(a) {\r\n  console.log(a);\r\n  console.log(a + 1);\r\n}\r\nconsole.log(1);\r\n"
     "console.log(1 + 1);\r\n", "standalone", 1),
    ("a python body of several statements at the call's indentation", "a.py",
     "def report(items):\n    \"\"\"Print the items.\"\"\"\n    for i in items:\n        print(i)\n    return len(items)\n\n"
     "def main():\n    n = report([1, 2])\n    print(n)\n\nmain()\n", "report", 8,
     "def report(items):\n    \"\"\"Print the items.\"\"\"\n    for i in items:\n        print(i)\n    return len(items)\n\n"
     "def main():\n    for i in [1, 2]:\n        print(i)\n    n = len([1, 2])\n    print(n)\n\nmain()\n",
     "assignment", 1),
]


@pytest.fixture(scope="module")
def bridge(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("inline")
    project = tmp / "p"
    project.mkdir()
    b = start(tmp, project)
    yield b, project, tmp
    b.close_stdin()
    b.wait()


def inline(b, file, symbol, line, **extra):
    return b.request({"id": "i", "command": "inline_symbol", "file": file, "symbol": symbol,
                      "call_site_line": line, **extra}, timeout=TIMEOUT)


@pytest.mark.parametrize("case", SUCCESS, ids=[c[0] for c in SUCCESS])
def test_inlined_program_prints_the_same(bridge, case):
    b, project, tmp = bridge
    _, name, source, symbol, line, want, context, substitutions = case
    path = project / name
    path.write_bytes(source.encode())
    before = run_program(path, tmp)
    resp = inline(b, str(path), symbol, line)
    assert resp["success"], resp
    assert (resp["call_context"], resp["substitutions"], resp["conflicts"]) == (context, substitutions, [])
    assert resp["file"] == str(path) and resp["symbol"] == symbol and resp["backup_id"].startswith("backup-")
    assert path.read_bytes().decode() == want
    assert run_program(path, tmp) == before


# (name, file, source, symbol, call line, code, message after "inline_symbol: ", extra data)
REFUSALS = [
    ("an effect evaluated twice", "a.js", "function sq(a) { return a * a; }\nsq(next());\n", "sq", 2,
     "param_mismatch", "cannot inline 'sq': the argument `next()` has effects, and the body uses parameter `a` 2 times",
     {"symbol": "sq", "reason": "the argument `next()` has effects, and the body uses parameter `a` 2 times"}),
    ("an effect never evaluated", "a.js", "function k(a) { return 1; }\nk(next());\n", "k", 2,
     "param_mismatch", "cannot inline 'k': the argument `next()` has effects, and the body uses parameter `a` 0 times",
     None),
    ("a body assigning to its parameter", "a.js",
     "function inc(a) { a = a + 1; return a; }\nlet n = 1;\ninc(n);\n", "inc", 3,
     "param_mismatch", "cannot inline 'inc': the body assigns to parameter `a`", None),
    ("a python body rebinding its parameter", "a.py", "def inc(a):\n    a += 1\n    return a\n\ninc(3)\n", "inc", 5,
     "param_mismatch", "cannot inline 'inc': the body assigns to parameter `a`", None),
    ("this without a call on this", "a.js",
     "class K { m() { return this.x; } }\nconst obj = new K();\nobj.m();\n", "m", 3,
     "invalid_request", "cannot inline 'm': its body uses `this`, and the call is not made on `this`", None),
    ("self without a call on self", "a.py",
     "class C:\n    def m(self):\n        return self.x\n\nobj = C()\nobj.m()\n", "m", 6,
     "invalid_request", "cannot inline 'm': its body uses `self`, and the call is not made on `self`", None),
    ("a return that is not last", "a.js",
     "function f(a) { if (a) { return 1; } log(a); }\nf(z);\n", "f", 2,
     "invalid_request", "cannot inline 'f': its return statement is not the last statement of its body", None),
    ("two returns", "a.js", "function f(a) {\n  if (a) return 1;\n  return 2;\n}\nf(1);\n", "f", 5,
     "multiple_returns", "function 'f' has 2 return statements (max 1 for inlining)",
     {"return_count": 2, "symbol": "f"}),
    ("a call on another line", "a.js", "function f(a) { return a; }\nf(1);\n", "f", 1,
     "call_not_found", "no call to 'f' found at line 1 in {file}", None),
    ("a line past the end", "a.js", "function f(a) { return a; }\nf(1);\n", "f", 40,
     "call_not_found", "no call to 'f' found at line 40 in {file}", None),
    ("a name declared on both sides", "a.js",
     "function h(a) { const r = a + 1; return r; }\nconst r = 0;\nconst v = h(1);\n", "h", 3,
     "scope_conflict", "scope conflicts detected when inlining 'h': [r]",
     {"conflicting_names": ["r"], "suggestions": [{"original": "r", "suggested": "r_inlined"}], "symbol": "h"}),
    ("a destructured parameter given a call", "a.js", "function f({a, b}) { return a + b; }\nf(make());\n", "f", 2,
     "param_mismatch",
     "cannot inline 'f': destructured parameter 1 requires a simple variable argument, got `make()`", None),
    ("a python star parameter", "a.py", "def f(*args):\n    return args\n\nf(1)\n", "f", 4,
     "param_mismatch", "cannot inline 'f': unsupported parameter `*args`", None),
    ("an unknown keyword", "a.py", "def f(a):\n    return a\n\nf(b=1)\n", "f", 4,
     "param_mismatch", "cannot inline 'f': unknown keyword argument `b`", None),
    ("a spread for a plain parameter", "a.js", "function f(a, b) { return a + b; }\nf(...xs);\n", "f", 2,
     "param_mismatch", "cannot inline 'f': spread argument `...xs` cannot fill parameter 1", None),
    ("a parameter captured by a nested function", "a.js",
     "const f = (a) => xs.map((x) => x + a);\nf(1);\n", "f", 2,
     "invalid_request", "cannot inline 'f': parameter `a` is used inside a nested function", None),
    ("statements where only an expression may stand", "a.js",
     "function f(a) { log(a); return a; }\nconst y = 1 + f(2);\n", "f", 2, "invalid_request",
     "cannot inline 'f': the call stands inside an expression, where only a body that is one return statement can go",
     None),
    ("statements where the statement does not start its line", "a.js",
     "function g(a) { log(a); return a; }\nfunction h(c) {\n  if (c) return g(c);\n}\n", "g", 3, "invalid_request",
     "cannot inline 'g': the body has statements besides its return, and the call's statement does not start its "
     "own line in a block", None),
    ("a decorated python function", "a.py", "import functools\n\n@functools.cache\ndef f(a):\n    return a\n\nf(1)\n",
     "f", 7, "invalid_request", "cannot inline 'f': a decorator may change what the call does", None),
    ("the function's own arguments", "a.js", "function n() { return arguments.length; }\nn(1);\n", "n", 2,
     "invalid_request", "cannot inline 'n': its body uses `arguments`, which would mean the caller's", None),
    ("a free name the caller declares too", "a.js",
     "const k = 10;\nfunction f(a) { return a + k; }\nfunction g() {\n  const k = 5;\n  return f(1);\n}\n", "f", 5,
     "invalid_request", "cannot inline 'f': the body's `k` would read the caller's own `k`", None),
    ("an async function", "a.js", "async function f(a) { return a; }\nf(1);\n", "f", 2,
     "invalid_request", "cannot inline 'f': async and generator functions cannot be inlined", None),
    ("no such function", "a.js", "const f = 1;\nf(1);\n", "g", 2,
     "symbol_not_found", None, None),
    ("another language", "a.go", "package a\n", "f", 1,
     "unsupported_language", "only TypeScript/JavaScript/Python files are supported, got Go", None),
    ("no line", "a.js", "", "f", 0, "invalid_request", "'call_site_line' must be >= 1 (1-based)", None),
]


@pytest.mark.parametrize("case", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals_leave_the_file_alone(bridge, case):
    b, project, _ = bridge
    _, name, source, symbol, line, code, message, extra = case
    path = project / name
    path.write_text(source)
    resp = inline(b, str(path), symbol, line)
    assert not resp["success"], resp
    assert resp["code"] == code
    if message is not None:
        assert resp["message"] == "inline_symbol: " + message.format(file=str(path))
    for key, value in (extra or {}).items():
        assert resp[key] == value
    assert path.read_text() == source


def test_parameters_are_checked_in_order(bridge):
    b, project, _ = bridge
    for params, message in [({}, "missing required param 'file'"),
                            ({"file": "a.js"}, "missing required param 'symbol'"),
                            ({"file": "a.js", "symbol": "f", "call_site_line": -1},
                             "missing required param 'call_site_line'"),
                            ({"file": "a.js", "symbol": "f", "call_site_line": 1.5},
                             "missing required param 'call_site_line'"),
                            ({"file": str(project / "none.js"), "symbol": "f", "call_site_line": 1},
                             f"file not found: {project / 'none.js'}")]:
        resp = b.request({"id": "i", "command": "inline_symbol", **params}, timeout=TIMEOUT)
        assert resp["message"] == "inline_symbol: " + message, resp


def test_undo_takes_the_inline_back(bridge):
    b, project, _ = bridge
    path = project / "u.js"
    source = "const add = (a, b) => a + b;\nconst x = add(1, 2);\n"
    path.write_text(source)
    resp = inline(b, str(path), "add", 2, session_id="s1")
    assert resp["success"], resp
    assert path.read_text() == "const add = (a, b) => a + b;\nconst x = 1 + 2;\n"
    undone = b.request({"id": "u", "command": "undo", "file": str(path), "session_id": "s1"}, timeout=TIMEOUT)
    assert undone["success"], undone
    assert path.read_text() == source
