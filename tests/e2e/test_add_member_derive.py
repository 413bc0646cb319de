"""add_member and add_derive end to end: each fixture compiles with the language's own compiler
before and after the edit (rustc, tsc, Debian's Python, gofmt and go vet), exact answers to
the refusals, a roll-back answered as success, and undo."""

import os
import shutil
import subprocess

import pytest

from conftest import ROOT
from test_edit_commands import PLAIN, session  # noqa: F401 (the module's project and bridge)

TSC = ROOT / "tools" / "node_modules" / ".bin" / "tsc"
DONE = {**PLAIN, "success": True, "syntax_valid": True, "backup_id": True}


def compile_cmd(path, out_dir):
    ext = path.suffix
    if ext == ".rs":
        return [shutil.which("rustc") or "rustc", "--edition", "2021", "--crate-type", "lib", "--emit=metadata",
                "--out-dir", str(out_dir), str(path)]
    if ext == ".ts":
        return [str(TSC), "--noEmit", "--strict", "--target", "es2022", str(path)]
    if ext == ".py":
        # Debian's interpreter runs the module; a member inserted above the class docstring would
        # leave the class without one.
        return ["/usr/bin/python3", "-c",
                "import runpy, sys; ns = runpy.run_path(sys.argv[1]); "
                "assert '\"\"\"Doc.\"\"\"' not in open(sys.argv[1]).read() or ns['A'].__doc__ == 'Doc.'",
                str(path)]
    if ext == ".go":
        return ["sh", "-c", 'test -z "$(gofmt -l "$1")" && go vet "$1"', "sh", str(path)]
    raise AssertionError(ext)


def tool_missing(name):
    ext = os.path.splitext(name)[1]
    return {".rs": shutil.which("rustc") is None, ".ts": not TSC.exists(),
            ".go": shutil.which("go") is None or shutil.which("gofmt") is None,
            ".py": not os.path.exists("/usr/bin/python3")}[ext]


def assert_compiles(session, name, tmp_path):
    path = session.project / name
    env = {**os.environ, "GOCACHE": str(tmp_path / "gocache"), "GOFLAGS": ""}
    r = subprocess.run(compile_cmd(path, tmp_path), capture_output=True, text=True, env=env, cwd=tmp_path,
                       timeout=120)
    assert r.returncode == 0, f"{name} does not compile:\n{path.read_text()}\n{r.stdout}{r.stderr}"


RS_IMPL = "pub struct A;\n\nimpl A {\n    #[inline]\n    pub fn f() {}\n}\n"
PY_CLASS = "class A:\n    \"\"\"Doc.\"\"\"\n\n    def a(self):\n        return 0\n"
TS_DECORATED = ("function Dec(): any {\n  return (_t: unknown, _c?: unknown) => {};\n}\n\n"
                "class A {\n  @Dec()\n  bar() {}\n}\n")

COMPILING = [
    ("derive merged across a doc comment", "a.rs", "#[derive(Debug)]\n/// Doc\npub struct P;\n",
     {"command": "add_derive", "target": "P", "derives": ["Clone", "Debug"]},
     {"target": "P", "derives": ["Debug", "Clone"]}, "#[derive(Debug, Clone)]\n/// Doc\npub struct P;\n"),
    ("derive written above an enum", "a.rs", "pub enum E {\n    A,\n}\n",
     {"command": "add_derive", "target": "E", "derives": ["PartialEq", "Eq"]},
     {"target": "E", "derives": ["PartialEq", "Eq"]}, "#[derive(PartialEq, Eq)]\npub enum E {\n    A,\n}\n"),
    ("impl method above its attribute", "a.rs", RS_IMPL,
     {"command": "add_member", "scope": "A", "code": "pub fn g() {}", "position": "before:f"},
     {"scope": "A", "position": "before:f"}, RS_IMPL.replace("    #[inline]", "    pub fn g() {}\n    #[inline]")),
    ("struct field last", "a.rs", "pub struct P {\n    pub x: i32,\n}\n",
     {"command": "add_member", "scope": "P", "code": "pub y: i32,"}, {"scope": "P", "position": "last"},
     "pub struct P {\n    pub x: i32,\n    pub y: i32,\n}\n"),
    ("python method keeps its body indented", "a.py", PY_CLASS,
     {"command": "add_member", "scope": "A", "code": "def b(self):\n    if self:\n        return 1\n    return 2"},
     {"scope": "A", "position": "last"},
     PY_CLASS + "    def b(self):\n        if self:\n            return 1\n        return 2\n"),
    ("python first below the docstring", "a.py", PY_CLASS,
     {"command": "add_member", "scope": "A", "code": "y = 2", "position": "first"},
     {"scope": "A", "position": "first"}, PY_CLASS.replace('"""Doc."""\n', '"""Doc."""\n    y = 2\n')),
    ("python after the last member of a file without final newline", "a.py", PY_CLASS.rstrip("\n"),
     {"command": "add_member", "scope": "A", "code": "z = 3", "position": "after:a"},
     {"scope": "A", "position": "after:a"}, PY_CLASS + "    z = 3\n"),
    ("ts method above the decorators", "a.ts", TS_DECORATED,
     {"command": "add_member", "scope": "A", "code": "baz() {}", "position": "before:bar"},
     {"scope": "A", "position": "before:bar"}, TS_DECORATED.replace("  @Dec()", "  baz() {}\n  @Dec()")),
    ("ts one-line body broken after its brace", "a.ts", "export class A { x = 1; }\n",
     {"command": "add_member", "scope": "A", "code": "y = 2;", "position": "first"},
     {"scope": "A", "position": "first"}, "export class A {\n  y = 2;\n  x = 1; }\n"),
    ("ts one-line body broken before its brace", "a.ts", "export class A { x = 1; }\n",
     {"command": "add_member", "scope": "A", "code": "y = 2;"}, {"scope": "A", "position": "last"},
     "export class A { x = 1;\n  y = 2;\n}\n"),
    ("go field after a field", "a.go", "package p\n\ntype P struct {\n\tX int\n}\n",
     {"command": "add_member", "scope": "P", "code": "Y int", "position": "after:X"},
     {"scope": "P", "position": "after:X"}, "package p\n\ntype P struct {\n\tX int\n\tY int\n}\n"),
]


@pytest.mark.parametrize("name,file,before,request_,fields,after", COMPILING, ids=[c[0] for c in COMPILING])
def test_compiles_before_and_after(session, tmp_path, name, file, before, request_, fields, after):
    if tool_missing(file):
        pytest.skip(f"no compiler for {file}")
    session.reset({file: before})
    assert_compiles(session, file, tmp_path)
    assert session.call({"file": file, **request_}) == {**DONE, "file": file, **fields}
    assert session.files() == {file: after}
    assert_compiles(session, file, tmp_path)


def err(code, message):
    return {"success": False, "code": code, "message": message}


RS = "#[derive(Debug)]\nstruct P;\nmod inner {\n    struct Q;\n}\n"
PY = "class A:\n    x = 1\n"
REFUSALS = [
    ({"a.rs": RS}, {"command": "add_derive", "file": "a.rs", "target": "P", "derives": [1, 2]},
     err("invalid_request", "add_derive: 'derives' array must not be empty")),
    ({"a.rs": RS}, {"command": "add_derive", "file": "a.rs", "target": "P", "derives": "Clone"},
     err("invalid_request", "add_derive: missing required param 'derives' (array of strings)")),
    ({"a.rs": RS}, {"command": "add_derive", "file": "a.rs", "derives": ["Clone"]},
     err("invalid_request", "add_derive: missing required param 'target'")),
    ({"a.py": PY}, {"command": "add_derive", "file": "a.py", "target": "A", "derives": ["Clone"]},
     err("invalid_request", "add_derive: only Rust files are supported")),
    ({}, {"command": "add_derive", "file": "b.py", "target": "A", "derives": ["Clone"]},
     err("file_not_found", "add_derive: file not found: b.py")),
    ({"a.rs": RS}, {"command": "add_derive", "file": "a.rs", "target": "Q", "derives": ["Clone"]},
     err("target_not_found", "add_derive: target 'Q' not found in a.rs, available: [P]")),
    ({"a.rs": "fn main() {}\n"}, {"command": "add_derive", "file": "a.rs", "target": "Q", "derives": ["Clone"]},
     err("target_not_found", "add_derive: target 'Q' not found in a.rs (no structs/enums found)")),
    ({"a.py": PY}, {"command": "add_member", "file": "a.py", "scope": "A"},
     err("invalid_request", "add_member: missing required param 'code'")),
    ({"Makefile": "x:\n"}, {"command": "add_member", "file": "Makefile", "scope": "A", "code": "y"},
     err("invalid_request", "add_member: unsupported file extension: <none>")),
    ({"a.md": "# A\n"}, {"command": "add_member", "file": "a.md", "scope": "A", "code": "y"},
     err("scope_not_found", "scope 'A' not found in a.md (no scopes available)")),
    ({"a.py": PY}, {"command": "add_member", "file": "a.py", "scope": "B", "code": "y = 2"},
     err("scope_not_found", "scope 'B' not found in a.py, available: [A]")),
    ({"a.py": PY}, {"command": "add_member", "file": "a.py", "scope": "A", "code": "y = 2", "position": "before:z"},
     err("member_not_found", "member 'z' not found in scope 'A' in a.py")),
    ({"a.py": PY}, {"command": "add_member", "file": "a.py", "scope": "A", "code": "y = 2", "position": "LAST"},
     err("invalid_request",
         "invalid request: add_member: invalid position 'LAST', expected first|last|before:name|after:name")),
    ({"a.py": "class A: x = 1\n"}, {"command": "add_member", "file": "a.py", "scope": "A", "code": "y = 2"},
     err("invalid_request", "invalid request: add_member: the body of 'A' is written on its header's line; put it "
                            "on lines of its own first")),
]


@pytest.mark.parametrize("files,request_,expected", REFUSALS,
                         ids=[f"{i}-{c[1]['command']}-{c[2]['code']}" for i, c in enumerate(REFUSALS)])
def test_refusals_leave_the_file(session, files, request_, expected):
    session.reset(files)
    assert session.call(request_) == expected
    assert session.files() == files


def test_position_of_another_type_means_last(session):
    session.reset({"a.py": PY})
    resp = session.call({"command": "add_member", "file": "a.py", "scope": "A", "code": "y = 2", "position": 3})
    assert resp == {**DONE, "file": "a.py", "scope": "A", "position": "last"}
    assert session.files() == {"a.py": PY + "    y = 2\n"}


def test_path_outside_the_root_is_refused(session, tmp_path):
    outside = tmp_path / "o.rs"
    outside.write_text("struct P;\n")
    resp = session.call({"command": "add_derive", "file": str(outside), "target": "P", "derives": ["Debug"]})
    assert resp["code"] == "path_outside_root"
    assert outside.read_text() == "struct P;\n"


def test_broken_member_is_rolled_back_and_answered_as_success(session):
    session.reset({"a.py": PY})
    resp = session.call({"command": "add_member", "file": "a.py", "scope": "A", "code": "def b(self:\n    pass"})
    assert resp == {**DONE, "file": "a.py", "scope": "A", "position": "last", "rolled_back": True,
                    "syntax_valid": False}
    assert session.files() == {"a.py": PY}


def test_undo_takes_back_each_edit(session):
    session.reset({"a.rs": "struct P {\n    x: i32,\n}\n"})
    assert session.call({"command": "add_derive", "file": "a.rs", "target": "P", "derives": ["Debug"]})["success"]
    assert session.call({"command": "add_member", "file": "a.rs", "scope": "P", "code": "y: i32,"})["success"]
    assert session.files() == {"a.rs": "#[derive(Debug)]\nstruct P {\n    x: i32,\n    y: i32,\n}\n"}
    assert session.call({"command": "undo"})["success"]
    assert session.files() == {"a.rs": "#[derive(Debug)]\nstruct P {\n    x: i32,\n}\n"}
    assert session.call({"command": "undo"})["success"]
    assert session.files() == {"a.rs": "struct P {\n    x: i32,\n}\n"}
