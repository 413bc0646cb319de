"""read, outline and zoom end to end: exact result forms on small fixture files."""

import os
import re

import pytest

from conftest import Bridge


@pytest.fixture
def b(tmp_path):
    br = Bridge(env={"HOME": str(tmp_path / "home"), "QOR_CACHE_DIR": str(tmp_path / "cache")})
    yield br
    br.kill()


def req(b, command, **params):
    resp = b.request({"id": "r", "command": command, **params})
    resp.pop("id")
    return resp


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    (path.write_bytes if isinstance(data, bytes) else path.write_text)(data)
    return str(path)


# --- read -----------------------------------------------------------------------------------------

def text_form(content, total, read, start, end, truncated, size):
    return {"success": True, "content": content, "complete": not truncated, "total_lines": total,
            "lines_read": read, "start_line": start, "end_line": end, "truncated": truncated, "byte_size": size}


TWELVE = "".join(f"l{i}\n" for i in range(1, 13))

READ_CASES = [
    # (file content, params, expected)
    ("", {}, text_form("", 0, 0, 1, 1, False, 0)),
    ("a\n", {}, text_form("1: a\n", 1, 1, 1, 1, False, 2)),
    ("a\n\n", {}, text_form("1: a\n2: \n", 2, 2, 1, 2, False, 3)),
    ("a\r\nb", {}, text_form("1: a\n2: b\n", 2, 2, 1, 2, False, 4)),
    ("x\ry\n", {}, text_form("1: x\ry\n", 1, 1, 1, 1, False, 4)),
    ("\ufeffbom\n", {}, text_form("1: \ufeffbom\n", 1, 1, 1, 1, False, 7)),
    ("a\nb\n", {"limit": 0}, text_form("", 2, 0, 1, 1, True, 4)),
    ("a\nb\n", {"limit": 0, "start_line": 1}, text_form("", 2, 0, 1, 1, False, 4)),
    ("a\nb\nc\n", {"limit": 2}, text_form("1: a\n2: b\n", 3, 2, 1, 2, True, 6)),
    (TWELVE, {"start_line": 8, "end_line": 12},
     text_form(" 8: l8\n 9: l9\n10: l10\n11: l11\n12: l12\n", 12, 5, 8, 12, True, len(TWELVE))),
    (TWELVE, {"start_line": 1, "end_line": 9},
     text_form("".join(f"{i}: l{i}\n" for i in range(1, 10)), 12, 9, 1, 9, True, len(TWELVE))),
    (TWELVE, {"start_line": 0, "end_line": 12},
     text_form("".join(f"{i:>2}: l{i}\n" for i in range(1, 13)), 12, 12, 1, 12, False, len(TWELVE))),
    (TWELVE, {"start_line": 20}, text_form("", 12, 0, 20, 20, False, len(TWELVE))),
    (TWELVE, {"start_line": 5, "end_line": 3}, text_form("", 12, 0, 5, 5, False, len(TWELVE))),
    (TWELVE, {"start_line": "x", "limit": 2}, text_form("1: l1\n2: l2\n", 12, 2, 1, 2, True, len(TWELVE))),
    (TWELVE, {"start_line": 11, "limit": -1}, text_form("11: l11\n12: l12\n", 12, 2, 11, 12, True, len(TWELVE))),
    ("a" * 2100 + "\n", {}, text_form("1: " + "a" * 2000 + "... (truncated)\n", 1, 1, 1, 1, False, 2101)),
    ("a" * 1999 + "é" + "z\n", {}, text_form("1: " + "a" * 1999 + "... (truncated)\n", 1, 1, 1, 1, False, 2003)),
    ("x" * 1100 + "\0\n", {}, text_form("1: " + "x" * 1100 + "\0\n", 1, 1, 1, 1, False, 1102)),
]


@pytest.mark.parametrize("content,params,expected", READ_CASES)
def test_read_text_forms(b, tmp_path, content, params, expected):
    f = write(tmp_path / "f.txt", content.encode())
    assert req(b, "read", file=f, **params) == expected


@pytest.mark.parametrize("data,params,message", [
    (b"ab\0cd", {}, "Binary file (5 bytes), cannot display as text"),
    (b"%PDF-1.4\n", {}, "Binary file (9 bytes), cannot display as text"),
    (b"\x89PNG\r\n", {"start_line": 1}, "Binary file (6 bytes), cannot display as text"),
    (b"caf\xe9\n", {}, "Binary file (5 bytes), not valid UTF-8"),
    (b"\xff\xfeh\0i\0", {}, "Binary file (6 bytes), not valid UTF-8"),
    # Invalid UTF-8 far behind the window still decides the answer: every line is read.
    (b"ok\n" * 5000 + b"\xe9\n", {"start_line": 1, "end_line": 2}, "Binary file (15002 bytes), not valid UTF-8"),
])
def test_read_binary_forms(b, tmp_path, data, params, message):
    f = write(tmp_path / "bin", data)
    assert req(b, "read", file=f, **params) == {"success": True, "binary": True, "complete": True,
                                                "byte_size": len(data), "message": message}


def test_read_budget_cuts_content_with_a_notice(b, tmp_path):
    f = write(tmp_path / "big.txt", "".join("y" * 99 + "\n" for _ in range(1000)))
    resp = req(b, "read", file=f, start_line=1, end_line=1000)
    # Each line renders as "{:>4}: " + 99 bytes + "\n" = 106 bytes; 483 lines fit in 51,200.
    assert resp["lines_read"] == 483 and resp["end_line"] == 483 and resp["truncated"] is True
    assert resp["content"].endswith(
        "\n... (output truncated at 50KB, use start_line/end_line to read sections)\n")
    assert len(resp["content"]) - len(
        "... (output truncated at 50KB, use start_line/end_line to read sections)\n") == 483 * 106


def test_read_size_limit_for_whole_file(b, tmp_path):
    f = tmp_path / "huge.txt"
    with open(f, "wb") as fh:
        fh.truncate(52_428_800)
    assert req(b, "read", file=str(f))["byte_size"] == 52_428_800
    with open(f, "ab") as fh:
        fh.write(b"a")
    assert req(b, "read", file=str(f)) == {
        "success": False, "code": "invalid_request",
        "message": "read: file is too large to load at once (52428801 bytes > 52428800 bytes). "
                   "Use start_line/end_line to read sections."}


def test_read_directory_listing(b, tmp_path):
    d = tmp_path / "d"
    for name in ["b.txt", ".hidden", "a"]:
        write(d / name, "x")
    (d / "sub").mkdir()
    os.symlink(d / "sub", d / "link")
    assert req(b, "read", file=str(d)) == {"success": True, "entries": [".hidden", "a", "b.txt", "link", "sub/"],
                                           "complete": True, "truncated": False, "total_entries": 5}
    # Reading the link itself lists the directory it points to.
    assert req(b, "read", file=str(d / "link"))["entries"] == []


@pytest.mark.parametrize("count,truncated", [(1000, False), (1001, True)])
def test_read_directory_cap(b, tmp_path, count, truncated):
    d = tmp_path / "many"
    d.mkdir()
    for i in range(count):
        (d / f"f{i:04}").touch()
    resp = req(b, "read", file=str(d))
    assert resp["total_entries"] == count and resp["truncated"] is truncated
    if truncated:
        assert len(resp["entries"]) == 1001
        assert resp["entries"][-1] == "\n... and 1 more entries (truncated, showing first 1000)"
    else:
        assert len(resp["entries"]) == 1000


def test_read_failures(b, tmp_path):
    assert req(b, "read") == {"success": False, "code": "invalid_request",
                              "message": "read: missing required param 'file'"}
    assert req(b, "read", file=str(tmp_path / "nope")) == {
        "success": False, "code": "not_found", "message": f"read: file not found: {tmp_path / 'nope'}"}


# --- outline --------------------------------------------------------------------------------------

SHAPES = """\
export class Point {
  x = 1;
  norm(): number {
    return area(1);
  }
}

function area(n: number) {
  return n;
}
"""


def test_outline_single_file_exact_text(b, tmp_path):
    f = write(tmp_path / "shapes.ts", SHAPES)
    expected = {"success": True, "complete": True,
                "text": "shapes.ts\n  E cls  class Point 1:6\n    .- mth  norm(): number 3:5\n"
                        "  - fn   function area(n: number) 8:10\n"}
    assert req(b, "outline", file=f) == expected
    assert req(b, "outline", target=f) == expected
    assert req(b, "outline", file=f, files=False) == expected


# Fixtures cut from real code: members under what contains or qualifies them, signatures past
# annotations, Swift initialisers, Scala ranges that end at the body's last token.
OPARSER_SCALA = """\
package scopt

abstract class OParserBuilder[C] {
  def programName(x: String): OParser[Unit, C] =
    wrap(makeDef[Unit](Head, "").text(x))

  /** adds usage text. */
  def head(xs: String*): OParser[Unit, C] =
    wrap(makeDef[Unit](Head, "").text(xs.mkString(" ")))
}

class OParser[A, C](head: OptionDef[A, C], rest: List[OptionDef[_, C]]) {
  def text(x: String): OParser[A, C] =
    subHead[A](head.text(x))
}

object OParser {
  def builder[C]: OParserBuilder[C] = new OParserBuilder[C] {}

  def apply[A, C](head: OptionDef[A, C]): OParser[A, C] =
    new OParser(head, Nil)
}
"""

TREE_CC = """\
namespace node_tree_sitter {

Tree::Tree(const Napi::CallbackInfo &info) : Napi::ObjectWrap<Tree>(info), tree_(nullptr) {
  Value().TypeTag(&TREE_TYPE_TAG);
}

Tree::~Tree() {
  ts_tree_delete(tree_);
  for (auto &entry : cached_nodes_) {
    entry.second->tree = nullptr;
  }
}

const Tree *Tree::UnwrapTree(const Napi::Value &value) {
  if (!value.IsObject()) {
    return nullptr;
  }
  auto js_tree = value.As<Object>();
  return Tree::Unwrap(js_tree);
}

}  // namespace node_tree_sitter
"""

REENTRANT_LOCK_JAVA = """\
package java.util.concurrent.locks;

public class ReentrantLock {
    abstract static class Sync extends AbstractQueuedSynchronizer {
        /**
         * Performs non-fair tryLock.
         */
        @ReservedStackAccess
        final boolean tryLock() {
            return compareAndSetState(0, 1);
        }

        abstract boolean initialTryLock();

        @ReservedStackAccess
        final void lock() {
            if (!initialTryLock())
                acquire(1);
        }
    }
}
"""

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

# Each row: the outline's lines after the header, as (indentation with the member dot, text and
# lines), the export marker and kind column left out.
OUTLINE_REAL = [
    ("OParser.scala", OPARSER_SCALA, [
        ("  ", "abstract class OParserBuilder[C] 3:10"),
        ("    .", "def programName(x: String): OParser[Unit, C] = 4:5"),
        ("    .", "def head(xs: String*): OParser[Unit, C] = 7:9"),
        ("  ", "class OParser[A, C](head: OptionDef[A, C], rest: List[OptionDef[_, C]]) 12:15"),
        ("    .", "def text(x: String): OParser[A, C] = 13:14"),
        ("  ", "object OParser 17:22"),
        ("    .", "def builder[C]: OParserBuilder[C] = new OParserBuilder[C] {} 18:18"),
        ("    .", "def apply[A, C](head: OptionDef[A, C]): OParser[A, C] = 20:21")]),
    ("tree.cc", TREE_CC, [
        ("  ", "namespace node_tree_sitter 1:22"),
        ("  ", "Tree::Tree(const Napi::CallbackInfo &info) : Napi::ObjectWrap<Tree>(info), tree_(nullptr) 3:5"),
        ("  ", "Tree::~Tree() 7:12"),
        ("  ", "const Tree *Tree::UnwrapTree(const Napi::Value &value) 14:20")]),
    ("ReentrantLock.java", REENTRANT_LOCK_JAVA, [
        ("  ", "public class ReentrantLock 3:21"),
        ("    .", "abstract static class Sync extends AbstractQueuedSynchronizer 4:20"),
        ("      ", "final boolean tryLock() 5:11"),
        ("      ", "abstract boolean initialTryLock(); 13:13"),
        ("      ", "final void lock() 15:19")]),
    ("ArgumentDecoder.swift", DECODER_SWIFT, [
        ("  ", "final class ArgumentDecoder: NSObject 1:11"),
        ("    .", "init(values: ParsedValues, previouslyDecoded: [DecodedArguments] = []) 2:5"),
        ("    .", "func handleTap(_ sender: Any) 7:10")]),
]


@pytest.mark.parametrize("name,text,entries", OUTLINE_REAL, ids=[c[0] for c in OUTLINE_REAL])
def test_outline_of_real_code(b, tmp_path, name, text, entries):
    f = write(tmp_path / name, text)
    resp = req(b, "outline", file=f)
    assert resp["success"], resp
    header, *lines = resp["text"].splitlines()
    assert header == name
    shown = []
    for line in lines:
        m = re.match(r"^( *\.?)[E-] \S+ +(.*)$", line)
        assert m, line
        shown.append((m.group(1), m.group(2)))
    assert shown == entries


def test_outline_empty_file_and_parameter_errors(b, tmp_path):
    f = write(tmp_path / "empty.ts", "")
    assert req(b, "outline", file=f) == {"success": True, "complete": True, "text": "empty.ts\n"}
    missing = {"success": False, "code": "invalid_request",
               "message": "outline: missing required param 'file', 'files', or 'directory'"}
    assert req(b, "outline") == missing
    assert req(b, "outline", file=3, target=f) == missing
    assert req(b, "outline", file=str(tmp_path / "nope.ts")) == {
        "success": False, "code": "file_not_found", "message": f"file not found: {tmp_path / 'nope.ts'}"}
    # A scheme in capitals is a file name.
    assert req(b, "outline", file="HTTP://x/y.ts")["code"] == "file_not_found"


def test_outline_list_mode_skips_with_reasons(b, tmp_path):
    good = write(tmp_path / "src" / "a.ts", "export function main() {\n  return 1;\n}\n")
    broken = write(tmp_path / "src" / "broken.ts", "function ok() {}\nfunction (\n")
    image = write(tmp_path / "img.png", b"\x89PNG\r\n")
    resp = req(b, "outline", files=[good, 7, broken, image, str(tmp_path / "gone.ts")])
    assert resp["skipped_files"] == [
        {"file": broken, "reason": "parse_error"},
        {"file": image, "reason": "unsupported_language"},
        {"file": str(tmp_path / "gone.ts"), "reason": "file_not_found"},
    ]
    # No project root: the display path is the path as sent, an absolute one starting with a lone "/".
    dirs = good.split("/")[:-1]
    assert resp["text"] == ("".join("  " * i + d + "/\n" for i, d in enumerate(dirs))
                            + "  " * len(dirs) + "a.ts\n" + "  " * (len(dirs) + 1) + "E fn   main 1:3\n")
    assert resp["complete"] is True and "walk_truncated" not in resp


def test_outline_directory_mode_with_project_root(b, tmp_path):
    root = tmp_path / "proj"
    write(root / "src" / "a.ts", "export function main() {\n  return 1;\n}\n")
    write(root / "src" / "util" / "b.ts", "class S {\n  make() {\n  }\n}\n")
    write(root / "src" / "node_modules" / "x.ts", "function hidden() {}\n")
    write(root / "src" / ".cache" / "y.ts", "function hidden() {}\n")
    write(root / "src" / "notes.txt", "no language\n")
    assert req(b, "configure", harness="pi", project_root=str(root))["success"]
    resp = req(b, "outline", directory=str(root / "src"))
    assert resp == {
        "success": True, "complete": True, "walk_truncated": False, "collection_truncated": False,
        "skipped_files": [{"file": "src/notes.txt", "reason": "unsupported_language"}],
        "text": "src/\n  a.ts\n    E fn   main 1:3\n  util/\n    b.ts\n      - cls  S 1:4\n        .- mth  make 2:3\n",
    }
    assert req(b, "outline", directory=str(root / "nope")) == {
        "success": False, "code": "file_not_found", "message": f"directory not found: {root / 'nope'}"}


def test_outline_directory_caps(b, tmp_path):
    d = tmp_path / "wide"
    d.mkdir()
    for i in range(250):
        (d / f"f{i:03}.ts").write_text("")
    resp = req(b, "outline", directory=str(d))
    assert resp["walk_truncated"] is True and resp["collection_truncated"] is False and resp["complete"] is False
    assert resp["text"].count(".ts\n") == 200


def test_outline_text_cut_at_30kb(b, tmp_path):
    d = tmp_path / "long"
    # About 10 KB of outline per file: the third one passes the limit and is still shown.
    body = "".join(f"function f{i}() {{}}\n" for i in range(400))
    paths = [write(d / f"m{i}.ts", body) for i in range(3)]
    resp = req(b, "outline", files=[*paths, None])
    assert resp["text"].endswith(
        "\n... truncated (3/4 files shown, 30KB limit)\n"
        "Narrow scope with a more specific directory path or use filePath for single files.\n")


def test_outline_files_mode_rows(b, tmp_path):
    root = tmp_path / "proj"
    write(root / "src" / "main.ts", "export function a() {}\nexport function b() {}\n")
    write(root / "src" / "pic.png", b"\x89PNG\r\n\x1a\n")
    write(root / "src" / "README", "plain\n")
    write(root / "src" / "nul.ts", b"ab\0cd")
    write(root / "src" / "gen" / "skip.ts", "function x() {}\n")
    write(root / "tests" / "t.js", "function t() {}\n")
    write(root / ".gitignore", "gen/\n")
    assert req(b, "configure", harness="pi", project_root=str(root))["success"]
    resp = req(b, "outline", files=True, directory=str(root / "src"))
    assert resp["files"] == [
        {"path": "README", "language": "unknown", "symbols": 0, "bytes": 6},
        {"path": "main.ts", "language": "typescript", "symbols": 2, "bytes": 46},
        {"path": "nul.ts", "language": "binary", "symbols": 0, "bytes": 5},
        {"path": "pic.png", "language": "binary", "symbols": 0, "bytes": 8},
    ]
    assert resp["text"] == (
        "README   unknown        0 syms         6 bytes\n"
        "main.ts  typescript     2 syms        46 bytes\n"
        "nul.ts   binary         0 syms         5 bytes\n"
        "pic.png  binary         0 syms         8 bytes\n")
    assert resp["complete"] is True and resp["unchecked_files"] == []
    two = req(b, "outline", files=True, targets=[str(root / "src"), str(root / "tests")])
    assert [f["path"] for f in two["files"]] == ["src/README", "src/main.ts", "src/nul.ts", "src/pic.png", "tests/t.js"]
    assert req(b, "outline", files=True, directory=str(root / "src" / "main.ts")) == {
        "success": False, "code": "invalid_request", "message": "files mode requires a directory target"}
    assert req(b, "outline", files=True) == {
        "success": False, "code": "invalid_request", "message": "files mode requires a directory target"}
    assert req(b, "outline", files=True, directory=str(root / "x")) == {
        "success": False, "code": "file_not_found", "message": f"directory not found: {root / 'x'}"}


def test_outline_files_mode_walk_limit_placeholder(b, tmp_path):
    d = tmp_path / "wide"
    d.mkdir()
    for i in range(201):
        (d / f"f{i:03}.txt").write_text("")
    resp = req(b, "outline", files=True, directory=str(d))
    assert len(resp["files"]) == 200 and resp["complete"] is False
    assert resp["unchecked_files"] == ["<additional files not discovered: directory walk limit reached>"]


# --- zoom -----------------------------------------------------------------------------------------

CALLS = """\
class Shape {
  area() {
    return helper(1) + helper(2) + helper(3);
  }
}

function helper(n) {
  if (n > 0) return helper(n - 1);
  return n;
}

function user() { helper(0); helper(0); }
"""


def test_zoom_symbol_with_call_annotations(b, tmp_path):
    f = write(tmp_path / "calls.js", CALLS)
    resp = req(b, "zoom", file=f, symbol="helper", callgraph=True, context_lines=1)
    assert resp == {
        "success": True, "name": "helper", "kind": "function",
        "range": {"start_line": 7, "start_col": 1, "end_line": 10, "end_col": 2},
        "content": "function helper(n) {\n  if (n > 0) return helper(n - 1);\n  return n;\n}",
        "context_before": [""], "context_after": [""],
        "annotations": {"calls_out": [],
                        "called_by": [{"name": "Shape", "line": 3}, {"name": "area", "line": 3},
                                      {"name": "user", "line": 12}]},
    }
    area = req(b, "zoom", file=f, symbol="area", callgraph=True)
    assert area["annotations"] == {"calls_out": [{"name": "helper", "line": 3}] * 3, "called_by": []}
    assert req(b, "zoom", file=f, symbol="user")["annotations"] == {"calls_out": [], "called_by": []}


# A method called on a receiver is annotated as the method, not as the receiver's name.
RECEIVER_CALLS = [
    ("Service.java", "class Service {\n  void run(Repo repo) {\n    repo.save(1);\n  }\n  void save(int x) {}\n}\n",
     [{"name": "save", "line": 3}]),
    ("service.php", "<?php\nclass Service {\n  function run($repo) {\n    $repo->save(1);\n    self::save(2);\n  }\n"
     "  function save($x) {}\n}\n",
     [{"name": "save", "line": 4}, {"name": "save", "line": 5}]),
    ("service.rb", "class Service\n  def run(repo)\n    repo.save(1)\n  end\n  def save(x)\n  end\nend\n",
     [{"name": "save", "line": 3}]),
]


@pytest.mark.parametrize("name,source,calls_out", RECEIVER_CALLS, ids=[c[0] for c in RECEIVER_CALLS])
def test_zoom_annotates_receiver_calls_by_method(b, tmp_path, name, source, calls_out):
    f = write(tmp_path / name, source)
    assert req(b, "zoom", file=f, symbol="run", callgraph=True)["annotations"]["calls_out"] == calls_out
    called_by = req(b, "zoom", file=f, symbol="save", callgraph=True)["annotations"]["called_by"]
    assert {"name": "run", "line": calls_out[0]["line"]} in called_by


def test_zoom_line_range(b, tmp_path):
    f = write(tmp_path / "ten.txt", "".join(f"line{i}\n" for i in range(1, 10)) + "héllo\n")
    assert req(b, "zoom", file=f, start_line=3, end_line=400, context_lines=1) == {
        "success": True, "name": "lines 3-10", "kind": "lines",
        "range": {"start_line": 3, "start_col": 1, "end_line": 10, "end_col": 6},
        "content": "\n".join(f"line{i}" for i in range(3, 10)) + "\nhéllo",
        "context_before": ["line2"], "context_after": [],
        "annotations": {"calls_out": [], "called_by": []},
    }
    assert req(b, "zoom", file=f, start_line=2, end_line=2, context_lines=0)["context_before"] == []


ZOOM_ERRORS = [
    ({"file": None, "url": "x"}, "invalid_request", "zoom: missing required param 'file'"),
    ({"file": 1, "url": "https://example.com"}, "invalid_request", "zoom: missing required param 'file'"),
    ({"start_line": 1, "end_line": 2, "symbol": None}, "invalid_request",
     "zoom: provide either 'symbol' OR ('start_line' and 'end_line'), not both"),
    ({"start_line": 1}, "invalid_request", "zoom: provide both 'start_line' and 'end_line' for line-range mode"),
    ({"start_line": 0, "end_line": 2}, "invalid_request", "zoom: 'start_line' and 'end_line' are 1-based and must be >= 1"),
    ({"start_line": 3, "end_line": 2}, "invalid_request", "zoom: end_line 2 must be >= start_line 3"),
    ({"start_line": 30, "end_line": 40}, "invalid_request", "zoom: start_line 30 is past end of {f} (12 lines)"),
    ({}, "invalid_request", "zoom: missing required param 'symbol' (or use 'start_line' and 'end_line')"),
    ({"symbol": "nothing"}, "symbol_not_found", "symbol 'nothing' not found in {f}"),
]


@pytest.mark.parametrize("params,code,message", ZOOM_ERRORS)
def test_zoom_errors(b, tmp_path, params, code, message):
    f = write(tmp_path / "calls.js", CALLS)
    p = {"file": f, **params}
    assert req(b, "zoom", **p) == {"success": False, "code": code, "message": message.format(f=f)}


def test_zoom_ambiguous_and_unreadable(b, tmp_path):
    f = write(tmp_path / "two.ts", "class A {\n  run() {}\n}\nclass B {\n  run() {\n    return 1;\n  }\n}\n")
    # Hints that designate no candidate leave both.
    assert req(b, "zoom", file=f, symbol="run", lsp_hints={"symbols": []}) == {
        "success": False, "code": "ambiguous_symbol",
        "message": "symbol 'run' is ambiguous, candidates: [A::run:2, B::run:5-7]"}
    # A hint on a line of B's method picks it; a relative file name counts from the root.
    narrowed = req(b, "zoom", file=f, symbol="run", lsp_hints={"symbols": [{"name": "run", "file": f, "line": 5}]})
    assert narrowed["success"] is True and narrowed["range"]["start_line"] == 5, narrowed
    latin = write(tmp_path / "latin.ts", b"const caf\xe9 = 1;\n")
    assert req(b, "zoom", file=latin, symbol="x") == {
        "success": False, "code": "file_not_found", "message": f"{latin}: stream did not contain valid UTF-8"}
    empty = write(tmp_path / "empty.txt", "")
    assert req(b, "zoom", file=empty, start_line=1, end_line=1) == {
        "success": False, "code": "invalid_request", "message": f"zoom: {empty} is empty"}


def test_zoom_follows_re_exports_to_the_defining_file(b, tmp_path):
    write(tmp_path / "impl.ts", "// impl\nexport function helper(x: number) {\n  return x * 2;\n}\n")
    index = write(tmp_path / "index.ts", "export { helper as twice } from './impl';\n")
    got = req(b, "zoom", file=index, symbol="twice")
    assert got["success"] is True, got
    assert got["name"] == "helper"
    assert "return x * 2;" in got["content"]


def test_read_window_across_stream_chunks(b, tmp_path):
    """Lines that straddle the reader's 1 MiB blocks, a CRLF split between two blocks and a line
    longer than a block are counted and shown like any other."""
    mib = 1 << 20
    head = "".join(f"row {i}\n" for i in range(20000))
    pad = "p" * (mib - len(head.encode()) - 1)
    data = head + pad + "\r\n" + "L" * (mib + mib // 2) + "\n" + "".join(f"tail {i}\n" for i in range(3)) + "last"
    f = write(tmp_path / "stream.txt", data.encode())
    lines = [l[:-1] if l.endswith("\r") else l for l in data.split("\n")]
    total = len(lines)
    start = 20000
    resp = req(b, "read", file=f, start_line=start, end_line=total)
    shown = lines[start - 1:]
    expected = "".join(f"{start + i}: " + (l[:2000] + "... (truncated)" if len(l) > 2000 else l) + "\n"
                       for i, l in enumerate(shown))
    assert resp == text_form(expected, total, len(shown), start, total, True, len(data))
