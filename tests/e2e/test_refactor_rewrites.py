"""wrap_try_catch, add_struct_tags and add_decorator through the real binary. Each fixture is a small
program: a wrapped function still runs under node (TypeScript through tsc first) and prints the
same; a tagged Go struct passes `go vet` and `go build` and marshals under the new key; a decorated
Python file runs and shows the decorator applied. Refusals leave the file as it was; undo takes
each rewrite back."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import ROOT, Bridge

TIMEOUT = 90
TSC = ROOT / "tools" / "node_modules" / ".bin" / "tsc"
GO = shutil.which("go")


@pytest.fixture(scope="module")
def bridge(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("rewrites")
    project = tmp / "p"
    project.mkdir()
    b = Bridge(env={"QOR_TEST_DISABLE_FILE_WATCHER": "1", "HOME": str(tmp / "home")})
    resp = b.request({"id": "c", "command": "configure", "harness": "opencode", "project_root": str(project),
                      "storage_dir": str(tmp / "store"), "format_on_edit": False}, timeout=TIMEOUT)
    assert resp["success"], resp
    yield b, project, tmp
    b.close_stdin()
    b.wait()


def call(b, command, **params):
    return b.request({"id": "r", "command": command, **params}, timeout=TIMEOUT)


def run(cmd, cwd=None, env=None):
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=180, cwd=cwd, env=env)
    assert done.returncode == 0, (cmd, done.stdout, done.stderr)
    return done.stdout


def run_script(path: Path, tmp: Path) -> str:
    if path.suffix == ".ts":
        out = tmp / "tsc_out"
        shutil.rmtree(out, ignore_errors=True)
        run([str(TSC), "--strict", "--target", "es2020", "--module", "commonjs", "--outDir", str(out), str(path)])
        return run(["node", str(out / (path.stem + ".js"))])
    return run(["node", str(path)])


# (name, file, source, target, catch_body or None, the file afterwards, whether the output is the same)
WRAPS = [
    ("a template literal's second line stays as it was", "t.ts",
     "function show(n: number): string {\n  const s = `first ${n}\n    second`;\n  return s;\n}\nconsole.log(show(1));\n",
     "show", None,
     "function show(n: number): string {\n  try {\n    const s = `first ${n}\n    second`;\n    return s;\n"
     "  } catch (error) {\n    throw error;\n  }\n}\nconsole.log(show(1));\n", True),
    ("a nested block keeps its shape", "b.js",
     "function f(x) {\n  if (x) {\n    console.log(x);\n  }\n}\nf(2);\n", "f", None,
     "function f(x) {\n  try {\n    if (x) {\n      console.log(x);\n    }\n  } catch (error) {\n    throw error;\n  }\n}\n"
     "f(2);\n", True),
    ("a method of an exported class", "m.ts",
     "export class K {\n    run(): number {\n        return 3;\n    }\n}\nconsole.log(new K().run());\n", "run", None,
     "export class K {\n    run(): number {\n        try {\n            return 3;\n        } catch (error) {\n"
     "            throw error;\n        }\n    }\n}\nconsole.log(new K().run());\n", True),
    ("an exported const arrow with tabs", "a.js",
     "export const g = () => {\n\treturn 4;\n};\nconsole.log(g());\n", "g", None,
     "export const g = () => {\n\ttry {\n\t\treturn 4;\n\t} catch (error) {\n\t\tthrow error;\n\t}\n};\nconsole.log(g());\n",
     True),
    ("a catch body of two lines runs on a throw", "c.js",
     "function boom() {\n  throw new Error(\"no\");\n}\nconsole.log(boom());\n", "boom",
     "console.log(\"caught\", error.message);\nreturn 7;",
     "function boom() {\n  try {\n    throw new Error(\"no\");\n  } catch (error) {\n    console.log(\"caught\", error.message);\n"
     "    return 7;\n  }\n}\nconsole.log(boom());\n", False),
    ("a CRLF file keeps its line ends", "r.js",
     "function f() {\r\n  console.log(1);\r\n}\r\nf();\r\n", "f", None,
     "function f() {\r\n  try {\r\n    console.log(1);\r\n  } catch (error) {\r\n    throw error;\r\n  }\r\n}\r\nf();\r\n", True),
]


@pytest.mark.parametrize("case", WRAPS, ids=[c[0] for c in WRAPS])
def test_wrapped_function_still_runs(bridge, case):
    b, project, tmp = bridge
    _, name, source, target, catch_body, want, same = case
    path = project / name
    path.write_bytes(source.encode())
    before = None if not same else run_script(path, tmp)
    extra = {} if catch_body is None else {"catch_body": catch_body}
    resp = call(b, "wrap_try_catch", file=str(path), target=target, **extra)
    assert resp["success"], resp
    assert (resp["file"], resp["target"], resp["formatted"]) == (str(path), target, False)
    assert resp["backup_id"].startswith("backup-")
    assert path.read_bytes().decode() == want
    after = run_script(path, tmp)
    assert after == before if same else after == "caught no\n7\n"


GO_FILE = """package main

import (
\t"encoding/json"
\t"fmt"
)

type Person struct {
\tName    string `json:"name,omitempty"`
\tAge     int    "json:\\"age\\""
\tCity    string
\tNote    string `json:"note" xml:"a\\"b"`
\tBad     string `json:"bad" xml`
\tA, B    int
}

func main() {
\tout, _ := json.Marshal(Person{Name: "n", Age: 3, City: "c", Note: "x"})
\tfmt.Println(string(out))
}
"""

# (name, field, tag, value, the field's line afterwards, the tag string)
TAGS = [
    ("a double-quoted tag becomes a raw one", "Age", "json", "years",
     "\tAge     int    `json:\"years\"`", "`json:\"years\"`"),
    ("a new key after the others", "Name", "yaml", "n",
     "\tName    string `json:\"name,omitempty\" yaml:\"n\"`", "`json:\"name,omitempty\" yaml:\"n\"`"),
    ("a value replaced in place, escapes kept", "Note", "json", "memo",
     "\tNote    string `json:\"memo\" xml:\"a\\\"b\"`", "`json:\"memo\" xml:\"a\\\"b\"`"),
    ("a field without a tag gets one", "City", "json", "town",
     "\tCity    string `json:\"town\"`", "`json:\"town\"`"),
]


def go_env(tmp):
    env = dict(os.environ)
    env.update({"GOCACHE": str(tmp / "gocache"), "GOPATH": str(tmp / "gopath"), "GOPROXY": "off", "GOFLAGS": "-mod=mod",
                "HOME": str(tmp / "home")})
    return env


@pytest.mark.skipif(GO is None, reason="go is installed by scripts/bootstrap (golang-go)")
@pytest.mark.parametrize("case", TAGS, ids=[c[0] for c in TAGS])
def test_tagged_struct_vets_builds_and_marshals(bridge, case):
    b, project, tmp = bridge
    _, field, tag, value, want_line, want_tag = case
    pkg = project / ("go_" + field.lower())
    pkg.mkdir(exist_ok=True)
    (pkg / "go.mod").write_text("module example.com/t\n\ngo 1.19\n")
    path = pkg / "main.go"
    # The unsplittable field is left out here: go vet rightly rejects it.
    path.write_text(GO_FILE.replace('\tBad     string `json:"bad" xml`\n', "").replace("\tA, B    int\n", ""))
    resp = call(b, "add_struct_tags", file=str(path), target="Person", field=field, tag=tag, value=value)
    assert resp["success"], resp
    assert (resp["field"], resp["tag_string"]) == (field, want_tag)
    text = path.read_text()
    assert want_line in text.splitlines()
    env = go_env(tmp)
    run([GO, "vet", "."], cwd=pkg, env=env)
    run([GO, "build", "-o", str(tmp / "gobin"), "."], cwd=pkg, env=env)
    printed = run([str(tmp / "gobin")])
    if field in ("Age", "City", "Note") and tag == "json":
        assert f'"{value}":' in printed


def test_decorated_python_runs(bridge):
    b, project, tmp = bridge
    path = project / "d.py"
    source = ("def tag(s):\n    return lambda f: lambda: f() + s\n\n"
              "@tag('a')\n@tag('b')\ndef f():\n    return ''\n\n"
              "class C:\n    def m(self):\n        return 'm'\n\n"
              "print(f(), C().m())\n")
    path.write_text(source)
    assert run(["/usr/bin/python3", str(path)]) == "ba m\n"
    resp = call(b, "add_decorator", file=str(path), target="f", decorator="tag('c')", position="last")
    assert resp["success"], resp
    assert (resp["file"], resp["target"], resp["decorator"]) == (str(path), "f", "tag('c')")
    assert "@tag('a')\n@tag('b')\n@tag('c')\ndef f():" in path.read_text()
    resp = call(b, "add_decorator", file=str(path), target="f", decorator="tag('z')")
    assert resp["success"], resp
    resp = call(b, "add_decorator", file=str(path), target="m", decorator="staticmethod", position="first")
    assert resp["success"], resp
    assert "class C:\n    @staticmethod\n    def m(self):" in path.read_text()
    path.write_text(path.read_text().replace("def m(self):", "def m():"))
    assert run(["/usr/bin/python3", str(path)]) == "cbaz m\n"


def test_decorator_edges(bridge):
    b, project, _ = bridge
    stub = project / "s.pyi"
    stub.write_text("def f() -> int: ...\n")
    resp = call(b, "add_decorator", file=str(stub), target="f", decorator="overload", position=3)
    assert resp["success"], resp
    assert stub.read_text() == "@overload\ndef f() -> int: ...\n"
    crlf = project / "w.py"
    crlf.write_bytes(b"x = 1\r\ndef f():\r\n    pass\r\n")
    assert call(b, "add_decorator", file=str(crlf), target="f", decorator="d")["success"]
    assert crlf.read_bytes() == b"x = 1\r\n@d\r\ndef f():\r\n    pass\r\n"
    # Nothing is stripped from the decorator: "@@d" breaks the file, and the write pipeline takes
    # the edit back.
    doubled = project / "twice.py"
    doubled.write_text("def f():\n    pass\n")
    resp = call(b, "add_decorator", file=str(doubled), target="f", decorator="@d")
    assert resp["success"] and resp["rolled_back"] and resp["syntax_valid"] is False, resp
    assert doubled.read_text() == "def f():\n    pass\n"


def refusal(resp, code, message):
    assert not resp["success"], resp
    assert (resp["code"], resp["message"]) == (code, message), resp


# (name, command, file, source, params, code, message)
REFUSALS = [
    ("wrap: python is refused", "wrap_try_catch", "a.py", "def f():\n    pass\n", {"target": "f"},
     "invalid_request", "wrap_try_catch: only TypeScript/JavaScript files are supported"),
    ("wrap: unknown extension", "wrap_try_catch", "a.txt", "x", {"target": "f"},
     "invalid_request", "wrap_try_catch: unsupported file type"),
    ("wrap: names met up to an expression arrow", "wrap_try_catch", "a.js",
     "function a() {}\nconst f = () => 1;\nclass K { f() { return 1; } }\n", {"target": "f"},
     "target_not_found", "wrap_try_catch: target 'f' not found, available: [a, f]"),
    ("wrap: no functions", "wrap_try_catch", "a.js", "const x = 1;\n", {"target": "f"},
     "target_not_found", "wrap_try_catch: target 'f' not found (no functions/methods found)"),
    ("wrap: target missing", "wrap_try_catch", "a.js", "const x = 1;\n", {"target": 3},
     "invalid_request", "wrap_try_catch: missing required param 'target'"),
    ("tags: a part it cannot split", "add_struct_tags", "t.go", GO_FILE,
     {"target": "Person", "field": "Bad", "tag": "db", "value": "n"},
     "invalid_request", "add_struct_tags: the tag of field 'Bad' has a part that is not key:\"value\": xml"),
    ("tags: several names in one declaration", "add_struct_tags", "t.go", GO_FILE,
     {"target": "Person", "field": "A", "tag": "json", "value": "a"},
     "invalid_request", "add_struct_tags: field 'A' is declared together with other fields (A, B), and a tag would "
     "belong to all of them; declare it on its own first"),
    ("tags: no such struct", "add_struct_tags", "t.go", GO_FILE,
     {"target": "Nobody", "field": "A", "tag": "json", "value": "a"},
     "target_not_found", "add_struct_tags: struct 'Nobody' not found in {file}, available: [Person]"),
    ("tags: no such field", "add_struct_tags", "t.go", GO_FILE,
     {"target": "Person", "field": "Zip", "tag": "json", "value": "a"},
     "field_not_found", "add_struct_tags: field 'Zip' not found in struct 'Person', available: [Name, Age, City, Note, "
     "Bad, A]"),
    ("tags: a quoted tag with a backquote", "add_struct_tags", "q.go",
     "package m\n\ntype T struct {\n\tX int \"a:\\\"`\\\"\"\n}\n", {"target": "T", "field": "X", "tag": "b", "value": "c"},
     "invalid_request", "add_struct_tags: the tag of field 'X' holds a backquote or a line break, which a raw string "
     "literal cannot"),
    ("tags: typescript", "add_struct_tags", "a.ts", "let x = 1;\n",
     {"target": "T", "field": "X", "tag": "b", "value": "c"},
     "invalid_request", "add_struct_tags: only Go files are supported"),
    ("tags: value missing", "add_struct_tags", "t.go", GO_FILE, {"target": "T", "field": "X", "tag": "b"},
     "invalid_request", "add_struct_tags: missing required param 'value'"),
    ("decorator: a capital L", "add_decorator", "d.py", "def f():\n    pass\n",
     {"target": "f", "decorator": "d", "position": "Last"},
     "invalid_request", "add_decorator: invalid position 'Last', expected 'first' or 'last'"),
    ("decorator: no such target", "add_decorator", "d.py", "@x\ndef f():\n    pass\nclass K:\n    pass\n",
     {"target": "g", "decorator": "d"},
     "target_not_found", "add_decorator: target 'g' not found, available: [f, K]"),
    ("decorator: no definitions", "add_decorator", "d.py", "x = 1\n", {"target": "g", "decorator": "d"},
     "target_not_found", "add_decorator: target 'g' not found (no functions/classes found)"),
    ("decorator: plain text", "add_decorator", "d.txt", "x", {"target": "g", "decorator": "d"},
     "invalid_request", "add_decorator: unsupported file type"),
    ("decorator: go", "add_decorator", "d.go", "package m\n", {"target": "g", "decorator": "d"},
     "invalid_request", "add_decorator: only Python files are supported"),
]


@pytest.mark.parametrize("case", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals_leave_the_file_alone(bridge, case):
    b, project, _ = bridge
    _, command, name, source, params, code, message = case
    path = project / "refused" / name
    path.parent.mkdir(exist_ok=True)
    path.write_text(source)
    refusal(call(b, command, file=str(path), **params), code, message.replace("{file}", str(path)))
    assert path.read_text() == source


@pytest.mark.parametrize("command", ["wrap_try_catch", "add_struct_tags", "add_decorator"])
def test_missing_file(bridge, command):
    b, project, _ = bridge
    missing = str(project / "nope" / "x.go")
    refusal(call(b, command, file=missing, target="T", field="F", tag="t", value="v", decorator="d"),
            "file_not_found", f"{command}: file not found: {missing}")
    refusal(call(b, command, target="T"), "invalid_request", f"{command}: missing required param 'file'")


# (command, file, source, params, the file afterwards)
UNDOS = [
    ("wrap_try_catch", "u.js", "function f() {\n  return 1;\n}\n", {"target": "f"},
     "function f() {\n  try {\n    return 1;\n  } catch (error) {\n    throw error;\n  }\n}\n"),
    ("add_struct_tags", "u.go", "package m\n\ntype T struct {\n\tX int\n}\n",
     {"target": "T", "field": "X", "tag": "json", "value": "x"}, "package m\n\ntype T struct {\n\tX int `json:\"x\"`\n}\n"),
    ("add_decorator", "u.py", "def f():\n    pass\n", {"target": "f", "decorator": "d"}, "@d\ndef f():\n    pass\n"),
]


@pytest.mark.parametrize("case", UNDOS, ids=[c[0] for c in UNDOS])
def test_undo_takes_the_rewrite_back(bridge, case):
    b, project, _ = bridge
    command, name, source, params, want = case
    path = project / "undo" / name
    path.parent.mkdir(exist_ok=True)
    path.write_text(source)
    resp = call(b, command, file=str(path), session_id="s-" + command, **params)
    assert resp["success"], resp
    assert path.read_text() == want
    undone = b.request({"id": "u", "command": "undo", "file": str(path), "session_id": "s-" + command},
                       timeout=TIMEOUT)
    assert undone["success"], undone
    assert path.read_text() == source
