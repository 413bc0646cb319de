"""ast_search end to end: exact answers over a small multi-language project, the empty scope, the
order of errors, the bound on one answer, and the same answer on one core and on all."""

import json
import os
import shutil
import subprocess

import pytest

from conftest import Bridge, qor_bin, write_tree

FILES = {
    "src/a.ts": "foo(a, b);\nlet x = 1;\nfoo();\n",
    "src/b.ts": "// b\n\n\nfunction f() {\n  return foo(\n    1);\n}\nfoo(foo(2));\n",
    "src/c.py": "def g(x):\n    return x + x\n",
    "src/notes.txt": "foo(1)\n",
}


@pytest.fixture
def project(tmp_path):
    root = write_tree(tmp_path / "proj", FILES)
    (root / "src" / "bad.ts").write_bytes(b"foo(\xff);\n")
    return root


def start(tmp_path, root, **env_extra):
    env = {"HOME": str(tmp_path / "home"), "QOR_CACHE_DIR": str(tmp_path / "cache"),
           "QOR_TEST_DISABLE_FILE_WATCHER": "1", **env_extra}
    b = Bridge(env=env)
    r = b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(root)})
    assert r["success"] is True
    return b


def search(b, **params):
    return b.request({"id": "s", "command": "ast_search", **params}, timeout=60)


def m(root, rel, line, column, text, variables=None, context=None):
    out = {"file": str(root / rel), "line": line, "column": column, "text": text, "meta_variables": variables or {}}
    if context is not None:
        out["context"] = [{"line": n, "text": t, "is_match": im} for n, t, im in context]
    return out


def test_two_files_two_matches_each_with_context(project, tmp_path):
    b = start(tmp_path, project)
    try:
        root = project.resolve()
        got = search(b, pattern="foo($$$ARGS)", lang="TS", context=1, paths=["src"])
        assert got == {
            "id": "s", "success": True,
            "files_searched": 2, "files_with_matches": 2, "no_files_matched_scope": False,
            "scope_warnings": [], "total_matches": 5,
            "matches": [
                m(root, "src/a.ts", 1, 0, "foo(a, b)", {"$ARGS": ["a", ",", "b"]},
                  [(1, "foo(a, b);", True), (2, "let x = 1;", False)]),
                m(root, "src/a.ts", 3, 0, "foo()", {"$ARGS": []}, [(2, "let x = 1;", False), (3, "foo();", True)]),
                m(root, "src/b.ts", 5, 9, "foo(\n    1)", {"$ARGS": ["1"]},
                  [(4, "function f() {", False), (5, "  return foo(", True), (6, "    1);", True), (7, "}", False)]),
                # nested matches: the enclosing call first
                m(root, "src/b.ts", 8, 0, "foo(foo(2))", {"$ARGS": ["foo(2)"]},
                  [(7, "}", False), (8, "foo(foo(2));", True)]),
                m(root, "src/b.ts", 8, 4, "foo(2)", {"$ARGS": ["2"]}, [(7, "}", False), (8, "foo(foo(2));", True)]),
            ],
        }
        py = search(b, pattern="$A + $A", lang="python", context=2)
        assert py["matches"] == [m(root, "src/c.py", 2, 11, "x + x", {"$A": "x"},
                                   [(1, "def g(x):", False), (2, "    return x + x", True)])]
    finally:
        b.kill()


def test_a_c_call_of_any_arguments_matches_every_call(tmp_path):
    # Macro-prefixed declarations, as a C library writes them, beside the calls.
    root = write_tree(tmp_path / "proj", {
        "lib/api.h": "TS_PUBLIC void *(*ts_current_malloc)(size_t);\nTS_PUBLIC void ts_free(void *);\n",
        "lib/a.c": "#include \"api.h\"\nTS_PUBLIC void *(*ts_current_malloc)(size_t) = ts_malloc_default;\n"
                   "void run(void) {\n  grow();\n  grow(1);\n  int n = grow(1, 2) + grow(g(3), 4, 5);\n}\n",
    }).resolve()
    b = start(tmp_path, root)
    try:
        calls = ["grow()", "grow(1)", "grow(1, 2)", "grow(g(3), 4, 5)"]
        for pattern in ("grow($$$ARGS)", "grow($$$)", "$F($$$ARGS)"):
            got = search(b, pattern=pattern, lang="c")
            assert [x["text"] for x in got["matches"] if x["text"].startswith("grow")] == calls, (pattern, got)
        got = search(b, pattern="grow($$$ARGS)", lang="c")
        assert [x["meta_variables"]["$ARGS"] for x in got["matches"]] == [[], ["1"], ["1", ",", "2"],
                                                                          ["g(3)", ",", "4", ",", "5"]]
        assert [x["text"] for x in search(b, pattern="grow($A)", lang="c")["matches"]] == ["grow(1)"]
    finally:
        b.kill()


def test_empty_scope_errors_and_hints(project, tmp_path):
    b = start(tmp_path, project)
    try:
        assert search(b, pattern="foo($A)", lang="go") == {
            "id": "s", "success": True, "files_searched": 0, "files_with_matches": 0, "matches": [],
            "no_files_matched_scope": True, "scope_warnings": [], "total_matches": 0}
        none = search(b, pattern="a | b", lang="rust", paths=["src"])
        assert none["no_files_matched_scope"] is True and "hint" not in none
        assert none["scope_warnings"] == ["src \u2192 no files"]
        hinted = search(b, pattern="foo|bar", lang="typescript")
        assert hinted["total_matches"] == 0 and hinted["files_searched"] == 2
        assert hinted["hint"].startswith("Hint: \"|\" does NOT mean alternation in sorvel \u2014 patterns")
        # A pattern error comes before anything about the scope.
        assert search(b, pattern="a; b", lang="ts", paths=["missing/dir"]) == {
            "id": "s", "success": False, "code": "invalid_pattern",
            "message": "invalid AST pattern: Multiple AST nodes are detected. Please check the pattern source `a; b`."}
        assert search(b, pattern="f()", lang="text") == {
            "id": "s", "success": False, "code": "invalid_request",
            "message": "ast_search: unsupported language 'text'. Supported: typescript, tsx, javascript, python, rust, "
                       "go, c, cpp, zig, csharp, solidity, vue"}
        assert search(b, lang="ts")["message"] == "ast_search: missing required param 'pattern'"
        assert search(b, pattern="x", lang=3)["message"] == "ast_search: missing required param 'lang'"
        assert search(b, pattern="f()", lang="ts", paths=["nope"])["code"] == "path_not_found"
    finally:
        b.kill()


@pytest.mark.parametrize("pattern,lang,advice", [
    ("fn (", "rust", None),
    ("fn $NAME", "rust", "Hint: Rust fn patterns need params and body."),
    ("func $NAME", "go", "Hint: Go function patterns need params and body."),
])
def test_a_pattern_that_is_not_code_of_the_language_is_refused_with_advice(project, tmp_path, pattern, lang, advice):
    (project / "src" / "lib.rs").write_text("fn main() {\n    let v = vec![1];\n}\n")
    (project / "src" / "main.go").write_text("package main\n\nfunc main() {}\n")
    b = start(tmp_path, project)
    try:
        got = search(b, pattern=pattern, lang=lang)
        assert (got["success"], got["code"]) == (False, "invalid_pattern"), got
        assert got["message"].startswith("invalid AST pattern: The pattern is not complete code of the language: it "
                                         "does not parse at `"), got
        assert pattern in got["message"]
        if advice:
            assert advice in got["message"]
    finally:
        b.kill()


def test_the_answer_names_the_files_the_grammar_could_not_read(tmp_path):
    # Sass flags and CSS custom properties with interpolation are beyond the pinned SCSS grammar.
    root = write_tree(tmp_path / "proj", {
        "scss/_variables.scss": "$enable-shadows: false !default;\n.btn { color: $btn-color; }\n",
        "scss/_root.scss": ":root {\n  --#{$prefix}blue: #{$blue};\n}\n.link { color: $link-color; }\n",
        "scss/_buttons.scss": ".btn-link {\n  color: $btn-link-color;\n}\n",
    }).resolve()
    b = start(tmp_path, root)
    try:
        got = search(b, pattern="color: $C;", lang="scss")
        assert got["success"] is True and got["files_searched"] == 3, got
        assert sorted(got["files_with_parse_errors"]) == [str(root / "scss/_root.scss"),
                                                          str(root / "scss/_variables.scss")]
        assert str(root / "scss/_buttons.scss") in [x["file"] for x in got["matches"]]
        clean = search(b, pattern="color: $C;", lang="scss", paths=["scss/_buttons.scss"])
        assert clean["total_matches"] == 1 and "files_with_parse_errors" not in clean, clean
    finally:
        b.kill()


# `$A` matches every nested array with the text of everything inside it: at this depth about 190 kB
# in all (the bound bites at 64 MiB of 10,000 levels in bench/answer_bounds_bench.py).
DEPTH, ANSWER_BYTES = 300, 20000


def test_one_answer_is_bounded(tmp_path):
    root = write_tree(tmp_path / "deep", {"deep.js": "x = " + "[" * DEPTH + "1" + "]" * DEPTH + ";\n"})
    b = start(tmp_path, root, QOR_TEST_AST_SEARCH_ANSWER_BYTES=str(ANSWER_BYTES))
    try:
        got = search(b, pattern="$A", lang="js")
        assert got["success"] is True and got["truncated"] is True
        assert got["total_matches"] == len(got["matches"]) > 0
        assert got["files_with_matches"] == 1 and got["files_searched"] == 1
        # Each match counts its text and its binding of $A, the same text again.
        assert 2 * sum(len(x["text"]) for x in got["matches"]) <= ANSWER_BYTES
        assert got["matches"][0]["text"] == (root / "deep.js").read_text()  # the program node
        assert search(b, pattern="$A", lang="js") == got
    finally:
        b.kill()


@pytest.mark.skipif(shutil.which("taskset") is None, reason="needs taskset")
def test_same_answer_on_one_core_and_on_all(project, tmp_path):
    for i in range(30):
        (project / "src" / f"m{i}.ts").write_text("foo(%d);\n" % i * 3)
    requests = [
        {"id": "1", "command": "ast_search", "pattern": "foo($A)", "lang": "ts", "context": 1},
        {"id": "2", "command": "ast_search", "pattern": "$A", "lang": "ts"},
    ]
    lines = "".join(json.dumps(r) + "\n" for r in
                    [{"id": "c", "command": "configure", "harness": "pi", "project_root": str(project)}] + requests)
    env = dict(os.environ, HOME=str(tmp_path / "home"), QOR_CACHE_DIR=str(tmp_path / "cache"),
               QOR_TEST_DISABLE_FILE_WATCHER="1")

    def answers(prefix):
        out = subprocess.run(prefix + [qor_bin()], input=lines.encode(), capture_output=True, env=env, timeout=300)
        return [l for l in out.stdout.splitlines() if l.startswith(b'{"id":"1"') or l.startswith(b'{"id":"2"')]

    one_core = answers(["taskset", "-c", "0"])
    all_cores = answers([])
    assert len(one_core) == 2 and one_core == all_cores
