"""ast_replace end to end: exact dry-run diffs, a write taken back by one undo, and every refusal of
a write leaving the files and the backup history as they were: a rewrite that does not parse, a
file the bridge may not write (the bridge runs as an unprivileged user), and a write that fails
for real midway (a file-size limit that only the third file's new text passes)."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import Bridge, write_tree

TIMEOUT = 60
NO_HISTORY = {"code": "no_undo_history", "message": "no undo history for: operation"}


def start(base, root, wrapper=()):
    env = {"HOME": str(base / "home"), "QOR_CACHE_DIR": str(base / "cache"), "QOR_TEST_DISABLE_FILE_WATCHER": "1"}
    b = Bridge(env=env, wrapper=wrapper)
    r = b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(root),
                   "storage_dir": str(base / "store")}, timeout=TIMEOUT)
    assert r["success"] is True, r
    return b


def call(b, command, **params):
    r = b.request({"id": "r", "command": command, **params}, timeout=TIMEOUT)
    return {k: v for k, v in r.items() if k != "id"}


def replace(b, **params):
    return call(b, "ast_replace", lang="ts", **params)


def no_operation_to_undo(b):
    r = call(b, "undo_preview")
    assert {k: r[k] for k in ("code", "message")} == NO_HISTORY, r


def contents(root, names):
    return {n: (root / n).read_bytes() for n in names}


def success(files, total, searched, dry_run=True, **extra):
    return {"success": True, "dry_run": dry_run, "files": files, "total_replacements": total,
            "total_files": len(files), "files_with_matches": len(files), "files_searched": searched,
            "no_files_matched_scope": False, "scope_warnings": [], **extra}


def diff(path, hunks):
    # The files are absolute: the header joins "a/" and the path with one slash, as git does.
    shown = path.lstrip("/")
    return f"--- a/{shown}\n+++ b/{shown}\n{hunks}"


@pytest.mark.parametrize("dry_run", ["absent", "false", 0, None])
def test_dry_runs_show_exact_diffs_and_write_nothing(tmp_path, dry_run):
    files = {"crlf.ts": "foo(1);\r\nlet y = 2;\r\n", "nonl.ts": "let x = 1;\nfoo(2)",
             "nested.ts": "foo(foo(3));\n", "none.ts": "bar(4);\n"}
    root = write_tree(tmp_path / "proj", files).resolve()
    before = contents(root, files)
    b = start(tmp_path, root)
    try:
        params = {} if dry_run == "absent" else {"dry_run": dry_run}
        got = replace(b, pattern="foo($A)", rewrite="bar($A)", **params)
        c, n, nested = str(root / "crlf.ts"), str(root / "nonl.ts"), str(root / "nested.ts")
        entry = {"crlf.ts": {"file": c, "replacements": 1, "syntax_valid": True,
                             "diff": diff(c, "@@ -1,2 +1,2 @@\n-foo(1);\r\n+bar(1);\r\n let y = 2;\r\n")},
                 "nonl.ts": {"file": n, "replacements": 1, "syntax_valid": True,
                             "diff": diff(n, "@@ -1,2 +1,2 @@\n let x = 1;\n-foo(2)\n\\ No newline at end of file\n"
                                             "+bar(2)\n\\ No newline at end of file\n")},
                 # The inner call is not rewritten on its own: it moves along inside $A.
                 "nested.ts": {"file": nested, "replacements": 1, "syntax_valid": True,
                               "diff": diff(nested, "@@ -1 +1 @@\n-foo(foo(3));\n+bar(foo(3));\n")}}
        files_in_scope_order = [entry[e["file"].rsplit("/", 1)[1]] for e in got["files"]]
        assert got == success(files_in_scope_order, 3, 4)
        assert sorted(e["file"] for e in got["files"]) == sorted([c, n, nested])
        # The same text again: the file counts, its diff is empty.
        same = replace(b, pattern="bar($A)", rewrite="bar($A)", paths=["none.ts"], **params)
        none = str(root / "none.ts")
        assert same == success([{"file": none, "replacements": 1, "syntax_valid": True, "diff": ""}], 1, 1)
        assert contents(root, files) == before
        no_operation_to_undo(b)
    finally:
        b.kill()


def test_nested_call_is_replaced_once_where_search_reports_two(tmp_path):
    root = write_tree(tmp_path / "proj", {"a.ts": "foo(foo(1));\n"}).resolve()
    b = start(tmp_path, root)
    try:
        assert call(b, "ast_search", pattern="foo($A)", lang="ts")["total_matches"] == 2
        got = replace(b, pattern="foo($A)", rewrite="bar($A)", dry_run=False)
        assert got == success([{"file": str(root / "a.ts"), "replacements": 1, "backup_id": "backup-0"}], 1, 1,
                              dry_run=False)
        assert (root / "a.ts").read_text() == "bar(foo(1));\n"
    finally:
        b.kill()


def test_a_write_is_taken_back_by_one_undo(tmp_path):
    files = {"src/a.ts": "foo(1);\nfoo(2);\n", "src/b.ts": "  foo(x);\n", "src/c.ts": "other();\n",
             "d.ts": "foo(3);\n"}
    root = write_tree(tmp_path / "proj", files).resolve()
    before = contents(root, files)
    b = start(tmp_path, root)
    try:
        got = replace(b, pattern="foo($A)", rewrite="bar($A, $A)", paths=["src"], dry_run=False)
        a, bb = str(root / "src/a.ts"), str(root / "src/b.ts")
        entries = sorted(got["files"], key=lambda e: e["file"])
        assert [(e["file"], e["replacements"]) for e in entries] == [(a, 2), (bb, 1)]
        assert sorted(e["backup_id"] for e in entries) == ["backup-0", "backup-1"]
        assert got == success(got["files"], 3, 3, dry_run=False)
        assert (root / "src/a.ts").read_text() == "bar(1, 1);\nbar(2, 2);\n"
        assert (root / "src/b.ts").read_text() == "  bar(x, x);\n"

        undone = call(b, "undo")
        assert undone["success"] and undone["operation"] and undone["op_id"].startswith("op-"), undone
        assert sorted(r["path"] for r in undone["restored"]) == [a, bb]
        assert contents(root, files) == before
    finally:
        b.kill()


def test_c_files_the_grammar_could_not_read_before_are_rewritten(tmp_path):
    # Macro-prefixed declarations the C grammar cannot read: one file does not parse to begin with.
    files = {"alloc.c": "TS_PUBLIC void *(*ts_current_malloc)(size_t) = ts_malloc_default;\n"
                        "TS_PUBLIC void (*ts_current_free)(void *) = ts_free_default;\n"
                        "static int calls(void) { return old_name(1); }\n",
             "user.c": "int user(void) { return old_name(2); }\n"}
    root = write_tree(tmp_path / "proj", files).resolve()
    b = start(tmp_path, root)
    try:
        params = {"pattern": "old_name($A)", "rewrite": "new_name($A)", "lang": "c"}
        dry = call(b, "ast_replace", **params)
        assert {e["file"].rsplit("/", 1)[1]: e["syntax_valid"] for e in dry["files"]} == {"alloc.c": False,
                                                                                        "user.c": True}
        got = call(b, "ast_replace", dry_run=False, **params)
        assert got["success"] is True and got["total_replacements"] == 2, got
        assert contents(root, files) == {n: t.replace("old_name", "new_name").encode() for n, t in files.items()}
        # Breaking the file that parsed is still refused, and only it is named.
        got = call(b, "ast_replace", pattern="new_name($A)", rewrite="new_name($A", lang="c", dry_run=False)
        assert got["code"] == "invalid_rewrite" and got["invalid_files"] == [str(root / "user.c")], got
    finally:
        b.kill()


def test_a_rewrite_that_does_not_parse_writes_nothing_and_keeps_no_backup(tmp_path):
    files = {"a.ts": "foo(1);\n", "b.ts": "g(foo(2));\n"}
    root = write_tree(tmp_path / "proj", files).resolve()
    before = contents(root, files)
    b = start(tmp_path, root)
    try:
        # At statement level the declaration parses; as an argument it does not.
        dry = replace(b, pattern="foo($A)", rewrite="let y = $A")
        assert {e["file"].rsplit("/", 1)[1]: e["syntax_valid"] for e in dry["files"]} == {"a.ts": True, "b.ts": False}
        got = replace(b, pattern="foo($A)", rewrite="let y = $A", dry_run=False)
        assert got == {"success": False, "code": "invalid_rewrite",
                       "message": "ast_replace: rewritten code failed syntax validation; no files were written",
                       "invalid_files": [str(root / "b.ts")], "rolled_back": True}
        assert contents(root, files) == before
        no_operation_to_undo(b)
        assert call(b, "edit_history", file="a.ts")["entries"] == []
    finally:
        b.kill()


@pytest.fixture
def shared_base():
    """A scratch directory an unprivileged user may enter (pytest's own are private to root)."""
    base = Path(tempfile.mkdtemp(prefix="qor-ast-replace-"))
    os.chmod(base, 0o755)
    yield base
    shutil.rmtree(base, ignore_errors=True)


def test_a_file_the_bridge_may_not_write_refuses_the_whole_write(shared_base):
    files = {"a.ts": "foo(1);\n", "b.ts": "foo(2);\n", "c.ts": "foo(3);\n"}
    root = write_tree(shared_base / "proj", files, git=False)
    (root / "b.ts").chmod(0o444)
    wrapper = ()
    if os.geteuid() == 0:
        # Root writes past mode bits: run the bridge as nobody, owning everything but the mode.
        for p in [shared_base, *shared_base.rglob("*")]:
            os.chown(p, 65534, 65534)
        wrapper = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
    before = contents(root, files)
    b = start(shared_base, root, wrapper)
    try:
        bad = str(root / "b.ts")
        got = replace(b, pattern="foo($A)", rewrite="bar($A)", dry_run=False)
        assert got == {"success": False, "code": "io_error",
                       "message": f"ast_replace: failed to open '{bad}' for writing: Permission denied (os error 13);"
                                  " rolled_back: true",
                       "rolled_back": True, "failed_file": bad}
        assert contents(root, files) == before
        no_operation_to_undo(b)
    finally:
        b.kill()


def test_a_write_failing_at_the_third_of_four_files_restores_the_first_three(tmp_path):
    # One directory per file, listed in `paths`: the scope, and so the writes, go in this order.
    # Only the third file's new text passes the limit (1024 blocks of 512 bytes); its old text,
    # backed up before any write, stays below it.
    files = {"p1/a.ts": "foo(1);\n", "p2/b.ts": "x;\nfoo(2);\n", "p3/c.ts": "foo(1);\n" * 20000,
             "p4/d.ts": "foo(4);\n"}
    root = write_tree(tmp_path / "proj", files).resolve()
    before = contents(root, files)
    fourth = os.stat(root / "p4/d.ts")
    wrapper = ("sh", "-c", 'trap "" XFSZ; ulimit -f 1024; exec "$0" "$@"')
    b = start(tmp_path, root, wrapper)
    try:
        third = str(root / "p3/c.ts")
        got = replace(b, pattern="foo($A)", rewrite="a_much_longer_function_name_than_before($A)",
                      paths=["p1", "p2", "p3", "p4"], dry_run=False)
        assert got == {"success": False, "code": "io_error",
                       "message": f"ast_replace: failed to write '{third}': File too large (os error 27);"
                                  " rolled_back: true",
                       "rolled_back": True, "rollback_error": None, "failed_file": third}
        assert contents(root, files) == before
        after = os.stat(root / "p4/d.ts")
        assert (after.st_ino, after.st_mtime_ns) == (fourth.st_ino, fourth.st_mtime_ns)
        no_operation_to_undo(b)
    finally:
        b.kill()


@pytest.mark.parametrize("params, code, message", [
    ({"rewrite": "x", "lang": "ts"}, "invalid_request", "ast_replace: missing required param 'pattern'"),
    ({"pattern": 1, "rewrite": "x", "lang": "ts"}, "invalid_request", "ast_replace: missing required param 'pattern'"),
    ({"pattern": "f()", "lang": "ts"}, "invalid_request", "ast_replace: missing required param 'rewrite'"),
    # The template is refused before the language is even looked at.
    ({"pattern": "f($$$A)", "rewrite": "g($$$)"}, "invalid_rewrite", None),
    ({"pattern": "f($$$A)", "rewrite": "g($$$ A)", "lang": "cobol"}, "invalid_rewrite", None),
    ({"pattern": "f()", "rewrite": "$$"}, "invalid_request", "ast_replace: missing required param 'lang'"),
    ({"pattern": "f()", "rewrite": "g()", "lang": "Cobol"}, "invalid_request",
     "ast_replace: unsupported language 'Cobol'. Supported: typescript, tsx, javascript, python, rust, go, c, cpp, "
     "zig, csharp, solidity, vue"),
    ({"pattern": "", "rewrite": "g()", "lang": "rust"}, "invalid_pattern",
     "ast_replace: invalid pattern '': No AST root is detected. Please check the pattern source ``.. Patterns must "
     "be complete AST nodes."),
    ({"pattern": "foo(\\w); bar()", "rewrite": "g()", "lang": "ts"}, "invalid_pattern",
     "ast_replace: invalid pattern 'foo(\\w); bar()': Multiple AST nodes are detected. Please check the pattern "
     "source `foo(\\w); bar()`.. Patterns must be complete AST nodes.\n\nHint: \"\\w\", \"\\d\", \"\\s\", \"\\b\" are "
     "regex escapes. sorvel matches AST nodes, not text \u2014 use $VAR for any identifier, $$$ for multiple nodes, "
     "or switch to grep for text search."),
    ({"pattern": "fn (", "rewrite": "g()", "lang": "rust"}, "invalid_pattern",
     "ast_replace: invalid pattern 'fn (': The pattern is not complete code of the language: it does not parse at "
     "`fn (` in `fn (`. Write one whole expression, statement or declaration, with $A where one node may stand and "
     "$$$ where any number may.. Patterns must be complete AST nodes."),
])
def test_refusals_before_any_work(tmp_path, params, code, message):
    root = write_tree(tmp_path / "proj", {"a.ts": "f();\n"}).resolve()
    b = start(tmp_path, root)
    try:
        got = call(b, "ast_replace", **params)
        assert (got["success"], got["code"]) == (False, code), got
        if code == "invalid_rewrite":
            assert got["message"].startswith("ast_replace: anonymous `$$$` in rewrite is not supported by sorvel")
            assert got["message"].endswith("Single-node `$VAR` and named variadic `$$$VAR` work as expected.")
        else:
            assert got["message"] == message
    finally:
        b.kill()


def test_no_match_answers_with_a_hint(tmp_path):
    root = write_tree(tmp_path / "proj", {"a.ts": "f();\n"}).resolve()
    b = start(tmp_path, root)
    try:
        got = replace(b, pattern="a | b", rewrite="c")
        assert got == success([], 0, 1, hint=got.get("hint"))
        assert got["hint"].startswith("Hint: \"|\" does NOT mean alternation")
    finally:
        b.kill()


GO_SOURCE = ('package socktest\n\nimport "fmt"\n\nfunc familyString(family int) string {\n'
             '\treturn fmt.Sprintf("%d", family)\n}\n')
ZIG_SOURCE = ('const testing = @import("std").testing;\n\ntest "clamp" {\n'
              '    try testing.expectEqual(@as(i32, 3), clamp(3, 0, 5));\n}\n')
PERL_SOURCE = ('package TAP::Object;\n\nsub _construct {\n    my ( $self, $class, @args ) = @_;\n'
               '    $self->_croak("Bad module name $class") unless $class;\n    return $class->new(@args);\n}\n\n1;\n')


@pytest.mark.parametrize("name,source,lang,pattern,rewrite,old,new,checker", [
    ("socktest.go", GO_SOURCE, "go", "fmt.Sprintf($$$ARGS)", "fmt.Sprint($$$ARGS)", "fmt.Sprintf(", "fmt.Sprint(",
     ["gofmt", "-e", "-l"]),
    ("clamp.zig", ZIG_SOURCE, "zig", "testing.expectEqual($$$ARGS)", "testing.expectEqualDeep($$$ARGS)",
     "testing.expectEqual(", "testing.expectEqualDeep(", None),
    ("Object.pm", PERL_SOURCE, "perl", "$self->_croak($A)", "$self->_confess($A)", "_croak(", "_confess(",
     ["perl", "-c"]),
])
def test_meta_variables_rewrite_in_languages_whose_names_cannot_hold_a_dollar(tmp_path, name, source, lang, pattern,
                                                                            rewrite, old, new, checker):
    root = write_tree(tmp_path / "proj", {name: source}).resolve()
    b = start(tmp_path, root)
    try:
        got = call(b, "ast_replace", pattern=pattern, rewrite=rewrite, lang=lang, dry_run=False)
        assert got["success"] is True and got["total_replacements"] == 1, got
        assert (root / name).read_text() == source.replace(old, new)
        if checker and shutil.which(checker[0]):
            run = subprocess.run(checker + [str(root / name)], capture_output=True, text=True, timeout=TIMEOUT)
            assert run.returncode == 0, run.stderr
    finally:
        b.kill()
