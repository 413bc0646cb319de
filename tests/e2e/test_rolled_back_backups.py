"""One rule for every command that can roll an edit back: when the syntax check takes the edit back,
the file holds its old text again and the edit's backup goes with it, so edit_history lists
nothing for the file and neither undo of the file nor undo of the operation finds anything to
take back."""

import pytest

from conftest import Bridge

TIMEOUT = 90

PY = "class A:\n    def a(self):\n        return 1\n"
RS = "struct P {\n    x: i32,\n}\n"
GO = "package m\n\ntype T struct {\n\tA int\n}\n"
TS = "function f() {\n  return 1;\n}\n"

# (name, file, text before, request that breaks the file, whether the answer is an error)
CASES = [
    ("write", "w.py", PY, {"command": "write", "content": "def (:\n"}, False),
    ("edit_match", "m.py", PY, {"command": "edit_match", "match": "return 1", "replacement": "return (1"}, False),
    ("batch", "b.py", PY, {"command": "batch", "edits": [{"match": "return 1", "replacement": "return (1"}]}, False),
    ("edit_symbol", "s.py", PY,
     {"command": "edit_symbol", "symbol": "a", "operation": "replace", "content": "def a(self:\n        pass"}, False),
    ("add_member", "am.py", PY, {"command": "add_member", "scope": "A", "code": "def b(self:\n    pass"}, False),
    ("add_derive", "ad.rs", RS, {"command": "add_derive", "target": "P", "derives": ["Debug("]}, False),
    ("add_decorator", "dec.py", PY, {"command": "add_decorator", "target": "A", "decorator": "@d"}, False),
    ("add_struct_tags", "t.go", GO,
     {"command": "add_struct_tags", "target": "T", "field": "A", "tag": "json", "value": "a`b"}, False),
    ("wrap_try_catch", "wt.ts", TS, {"command": "wrap_try_catch", "target": "f", "catch_body": "}"}, False),
    ("add_import", "ai.py", PY, {"command": "add_import", "module": "os;("}, True),
]


@pytest.fixture(scope="module")
def bridge(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("rollback")
    project = tmp / "proj"
    project.mkdir()
    b = Bridge(env={"QOR_TEST_DISABLE_FILE_WATCHER": "1", "HOME": str(tmp / "home")})
    resp = b.request({"id": "c", "command": "configure", "harness": "opencode", "project_root": str(project),
                      "storage_dir": str(tmp / "store"), "format_on_edit": False}, timeout=TIMEOUT)
    assert resp["success"], resp
    yield b, project.resolve()
    b.kill()


@pytest.mark.parametrize("name,file,before,request_,error", CASES, ids=[c[0] for c in CASES])
def test_a_rolled_back_edit_leaves_no_backup(bridge, name, file, before, request_, error):
    b, project = bridge
    path = project / file
    path.write_text(before)
    session = "s-" + name

    def call(command, **params):
        return b.request({"id": "r", "command": command, "session_id": session, **params}, timeout=TIMEOUT)

    resp = call(file=file, **request_)
    if error:
        assert not resp["success"] and resp["code"] == "generated_invalid_syntax", resp
    else:
        assert resp["success"] and resp["rolled_back"] is True and resp["syntax_valid"] is False, resp
    assert path.read_text() == before

    assert call("edit_history", file=file)["entries"] == []
    undone = call("undo", file=file)
    assert (undone["success"], undone.get("code")) == (False, "no_undo_history"), undone
    undone = call("undo")
    assert (undone["success"], undone.get("code")) == (False, "no_undo_history"), undone
    assert path.read_text() == before
