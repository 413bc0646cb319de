"""batch, edit_symbol, edit_match's append and glob modes, delete_file and move_file end to end:
one table of exact answers per command, each case on fresh files in one project, then undo after
each kind of change."""

import os
import shutil
import subprocess

import pytest

from conftest import Bridge

TIMEOUT = 90
SKIP = {"formatted": False, "format_skipped_reason": "no_formatter_configured"}
PLAIN = {**SKIP, "rolled_back": False}
DASH = "\u2014"


def start(tmp, project, **options):
    b = Bridge(env={"QOR_TEST_DISABLE_FILE_WATCHER": "1", "HOME": str(tmp / "home")})
    resp = b.request({"id": "c", "command": "configure", "harness": "opencode", "project_root": str(project),
                      "storage_dir": str(tmp / "store"), "format_on_edit": False, **options}, timeout=TIMEOUT)
    assert resp["success"], resp
    return b


class Session:
    def __init__(self, bridge, project):
        self.b = bridge
        self.project = project

    def reset(self, files):
        for p in self.project.iterdir():
            if p.is_dir() and not p.is_symlink():
                shutil.rmtree(p)
            else:
                p.unlink()
        for rel, text in files.items():
            p = self.project / rel
            p.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(text, bytes):
                p.write_bytes(text)
            else:
                p.write_bytes(text.encode())

    def call(self, request):
        resp = self.b.request({"id": "e", **request}, timeout=TIMEOUT)
        # The status bar rides on whichever answer follows an idle inspection run: on a slow machine
        # that can be any of a module's calls.
        out = {k: v for k, v in resp.items() if k not in ("id", "status_bar")}
        if "backup_id" in out:
            assert out["backup_id"].startswith("backup-")
            out["backup_id"] = True
        if "backup_ids" in out:
            assert all(i.startswith("backup-") for i in out["backup_ids"])
            out["backup_ids"] = len(out["backup_ids"])
        return out

    def files(self):
        return {str(p.relative_to(self.project)): p.read_bytes().decode(errors="replace")
                for p in sorted(self.project.rglob("*")) if p.is_file() and not p.is_symlink()}


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("edits")
    project = tmp / "proj"
    project.mkdir()
    b = start(tmp, project, restrict_to_project_root=True)
    yield Session(b, project.resolve())
    b.kill()


def check(session, files, request, expected, after):
    session.reset(files)
    assert session.call(request) == expected
    assert session.files() == after


def ok(**fields):
    return {"success": True, **fields}


def err(code, message, **extra):
    return {"success": False, "code": code, "message": message, **extra}


# --- batch ---

FOUR = "one\ntwo\nthree\nfour\n"
BATCH_DONE = dict(file="a.txt", backup_id=True, **PLAIN)
# (name, files, edits or whole request, expected answer, files after)
BATCH = [
    ("match and line forms together", {"a.txt": FOUR},
     [{"match": "one", "replacement": "1"}, {"line_start": 3, "line_end": 3, "content": "3"}],
     ok(edits_applied=2, **BATCH_DONE), {"a.txt": "1\ntwo\n3\nfour\n"}),
    ("aliases oldString and newString", {"a.txt": FOUR}, [{"oldString": "two", "newString": "2"}],
     ok(edits_applied=1, **BATCH_DONE), {"a.txt": "one\n2\nthree\nfour\n"}),
    ("lines replaced get a line end", {"a.txt": FOUR}, [{"line_start": 2, "line_end": 3, "content": "x"}],
     ok(edits_applied=1, **BATCH_DONE), {"a.txt": "one\nx\nfour\n"}),
    ("empty content deletes lines with their ends", {"a.txt": FOUR}, [{"line_start": 2, "line_end": 3}],
     ok(edits_applied=1, **BATCH_DONE), {"a.txt": "one\nfour\n"}),
    ("line_end past the end stops there", {"a.txt": "a\nb"}, [{"line_start": 2, "line_end": 9, "content": "x"}],
     ok(edits_applied=1, **BATCH_DONE), {"a.txt": "a\nx"}),
    ("append after a last line without line end", {"a.txt": "a"}, [{"line_start": 2, "line_end": 1, "content": "b"}],
     ok(edits_applied=1, **BATCH_DONE), {"a.txt": "a\nb\n"}),
    ("append to an empty file", {"a.txt": ""}, [{"line_start": 1, "line_end": 7, "content": "x"}],
     ok(edits_applied=1, **BATCH_DONE), {"a.txt": "\nx\n"}),
    ("of two insertions at one point the later lands in front", {"a.txt": "a\nb\n"},
     [{"line_start": 2, "line_end": 1, "content": "first"}, {"line_start": 2, "line_end": 1, "content": "second"}],
     ok(edits_applied=2, **BATCH_DONE), {"a.txt": "a\nsecond\nfirst\nb\n"}),
    ("insertion given after a replacement at its start", {"a.txt": "a\nb\n"},
     [{"match": "b", "replacement": "B"}, {"line_start": 2, "line_end": 1, "content": "ins"}],
     ok(edits_applied=2, **BATCH_DONE), {"a.txt": "a\nins\nB\n"}),
    ("insertion given before a replacement at its start is refused", {"a.txt": "a\nb\n"},
     [{"line_start": 2, "line_end": 1, "content": "ins"}, {"match": "b", "replacement": "B"}],
     err("overlapping_edits", f"batch: edits overlap {DASH} edit at bytes [2..3) overlaps with edit at bytes [2..2)"),
     {"a.txt": "a\nb\n"}),
    ("two replacements at one start, named in the order given", {"a.txt": "a\nb\nc"},
     [{"match": "b", "replacement": "x"}, {"match": "b\n", "replacement": "y"}],
     err("overlapping_edits", f"batch: edits overlap {DASH} edit at bytes [2..4) overlaps with edit at bytes [2..3)"),
     {"a.txt": "a\nb\nc"}),
    ("two edits of one occurrence overlap", {"a.txt": "abc\n"},
     [{"match": "abc", "replacement": "x"}, {"match": "b", "replacement": "y"}],
     err("overlapping_edits", f"batch: edits overlap {DASH} edit at bytes [0..3) overlaps with edit at bytes [1..2)"),
     {"a.txt": "abc\n"}),
    ("edits that only touch", {"a.txt": "abcd"},
     [{"match": "ab", "replacement": "X"}, {"match": "cd", "replacement": "Y"}],
     ok(edits_applied=2, **BATCH_DONE), {"a.txt": "XY"}),
    ("insert before line 5 of six", {"a.txt": "1\n2\n3\n4\n5\n6\n"}, [{"line_start": 5, "line_end": 4, "content": "x"}],
     ok(edits_applied=1, **BATCH_DONE), {"a.txt": "1\n2\n3\n4\nx\n5\n6\n"}),
    ("line_end below the insertion point", {"a.txt": "1\n2\n3\n4\n5\n6\n"}, [{"line_start": 5, "line_end": 3}],
     err("invalid_request", "batch: edit[0] line_start 5 > line_end 3"), {"a.txt": "1\n2\n3\n4\n5\n6\n"}),
    ("line_start past the append point", {"a.txt": "1\n2\n3\n"}, [{"line_start": 5, "line_end": 5}],
     err("batch_edit_failed", "batch: edit[0] line_start 5 out of range (file has 3 lines)"), {"a.txt": "1\n2\n3\n"}),
    ("ambiguous text", {"a.txt": "k k"}, [{"match": "k", "replacement": "j", "occurrence": 1.0}],
     err("batch_edit_failed", "batch: edit[0] match 'k' is ambiguous (2 occurrences, expected 1). Use 'occurrence' "
                              "field (0-indexed) to select which one."), {"a.txt": "k k"}),
    ("occurrence chooses", {"a.txt": "k k"}, [{"match": "k", "replacement": "j", "occurrence": 1}],
     ok(edits_applied=1, **BATCH_DONE), {"a.txt": "k j"}),
    ("occurrence ignored for a single match", {"a.txt": "k"}, [{"match": "k", "replacement": "j", "occurrence": 9}],
     ok(edits_applied=1, **BATCH_DONE), {"a.txt": "j"}),
    ("occurrence out of range", {"a.txt": "k k"}, [{"match": "k", "occurrence": 2}],
     err("batch_edit_failed", "batch: edit[0] occurrence 2 out of range (found 2 occurrences)"), {"a.txt": "k k"}),
    ("text not found", {"a.txt": "abc"}, [{"match": "zz"}],
     err("batch_edit_failed", "batch: edit[0] match 'zz' not found in file"), {"a.txt": "abc"}),
    ("an element that is no edit, counted from 0", {"a.txt": "a b"}, [{"match": "a"}, {"match": 7}, "str"],
     err("invalid_request", "batch: edit[1] must have either 'match' or 'line_start'/'line_end'"), {"a.txt": "a b"}),
    ("line_start 0", {"a.txt": "a"}, [{"line_start": 0, "line_end": 1}],
     err("invalid_request", "batch: edit[0] 'line_start' must be >= 1 (1-based)"), {"a.txt": "a"}),
    ("line_end not an integer", {"a.txt": "a"}, [{"line_start": 1, "line_end": "1"}],
     err("invalid_request", "batch: edit[0] 'line_end' must be a positive integer (1-based)"), {"a.txt": "a"}),
    ("edits not an array", {"a.txt": "a"}, {"command": "batch", "file": "a.txt", "edits": {}},
     err("invalid_request", "batch: missing required param 'edits' (expected array)"), {"a.txt": "a"}),
    ("edits empty", {"a.txt": "a"}, [],
     err("invalid_request", "batch: 'edits' array must not be empty"), {"a.txt": "a"}),
    ("missing file", {}, [{"match": "a"}], err("file_not_found", "file not found: a.txt"), {}),
    ("one diff for the whole batch", {"a.py": "x = 1\ny = 2\n"},
     {"command": "batch", "file": "a.py", "include_diff": True,
      "edits": [{"match": "x = 1", "replacement": "x = 3"}, {"match": "y = 2", "replacement": "y = 4"}]},
     ok(file="a.py", edits_applied=2, backup_id=True, syntax_valid=True, diff={"additions": 2, "deletions": 2},
        **PLAIN), {"a.py": "x = 3\ny = 4\n"}),
]


@pytest.mark.parametrize("name,files,edits,expected,after", BATCH, ids=[c[0] for c in BATCH])
def test_batch(session, name, files, edits, expected, after):
    request = edits if isinstance(edits, dict) else {"command": "batch", "file": "a.txt", "edits": edits}
    check(session, files, request, expected, after)


# --- edit_symbol ---

PY = ("class A:\n    def run(self):\n        return 1\n\n\nclass B:\n    def run(self):\n        return 2\n\n\n"
      "def solo():\n    return 3\n")
SOLO = {"start_line": 11, "start_col": 1, "end_line": 12, "end_col": 13}
RUN_B = {"start_line": 7, "start_col": 5, "end_line": 8, "end_col": 17}
RUN_A = {"start_line": 2, "start_col": 5, "end_line": 3, "end_col": 17}
DONE = dict(file="a.py", backup_id=True, syntax_valid=True, **PLAIN)
TS = "class K {\n  go(): number {\n    return 1;\n  }\n}\n"
GO = {"start_line": 2, "start_col": 3, "end_line": 4, "end_col": 4}
CANDIDATES = [{"kind": "method", "line": 2, "name": "run", "qualified": "A::run"},
              {"kind": "method", "line": 7, "name": "run", "qualified": "B::run"}]
# (name, files, request, expected, files after)
EDIT_SYMBOL = [
    ("replace", {"a.py": PY}, {"symbol": "solo", "operation": "replace", "content": "def solo():\n    return 4"},
     ok(symbol="solo", operation="replace", range=SOLO, new_range=SOLO,
        context_before=["        return 2", "", ""], context_after=[], **DONE),
     {"a.py": PY.replace("return 3", "return 4")}),
    ("one candidate ignores a foreign scope", {"a.py": PY},
     {"symbol": "solo", "operation": "insert_after", "content": "x = 5", "scope": "Z"},
     ok(symbol="solo", operation="insert_after", range=SOLO, context_before=["", "def solo():", "    return 3"],
        context_after=[], **DONE), {"a.py": PY + "x = 5\n"}),
    ("insert_before at the symbol's start", {"a.py": PY},
     {"symbol": "solo", "operation": "insert_before", "content": "# note"},
     ok(symbol="solo", operation="insert_before", range=SOLO, context_before=["        return 2", "", ""],
        context_after=["def solo():", "    return 3"], **DONE), {"a.py": PY.replace("def solo", "# note\ndef solo")}),
    ("insert_before of several lines", {"a.py": PY},
     {"symbol": "solo", "operation": "insert_before", "content": "# one\n# two\n# three"},
     ok(symbol="solo", operation="insert_before", range=SOLO, context_before=["        return 2", "", ""],
        context_after=["def solo():", "    return 3"], **DONE),
     {"a.py": PY.replace("def solo", "# one\n# two\n# three\ndef solo")}),
    ("insert_before a method indents text written at column 0 as the method", {"a.py": PY},
     {"symbol": "run", "scope": "A", "operation": "insert_before", "content": "def first(self):\n\n    return 0"},
     ok(symbol="run", operation="insert_before", range=RUN_A, context_before=["class A:"],
        context_after=["    def run(self):", "        return 1", ""], **DONE),
     {"a.py": PY.replace("class A:\n", "class A:\n    def first(self):\n\n        return 0\n")}),
    ("insert_before a method keeps text written indented", {"a.py": PY},
     {"symbol": "run", "scope": "B", "operation": "insert_before", "content": "    # second\n    # run"},
     ok(symbol="run", operation="insert_before", range=RUN_B, context_before=["", "", "class B:"],
        context_after=["    def run(self):", "        return 2", ""], **DONE),
     {"a.py": PY.replace("class B:\n", "class B:\n    # second\n    # run\n")}),
    ("insert_before a TypeScript method", {"a.ts": TS},
     {"file": "a.ts", "symbol": "go", "operation": "insert_before", "content": "stop(): void {}"},
     ok(file="a.ts", symbol="go", operation="insert_before", range=GO, context_before=["class K {"],
        context_after=["  go(): number {", "    return 1;", "  }"], syntax_valid=True, backup_id=True, **PLAIN),
     {"a.ts": TS.replace("class K {\n", "class K {\n  stop(): void {}\n")}),
    ("insert_after a method", {"a.py": PY},
     {"symbol": "run", "scope": "A", "operation": "insert_after", "content": "def second(self):\n    return 2"},
     ok(symbol="run", operation="insert_after", range=RUN_A,
        context_before=["class A:", "    def run(self):", "        return 1"], context_after=["", "", "class B:"],
        **DONE),
     {"a.py": PY.replace("return 1\n", "return 1\n    def second(self):\n        return 2\n")}),
    ("ambiguous name without hints", {"a.py": PY}, {"symbol": "run", "operation": "delete"},
     err("ambiguous_symbol", "multiple symbols match 'run'; use scope to disambiguate", candidates=CANDIDATES),
     {"a.py": PY}),
    ("ambiguous name narrowed by scope", {"a.py": PY},
     {"symbol": "run", "operation": "replace", "content": "def run(self):\n        return 22", "scope": "B"},
     ok(symbol="run", operation="replace", range=RUN_B, new_range=RUN_B | {"end_col": 18},
        context_before=["", "", "class B:"], context_after=["", "", "def solo():"], **DONE),
     {"a.py": PY.replace("return 2\n", "return 22\n")}),
    ("ambiguous name narrowed by a hint", {"a.py": PY},
     {"symbol": "run", "operation": "replace", "content": "def run(self):\n        return 11",
      "lsp_hints": {"symbols": [{"name": "run", "file": "a.py", "line": 1}]}},
     ok(symbol="run", operation="replace", range=RUN_A, new_range=RUN_A | {"end_col": 18},
        context_before=["class A:"], context_after=["", "", "class B:"], **DONE),
     {"a.py": PY.replace("return 1\n", "return 11\n")}),
    ("a scope that holds none of several", {"a.py": PY}, {"symbol": "run", "operation": "delete", "scope": "Z"},
     err("symbol_not_found", "symbol 'run' not found in a.py"), {"a.py": PY}),
    ("replacing with its own text", {"a.py": PY},
     {"symbol": "solo", "operation": "replace", "content": "def solo():\n    return 3"},
     ok(symbol="solo", operation="replace", range=SOLO, new_range=SOLO, no_op=True,
        context_before=["        return 2", "", ""], context_after=[], **DONE), {"a.py": PY}),
    ("a Perl sub ends at its closing brace", {"a.pl": "sub two {\n  1;\n}\n"},
     {"file": "a.pl", "symbol": "two", "operation": "insert_after", "content": "sub three {\n}"},
     ok(file="a.pl", symbol="two", operation="insert_after",
        range={"start_line": 1, "start_col": 1, "end_line": 3, "end_col": 2}, syntax_valid=True, backup_id=True,
        context_before=["sub two {", "  1;", "}"], context_after=[], **PLAIN),
     {"a.pl": "sub two {\n  1;\n}\nsub three {\n}\n"}),
    ("capitalised operation", {"a.py": PY}, {"symbol": "solo", "operation": "Replace", "content": ""},
     err("invalid_request", "edit_symbol: invalid operation 'Replace', expected: replace, delete, insert_before, "
                            "insert_after"), {"a.py": PY}),
    ("content required", {"a.py": PY}, {"symbol": "solo", "operation": "insert_after", "content": 5},
     err("invalid_request", "edit_symbol: 'content' is required for operation 'insert_after'"), {"a.py": PY}),
    ("missing symbol param", {"a.py": PY}, {"operation": "delete"},
     err("invalid_request", "edit_symbol: missing required param 'symbol'"), {"a.py": PY}),
    ("missing file", {}, {"symbol": "x", "operation": "delete"}, err("file_not_found", "file not found: a.py"), {}),
]


@pytest.mark.parametrize("name,files,request_,expected,after", EDIT_SYMBOL, ids=[c[0] for c in EDIT_SYMBOL])
def test_edit_symbol(session, name, files, request_, expected, after):
    check(session, files, {"command": "edit_symbol", "file": "a.py", **request_}, expected, after)


def test_edit_symbol_refuses_a_reexported_definition(session):
    widget = "export function widget() {\n  return 1;\n}\n"
    session.reset({"index.ts": "export { widget } from './widget';\n", "widget.ts": widget})
    resp = session.call({"command": "edit_symbol", "file": "index.ts", "symbol": "widget", "operation": "delete"})
    assert resp["code"] == "invalid_request"
    assert resp["message"].startswith("edit_symbol: 'widget' is not defined in index.ts but re-exported from ")
    assert resp["message"].endswith(f"widget.ts; edit that file instead")
    assert session.files()["widget.ts"] == widget


# --- edit_symbol and zoom on code cut from real files ---

OPARSER_SCALA = """\
package scopt

abstract class OParserBuilder[C] {
  def programName(x: String): OParser[Unit, C] =
    wrap(makeDef[Unit](Head, "").text(x))

  /** adds usage text. */
  def head(xs: String*): OParser[Unit, C] =
    wrap(makeDef[Unit](Head, "").text(xs.mkString(" ")))
}
"""

TERMINAL_CS = (b"namespace Spectre.Console\r\n{\r\n    public sealed class Terminal\r\n    {\r\n"
               b"        public int Width()\r\n        {\r\n            return 80;\r\n        }\r\n    }\r\n}\r\n")

DECODER_SWIFT = """\
final class ArgumentDecoder: NSObject {
  init(values: ParsedValues, previouslyDecoded: [DecodedArguments] = []) {
    self.values = values
    self.previouslyDecoded = previouslyDecoded
  }

  @objc
  func handleTap(_ sender: Any) {
    print(sender)
  }
}
"""

# (name, file, text before, request, text after, fields the answer must hold)
REAL_EDITS = [
    ("scala delete stops at the definition's last token", "OParser.scala", OPARSER_SCALA,
     {"symbol": "programName", "operation": "delete"},
     OPARSER_SCALA.replace('  def programName(x: String): OParser[Unit, C] =\n    wrap(makeDef[Unit](Head, "").text(x))',
                           "  "),
     {"range": {"start_line": 4, "start_col": 3, "end_line": 5, "end_col": 42}, "rolled_back": False}),
    ("scala replace of an =-bodied method stands", "OParser.scala", OPARSER_SCALA,
     {"symbol": "programName", "operation": "replace",
      "content": 'def programName(x: String): OParser[Unit, C] =\n    wrap(makeDef[Unit](Head, "").text(x.trim))'},
     OPARSER_SCALA.replace("text(x))", "text(x.trim))"), {"rolled_back": False, "syntax_valid": True}),
    ("c# crlf file keeps crlf", "Terminal.cs", TERMINAL_CS,
     {"symbol": "Width", "operation": "replace", "content": "public int Width()\n        {\n            return 120;\n        }"},
     TERMINAL_CS.replace(b"80", b"120"), {"rolled_back": False, "syntax_valid": True}),
    ("c# crlf insert_after keeps crlf", "Terminal.cs", TERMINAL_CS,
     {"symbol": "Width", "operation": "insert_after", "content": "\npublic int Height()\n{\n    return 24;\n}"},
     TERMINAL_CS.replace(b"return 80;\r\n        }\r\n", b"return 80;\r\n        }\r\n\r\n        public int Height()\r\n"
                         b"        {\r\n            return 24;\r\n        }\r\n"), {"rolled_back": False}),
    ("swift init is a symbol", "ArgumentDecoder.swift", DECODER_SWIFT,
     {"symbol": "init", "operation": "replace",
      "content": "init(values: ParsedValues) {\n    self.values = values\n    self.previouslyDecoded = []\n  }"},
     DECODER_SWIFT.replace("""init(values: ParsedValues, previouslyDecoded: [DecodedArguments] = []) {
    self.values = values
    self.previouslyDecoded = previouslyDecoded""", """init(values: ParsedValues) {
    self.values = values
    self.previouslyDecoded = []"""), {"range": {"start_line": 2, "start_col": 3, "end_line": 5, "end_col": 4}}),
]


@pytest.mark.parametrize("name,rel,before,request_,after,fields", REAL_EDITS, ids=[c[0] for c in REAL_EDITS])
def test_edit_symbol_on_real_code(session, name, rel, before, request_, after, fields):
    session.reset({rel: before})
    resp = session.call({"command": "edit_symbol", "file": rel, **request_})
    assert resp["success"], resp
    assert {k: resp.get(k) for k in fields} == fields
    assert (session.project / rel).read_bytes() == (after if isinstance(after, bytes) else after.encode())
    if rel.endswith(".cs") and shutil.which("mcs"):
        r = subprocess.run(["mcs", "-target:library", "-out:" + str(session.project / "t.dll"), str(session.project / rel)],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr


# (name, file, text, symbol, content, range)
REAL_ZOOMS = [
    ("scala zoom ends at the body's last line", "OParser.scala", OPARSER_SCALA, "programName",
     '  def programName(x: String): OParser[Unit, C] =\n    wrap(makeDef[Unit](Head, "").text(x))',
     {"start_line": 4, "start_col": 3, "end_line": 5, "end_col": 42}),
    ("swift init", "ArgumentDecoder.swift", DECODER_SWIFT, "init",
     "  init(values: ParsedValues, previouslyDecoded: [DecodedArguments] = []) {\n    self.values = values\n"
     "    self.previouslyDecoded = previouslyDecoded\n  }",
     {"start_line": 2, "start_col": 3, "end_line": 5, "end_col": 4}),
    ("swift method under an attribute", "ArgumentDecoder.swift", DECODER_SWIFT, "handleTap",
     "  @objc\n  func handleTap(_ sender: Any) {\n    print(sender)\n  }",
     {"start_line": 7, "start_col": 3, "end_line": 10, "end_col": 4}),
]


@pytest.mark.parametrize("name,rel,text,symbol,content,range_", REAL_ZOOMS, ids=[c[0] for c in REAL_ZOOMS])
def test_zoom_on_real_code(session, name, rel, text, symbol, content, range_):
    session.reset({rel: text})
    resp = session.call({"command": "zoom", "file": rel, "symbol": symbol})
    assert resp["success"], resp
    assert (resp["content"], resp["range"]) == (content, range_)


# --- edit_match append ---

APPENDED = dict(ok=True, created=False, syntax_valid=None, backup_id=True, **SKIP)
# (name, files, request, expected, files after)
APPEND = [
    ("to an existing file, camel-case aliases", {"a.txt": "a\n"},
     {"filePath": "a.txt", "appendContent": "b\n"},
     ok(file="a.txt", bytes_written=2, **APPENDED), {"a.txt": "a\nb\n"}),
    ("a new file in new directories", {},
     {"file": "logs/new/a.txt", "append_content": "hi\n"},
     ok(file="logs/new/a.txt", bytes_written=3, **(APPENDED | {"created": True})), {"logs/new/a.txt": "hi\n"}),
    ("glob characters are plain", {},
     {"file": "logs/*.txt", "append_content": "x", "create_dirs": "yes"},
     ok(file="logs/*.txt", bytes_written=1, **(APPENDED | {"created": True})), {"logs/*.txt": "x"}),
    ("no directories without create_dirs", {},
     {"file": "none/a.txt", "append_content": "x", "createDirs": False},
     err("write_error", "edit_match append: failed to open none/a.txt: No such file or directory (os error 2)"), {}),
    ("the snake_case key decides", {"a.txt": ""}, {"file": 3, "filePath": "a.txt", "append_content": "x"},
     err("invalid_request", "edit_match append: missing required param 'file'"), {"a.txt": ""}),
    ("content missing", {"a.txt": ""}, {"file": "a.txt", "append_content": None, "appendContent": "x"},
     err("invalid_request", "edit_match append: missing required param 'appendContent'"), {"a.txt": ""}),
    ("nothing appended, diff asked", {"a.txt": "a\n"},
     {"file": "a.txt", "append_content": "", "include_diff": True},
     ok(file="a.txt", bytes_written=0, no_op=True, diff={"additions": 0, "deletions": 0}, **APPENDED),
     {"a.txt": "a\n"}),
    ("text that breaks the syntax stays", {"a.py": "x = 1\n"}, {"file": "a.py", "append_content": "def (:\n"},
     ok(file="a.py", bytes_written=7, **(APPENDED | {"syntax_valid": False})), {"a.py": "x = 1\ndef (:\n"}),
]


@pytest.mark.parametrize("name,files,request_,expected,after", APPEND, ids=[c[0] for c in APPEND])
def test_append(session, name, files, request_, expected, after):
    check(session, files, {"command": "edit_match", "op": "append", **request_}, expected, after)


def test_appended_new_file_is_rw_r__r__(session):
    session.reset({})
    assert session.call({"command": "edit_match", "op": "append", "file": "n.txt", "append_content": ""})["created"]
    assert (session.project / "n.txt").stat().st_mode & 0o777 == 0o644


# --- edit_match across files ---

def glob_ok(session, per_file, skipped):
    files = [{"file": str(session.project / rel), "replacements": n, "syntax_valid": valid, **SKIP}
             for rel, n, valid in per_file]
    return ok(ok=True, files=files, total_replacements=sum(n for _, n, _ in per_file), total_files=len(files),
              format_skipped_count=skipped, format_skip_reasons=["no_formatter_configured"] if skipped else [])


def test_glob_edits_every_matching_file(session):
    session.reset({"src/a.py": "x = OLD\n", "src/sub/b.py": "y = OLD + OLD\n", "src/c.py": "z = 1\n",
                   "src/n.txt": "OLD aaa\n", "top.py": "OLD\n"})
    (session.project / "src" / "loop").symlink_to(session.project / "src")  # "**" must not loop
    resp = session.call({"command": "edit_match", "file": "src/**/*.py", "match": "OLD", "replacement": "NEW",
                         "occurrence": 5, "replace_all": False})
    assert resp == glob_ok(session, [("src/a.py", 1, True), ("src/sub/b.py", 2, True)], 2)
    assert session.files() == {"src/a.py": "x = NEW\n", "src/sub/b.py": "y = NEW + NEW\n", "src/c.py": "z = 1\n",
                               "src/n.txt": "OLD aaa\n", "top.py": "OLD\n"}
    # One level only, no parser, overlapping occurrences counted once.
    resp = session.call({"command": "edit_match", "file": "src/*.txt", "match": "aa", "replacement": "b"})
    assert resp == glob_ok(session, [("src/n.txt", 1, None)], 1)
    assert session.call({"command": "list_checkpoints"})["checkpoints"] == []


GLOB_ERRORS = [
    ("bad class", {}, "src/[abc", "OLD",
     lambda root: err("invalid_request", "edit_match: invalid glob pattern: Pattern syntax error near position "
                                         f"{len(str(root)) + 5}: invalid range pattern")),
    ("braces are literal", {"docs/a.md": "OLD"}, "docs/{a,b}.md", "OLD",
     lambda root: err("match_not_found", "edit_match: no files matched glob 'docs/{a,b}.md'")),
    ("only directories", {"d/x/f": "OLD"}, "d/*", "OLD",
     lambda root: err("match_not_found", "edit_match: no files matched glob 'd/*'")),
    ("text in no file, invalid UTF-8 skipped", {"a.py": "x = 1\n", "b.py": b"\xff OLD"}, "*.py", "OLD",
     lambda root: err("match_not_found", "edit_match: 'OLD' not found in any files matching '*.py'")),
]


@pytest.mark.parametrize("name,files,pattern,match,expected", GLOB_ERRORS, ids=[c[0] for c in GLOB_ERRORS])
def test_glob_refusals(session, name, files, pattern, match, expected):
    session.reset(files)
    before = session.files()
    resp = session.call({"command": "edit_match", "file": pattern, "match": match, "replacement": "NEW"})
    assert resp == expected(session.project)
    assert session.files() == before


@pytest.mark.parametrize("broken", [1, 7])
def test_glob_rolls_back_every_file_when_one_would_break(session, broken):
    files = {"a.py": "x = 2 OLD 3\n", **{f"b{i}.py": "OLD = 1\n" for i in range(broken)}}
    session.reset(files)
    own = {"session_id": f"rollback-{broken}"}
    resp = session.call({"command": "edit_match", "file": "*.py", "match": "OLD", "replacement": "**", **own})
    invalid = [str(session.project / f"b{i}.py") for i in range(broken)]
    affected = ", ".join(invalid[:5]) + (f" (+{broken - 5} more)" if broken > 5 else "")
    assert resp == err("syntax_invalid", f"edit_match (glob): replacement would leave {broken} of {broken + 1} "
                                         f"file(s) syntax-invalid; rolled back. Affected: {affected}",
                       rollback_succeeded=True)
    assert session.files() == files
    # Nothing of the operation is left to undo.
    assert session.call({"command": "undo_preview", **own})["code"] == "no_undo_history"
    assert session.call({"command": "list_checkpoints", **own})["checkpoints"] == []


# Macro-prefixed declarations, as a C library writes them: the C grammar cannot read them, so the
# file does not parse before any edit.
MACRO_C = ("#include <stddef.h>\n"
           "TS_PUBLIC void *(*ts_current_malloc)(size_t) = ts_malloc_default;\n"
           "TS_PUBLIC void (*ts_current_free)(void *) = ts_free_default;\n"
           "static int calls(void) { return old_name(1); }\n")
CLEAN_C = "int user(void) { return old_name(2); }\n"


@pytest.mark.parametrize("validate", [None, "off"])
def test_glob_edits_c_files_the_grammar_could_not_read_before(session, validate):
    files = {"lib/src/alloc.c": MACRO_C, "lib/src/user.c": CLEAN_C}
    session.reset(files)
    extra = {"validate": validate} if validate else {}

    def edit(match, replacement):
        return session.call({"command": "edit_match", "file": "lib/src/*.c", "match": match,
                             "replacement": replacement, **extra})

    # Only a file that parsed before and does not after refuses the edit.
    assert edit("old_name", "new_name") == glob_ok(session, [("lib/src/alloc.c", 1, False),
                                                             ("lib/src/user.c", 1, True)], 2)
    renamed = {k: v.replace("old_name", "new_name") for k, v in files.items()}
    assert session.files() == renamed
    assert edit("TS_PUBLIC", "TS_PUBLIC") == glob_ok(session, [("lib/src/alloc.c", 2, False)], 1)
    assert session.files() == renamed
    user = str(session.project / "lib/src/user.c")
    assert edit("new_name(", "new_name((") == err(
        "syntax_invalid", f"edit_match (glob): replacement would leave 1 of 2 file(s) syntax-invalid; rolled back. "
                          f"Affected: {user}", rollback_succeeded=True)
    assert session.files() == renamed


def test_glob_refuses_a_file_outside_the_root_before_writing(session, tmp_path):
    outside = tmp_path / "out.py"
    outside.write_text("OLD = 1\n")
    session.reset({"in.py": "OLD = 1\n"})
    resp = session.call({"command": "edit_match", "file": f"{tmp_path}/*.py", "match": "OLD", "replacement": "N"})
    assert resp.get("code") == "path_outside_root", resp
    assert outside.read_text() == "OLD = 1\n"


# --- delete_file ---

def offending(root, names, more=0):
    listed = ", ".join(str(root / n) for n in names)
    return ("qor_delete with recursive: true does not yet support directory trees containing symlinks, empty "
            "directories, hard links, sockets, device nodes, or other non-regular files. Restore would not recover "
            f"these entries atomically. Offending path(s): {listed}" + (f", ... and {more} more" if more else ""))


def make_tree(root, spec):
    """Files from a dict; "dir/" an empty directory, "name -> target" a symbolic link, "name => other"
    a hard link to another file of the tree."""
    for rel, text in spec.items():
        if rel.endswith("/"):
            (root / rel).mkdir(parents=True, exist_ok=True)
        elif " -> " in rel:
            name, target = rel.split(" -> ")
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).symlink_to(target)
        elif " => " in rel:
            name, other = rel.split(" => ")
            os.link(root / other, root / name)
        else:
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text)


# (name, tree, request, expected answer (a function of the project root), files after)
DELETE = [
    ("one file", {"a.txt": "a", "b.txt": "b"}, {"file": "a.txt"},
     lambda r: ok(file="a.txt", deleted=True, backup_id=True), {"b.txt": "b"}),
    ("a tree", {"d/a.txt": "a", "d/e/b.txt": "b", "c.txt": "c"}, {"file": "d", "recursive": True},
     lambda r: ok(file="d", deleted=True, is_directory=True, files_deleted=2, backup_ids=2), {"c.txt": "c"}),
    ("a directory without recursive", {"d/a.txt": "a"}, {"file": "d", "recursive": "true"},
     lambda r: err("invalid_request", "delete_file: 'd' is a directory. Pass recursive: true to delete it with all "
                                      "contents."), {"d/a.txt": "a"}),
    ("an empty directory", {"d/": ""}, {"file": "d", "recursive": True},
     lambda r: err("unsupported_directory_contents", offending(r, ["d"])), {}),
    ("seven offending entries", {"d/a.txt": "a", **{f"d/e{i}/": "" for i in range(7)}},
     {"file": "d", "recursive": True},
     lambda r: err("unsupported_directory_contents", offending(r, [f"d/e{i}" for i in range(5)], 2)), {"d/a.txt": "a"}),
    ("a link inside a tree", {"d/a.txt": "a", "d/l -> a.txt": ""}, {"file": "d", "recursive": True},
     lambda r: err("unsupported_directory_contents", offending(r, ["d/l"])), {"d/a.txt": "a"}),
    ("a hard link inside a tree", {"d/a.txt": "a", "d/b.txt => d/a.txt": ""}, {"file": "d", "recursive": True},
     lambda r: err("unsupported_directory_contents", offending(r, ["d/a.txt", "d/b.txt"])),
     {"d/a.txt": "a", "d/b.txt": "a"}),
    ("a hard-linked file", {"a.txt": "a", "b.txt => a.txt": ""}, {"file": "a.txt"},
     lambda r: err("unsupported_directory_contents", "delete_file: refusing to delete hard-linked file 'a.txt'; undo "
                                                     "cannot restore hard-link topology"), {"a.txt": "a", "b.txt": "a"}),
    ("a link to a file", {"a.txt": "a", "l -> a.txt": ""}, {"file": "l"},
     lambda r: err("invalid_request", "delete_file: refusing to delete symlink 'l'; symlink undo is not supported"),
     {"a.txt": "a"}),
    ("a link to a directory", {"d/a.txt": "a", "l -> d": ""}, {"file": "l", "recursive": True},
     lambda r: err("invalid_request", "delete_file: refusing to delete symlink 'l'; symlink undo is not supported"),
     {"d/a.txt": "a"}),
    ("a link leading out of the project", {"l -> /etc/passwd": ""}, {"file": "l"},
     lambda r: err("invalid_request", "delete_file: refusing to delete symlink 'l'; symlink undo is not supported"),
     {}),
    ("a list, one path twice and a number", {"a.txt": "a"}, {"files": ["a.txt", "a.txt", 5]},
     lambda r: ok(complete=False, deleted=[{"file": "a.txt", "deleted": True, "backup_id": "*"}],
                  skipped_files=[{"file": "a.txt", "reason": "delete_file: file not found: a.txt"},
                                 {"file": 5, "reason": "not a string"}]), {}),
    ("an empty list", {"a.txt": "a"}, {"files": []},
     lambda r: ok(complete=True, deleted=[], skipped_files=[]), {"a.txt": "a"}),
    ("neither file nor files", {}, {"files": "a.txt"},
     lambda r: err("invalid_request", "delete_file: missing required param 'file' or 'files'"), {}),
    ("missing", {}, {"file": "gone.txt"}, lambda r: err("file_not_found", "delete_file: file not found: gone.txt"), {}),
]


@pytest.mark.parametrize("name,tree,request_,expected,after", DELETE, ids=[c[0] for c in DELETE])
def test_delete_file(session, name, tree, request_, expected, after):
    session.reset({})
    make_tree(session.project, tree)
    resp = session.call({"command": "delete_file", **request_})
    for d in resp["deleted"] if isinstance(resp.get("deleted"), list) else []:
        assert d.pop("backup_id").startswith("backup-")
        d["backup_id"] = "*"
    assert resp == expected(session.project)
    assert session.files() == after


# --- move_file ---

# (name, tree, request, expected answer, files after, links after)
MOVE = [
    ("a file", {"a.txt": "a"}, {"file": "a.txt", "destination": "b.txt"},
     ok(file="a.txt", destination="b.txt", moved=True, backup_id=True), {"b.txt": "a"}, {}),
    ("into new directories", {"a.txt": "a"}, {"file": "a.txt", "destination": "n/m/a.txt"},
     ok(file="a.txt", destination="n/m/a.txt", moved=True, backup_id=True), {"n/m/a.txt": "a"}, {}),
    ("a link moves as a link", {"t/a.txt": "a", "l -> t/a.txt": ""}, {"file": "l", "destination": "t/l2"},
     ok(file="l", destination="t/l2", moved=True, backup_id=True), {"t/a.txt": "a"}, {"t/l2": "t/a.txt"}),
    ("a link leading out of the project", {"l -> /etc/passwd": ""}, {"file": "l", "destination": "m"},
     ok(file="l", destination="m", moved=True, backup_id=True), {}, {"m": "/etc/passwd"}),
    ("onto a file", {"a.txt": "a", "b.txt": "b"}, {"file": "a.txt", "destination": "b.txt"},
     err("invalid_request", "move_file: destination already exists: b.txt"), {"a.txt": "a", "b.txt": "b"}, {}),
    ("onto a directory", {"a.txt": "a", "d/": ""}, {"file": "a.txt", "destination": "d"},
     err("invalid_request", "move_file: destination already exists: d"), {"a.txt": "a"}, {}),
    ("onto a dangling link", {"a.txt": "a", "l -> gone": ""}, {"file": "a.txt", "destination": "l"},
     err("invalid_request", "move_file: destination already exists: l"), {"a.txt": "a"}, {"l": "gone"}),
    ("a move already made", {"b.txt": "a"}, {"file": "a.txt", "destination": "b.txt"},
     err("file_not_found", f"move_file: source file not found: a.txt. Destination 'b.txt' already exists {DASH} was "
                           "this file already moved earlier? Verify with `read` before retrying."), {"b.txt": "a"}, {}),
    ("no source", {}, {"file": "a.txt", "destination": "b.txt"},
     err("file_not_found", "move_file: source file not found: a.txt"), {}, {}),
    ("a directory", {"d/a.txt": "a"}, {"file": "d", "destination": "e"},
     err("invalid_request", "move_file: 'd' is a directory, not a file"), {"d/a.txt": "a"}, {}),
    ("no destination", {"a.txt": "a"}, {"file": "a.txt", "destination": 3},
     err("invalid_request", "move_file: missing required param 'destination'"), {"a.txt": "a"}, {}),
]


def links(root):
    return {str(p.relative_to(root)): os.readlink(p) for p in sorted(root.rglob("*")) if p.is_symlink()}


@pytest.mark.parametrize("name,tree,request_,expected,after,links_after", MOVE, ids=[c[0] for c in MOVE])
def test_move_file(session, name, tree, request_, expected, after, links_after):
    session.reset({})
    make_tree(session.project, tree)
    assert session.call({"command": "move_file", **request_}) == expected
    assert session.files() == after
    assert links(session.project) == links_after


# --- undo ---

def test_undo_takes_back_a_move_with_the_directories_it_made(session):
    session.reset({"a.txt": "a"})
    session.call({"command": "move_file", "file": "a.txt", "destination": "n/m/a.txt"})
    assert session.call({"command": "undo"})["success"]
    assert session.files() == {"a.txt": "a"}
    assert not (session.project / "n").exists()


def test_undo_takes_back_a_moved_link(session):
    session.reset({"t.txt": "t"})
    (session.project / "l").symlink_to("t.txt")
    session.call({"command": "move_file", "file": "l", "destination": "m"})
    assert session.call({"command": "undo"})["success"]
    assert links(session.project) == {"l": "t.txt"}


@pytest.mark.parametrize("request_", [{"file": "d/a.txt"}, {"file": "d", "recursive": True},
                                      {"files": ["d/a.txt", "d/e/b.txt"]}])
def test_undo_brings_deleted_files_back(session, request_):
    tree = {"d/a.txt": "a", "d/e/b.txt": "b"}
    session.reset(tree)
    assert session.call({"command": "delete_file", **request_})["success"]
    assert session.call({"command": "undo"})["success"]
    assert session.files() == tree


def test_undo_takes_back_a_glob_edit_and_an_append(session):
    tree = {"a.py": "x = OLD\n", "b.py": "y = OLD\n"}
    session.reset(tree)
    assert session.call({"command": "edit_match", "file": "*.py", "match": "OLD", "replacement": "NEW"})["success"]
    assert session.call({"command": "undo"})["success"]
    assert session.files() == tree
    assert session.call({"command": "edit_match", "op": "append", "file": "new/x.txt", "append_content": "x"})["success"]
    assert session.call({"command": "undo"})["success"]
    assert session.files() == tree
