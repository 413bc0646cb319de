"""undo, undo_preview and edit_history through the real binary: backups made by `snapshot` and
files changed by the test, undone in the same run and after a restart, with qor.db and without."""

import sqlite3

import pytest


TIMEOUT = 60
WARNING = "file was modified externally since last backup"


@pytest.fixture
def env(tmp_path):
    return {"QOR_TEST_DISABLE_FILE_WATCHER": "1", "QOR_CACHE_DIR": str(tmp_path / "cache")}


def start(start_bridge, env, project, storage, **options):
    b = start_bridge(env=env)
    # storage_dir=None leaves the storage directory out.
    params = {"storage_dir": str(storage), **options}
    params = {k: v for k, v in params.items() if not (k == "storage_dir" and v is None)}
    resp = b.request({"id": "c", "command": "configure", "harness": "opencode", "project_root": str(project),
                      **params}, timeout=TIMEOUT)
    assert resp["success"], resp
    return b


def call(b, command, **params):
    return b.request({"id": "r", "command": command, **params}, timeout=TIMEOUT)


def body(resp):
    assert resp["success"], resp
    return {k: v for k, v in resp.items() if k not in ("id", "success")}


def test_undo_steps_back_through_history_across_a_restart(start_bridge, env, project, storage):
    f = project / "a.txt"
    b = start(start_bridge, env, project, storage)
    for text in ("one", "two"):
        f.write_text(text)
        call(b, "snapshot", file="a.txt")
    f.write_text("three")
    history = body(call(b, "edit_history", file="a.txt"))
    assert history["file"] == "a.txt"
    assert [e["backup_id"] for e in history["entries"]] == ["backup-0", "backup-1"]
    assert {e["description"] for e in history["entries"]} == {"manual snapshot"}
    b.close_stdin()
    assert b.wait() == 0

    b = start(start_bridge, env, project, storage)
    assert body(call(b, "edit_history", file=str(f)))["entries"] == history["entries"]
    assert body(call(b, "undo_preview", file="a.txt")) == {"count": 1, "paths": [str(f)]}
    assert body(call(b, "undo", file="a.txt")) == {"backup_id": "backup-1", "path": "a.txt", "warning": WARNING}
    assert f.read_text() == "two"
    # The file already holds what the next backup recorded: no warning.
    f.write_text("one")
    assert body(call(b, "undo", filePath=str(f))) == {"backup_id": "backup-0", "path": str(f)}
    assert body(call(b, "edit_history", file="a.txt"))["entries"] == []
    resp = call(b, "undo", file="a.txt")
    assert (resp["code"], resp["message"]) == ("no_undo_history", f"no undo history for: {f}")
    with sqlite3.connect(storage / "qor.db") as db:
        assert db.execute("SELECT COUNT(*) FROM backups").fetchone() == (0,)


def test_undo_without_the_database_uses_the_files_on_disk(start_bridge, env, project, storage):
    f = project / "a.txt"
    f.write_text("kept")
    b = start(start_bridge, env, project, storage)
    call(b, "snapshot", file="a.txt")
    b.close_stdin()
    b.wait()
    (storage / "qor.db").unlink()
    (storage / "qor.db").mkdir()  # qor.db cannot be opened
    f.write_text("changed")
    b = start(start_bridge, env, project, storage)
    assert body(call(b, "undo", file="a.txt"))["backup_id"] == "backup-0"
    assert f.read_text() == "kept"
    b.wait_for_stderr(f"backup DB unavailable for session __default__ path {f}; falling back to disk")


PARAM_CASES = [
    ("undo_null", "undo", {"file": None}, "undo: file must be a string"),
    ("undo_number", "undo", {"file": 3}, "undo: file must be a string"),
    ("undo_filepath_number", "undo", {"filePath": ["a"]}, "undo: filePath must be a string"),
    ("preview_null", "undo_preview", {"file": None}, "undo_preview: file must be a string"),
    ("history_missing", "edit_history", {}, "edit_history: missing required param 'file'"),
    ("history_number", "edit_history", {"file": 1}, "edit_history: missing required param 'file'"),
]


@pytest.mark.parametrize("command,params,message", [c[1:] for c in PARAM_CASES], ids=[c[0] for c in PARAM_CASES])
def test_parameter_faults(start_bridge, env, project, storage, command, params, message):
    """A `file` that is not a string never means "undo the whole last operation"."""
    f = project / "a.txt"
    f.write_text("x")
    b = start(start_bridge, env, project, storage)
    call(b, "snapshot", file="a.txt")
    f.write_text("y")
    resp = call(b, command, **params)
    assert resp == {"id": "r", "success": False, "code": "invalid_request", "message": message}
    assert f.read_text() == "y"


def test_nothing_to_undo_and_paths_outside_the_root(start_bridge, env, project, storage, tmp_path):
    b = start(start_bridge, env, project, storage, restrict_to_project_root=True)
    for command in ("undo", "undo_preview"):
        resp = call(b, command)
        assert (resp["code"], resp["message"]) == ("no_undo_history", "no undo history for: operation")
    resp = call(b, "undo_preview", file="nope.txt")
    assert (resp["code"], resp["message"]) == ("no_undo_history", "no undo history for: nope.txt")
    outside = tmp_path / "outside.txt"
    outside.write_text("o")
    assert call(b, "undo", file=str(outside))["code"] == "path_outside_root"
    assert call(b, "undo_preview", file=str(outside))["code"] == "no_undo_history"
    assert body(call(b, "edit_history", file=str(outside))) == {"entries": [], "file": str(outside)}


def test_sessions_do_not_see_each_others_backups(start_bridge, env, project, storage):
    f = project / "a.txt"
    f.write_text("x")
    b = start(start_bridge, env, project, storage)
    assert body(b.request({"id": "s", "command": "snapshot", "file": "a.txt", "session_id": "ses_a"}))
    assert body(call(b, "edit_history", file="a.txt"))["entries"] == []
    assert call(b, "undo", file="a.txt")["code"] == "no_undo_history"
    resp = b.request({"id": "u", "command": "undo", "file": "a.txt", "session_id": "ses_a"}, timeout=TIMEOUT)
    assert body(resp)["backup_id"] == "backup-0"


# --- Operations made by the write command ---

def test_undo_of_a_creation_removes_the_file_and_its_directories_and_keeps_its_content(
        start_bridge, env, project, storage):
    b = start(start_bridge, env, project, storage)
    assert body(call(b, "write", file="new/deep/f.txt", content="created\n"))
    f = project / "new" / "deep" / "f.txt"
    f.write_text("edited by hand after creation\n")
    assert body(call(b, "undo_preview")) == {"count": 1, "paths": [str(f)]}

    undone = body(call(b, "undo"))
    assert undone["operation"] is True and undone["restored"] == [] and undone["restored_count"] == 0
    assert not (project / "new").exists()
    [warning] = undone["warnings"]
    assert warning.startswith(f"{f}: file was deleted by undo; its content is kept as backup-")
    # That content is one more undo away.
    assert body(call(b, "undo", file="new/deep/f.txt"))["path"] == "new/deep/f.txt"
    assert f.read_text() == "edited by hand after creation\n"


@pytest.mark.parametrize("stop", ["exit", "kill"])
@pytest.mark.parametrize("configured", [True, False], ids=["storage_dir", "default_cache_root"])
def test_undo_of_writes_after_a_restart(start_bridge, env, project, storage, configured, stop):
    # Without a storage directory the backups live under the default cache root: a restart, even
    # after a kill, keeps the way back. Only a change made by someone else than qor since its own
    # write is reported as external.
    a, b = project / "a.txt", project / "b.txt"
    a.write_text("a before\n")
    b.write_text("b before\n")
    options = {} if configured else {"storage_dir": None}
    bridge = start(start_bridge, env, project, storage, **options)
    assert body(call(bridge, "write", file="a.txt", content="a after\n"))
    assert body(call(bridge, "write", file="b.txt", content="b after\n"))
    b.write_text("b changed by hand\n")
    if stop == "exit":
        bridge.close_stdin()
        assert bridge.wait() == 0
    else:
        bridge.kill()

    bridge = start(start_bridge, env, project, storage, **options)
    assert body(call(bridge, "undo_preview")) == {"count": 1, "paths": [str(b)]}
    undone = body(call(bridge, "undo"))
    assert undone["restored"] == [{"backup_id": "backup-1", "path": str(b)}]
    assert undone["warnings"] == [f"{b}: {WARNING}"]
    assert b.read_text() == "b before\n"
    undone = body(call(bridge, "undo"))
    assert undone["restored"] == [{"backup_id": "backup-0", "path": str(a)}] and undone["restored_count"] == 1
    assert undone["warnings"] == [], "only qor changed the file"
    assert undone["op_id"]
    assert a.read_text() == "a before\n"
    resp = call(bridge, "undo")
    assert (resp["code"], resp["message"]) == ("no_undo_history", "no undo history for: operation")
    assert configured == (storage / "qor.db").exists()


def test_an_undo_that_cannot_write_aborts_with_the_rollback_report(start_bridge, env, project, storage):
    f = project / "a.txt"
    f.write_text("before\n")
    b = start(start_bridge, env, project, storage)
    assert body(call(b, "write", file="a.txt", content="after\n"))
    f.unlink()
    f.mkdir()
    resp = call(b, "undo")
    assert resp == {"id": "r", "success": False, "code": "io_error",
                    "message": f"I/O error on {f}: Is a directory (os error 21); restore_last_operation aborted; "
                               "partial_rollback: false; rollback_succeeded: true"}
    f.rmdir()
    assert body(call(b, "undo"))["restored_count"] == 1, "the backup stayed"
    assert f.read_text() == "before\n"


# Edits that write through a symbolic link: (command, its parameters besides the file).
THROUGH_LINK = [
    ("write", {"content": "def f():\n    return 2\n"}),
    ("edit_match", {"match": "return 1", "replacement": "return 2"}),
    ("batch", {"edits": [{"match": "return 1", "replacement": "return 2"}]}),
    ("edit_symbol", {"symbol": "f", "operation": "replace", "content": "def f():\n    return 2"}),
    ("add_decorator", {"target": "f", "decorator": "d"}),
]


@pytest.mark.parametrize("by_operation", [False, True], ids=["file", "operation"])
@pytest.mark.parametrize("command,params", THROUGH_LINK, ids=[c[0] for c in THROUGH_LINK])
def test_an_edit_through_a_link_is_undone_on_its_target(start_bridge, env, project, storage, command, params,
                                                         by_operation):
    source = "def f():\n    return 1\n"
    target = project / "real" / "t.py"
    target.parent.mkdir()
    target.write_text(source)
    link = project / "lk.py"
    link.symlink_to("real/t.py")
    b = start(start_bridge, env, project, storage)
    assert body(call(b, command, file="lk.py", **params))
    assert target.read_text() != source and str(link.readlink()) == "real/t.py"
    assert len(body(call(b, "edit_history", file="lk.py"))["entries"]) == 1

    undone = body(call(b, "undo")) if by_operation else body(call(b, "undo", file="lk.py"))
    assert undone.get("restored_count", 1) == 1
    assert target.read_text() == source
    assert link.is_symlink() and str(link.readlink()) == "real/t.py"
    assert body(call(b, "edit_history", file="lk.py"))["entries"] == []
    resp = call(b, "undo", file="lk.py")
    assert resp["code"] == "no_undo_history", resp



@pytest.mark.parametrize("by_operation", [False, True])
def test_undos_in_a_row_of_the_tools_own_edits_warn_of_nothing(start_bridge, env, project, storage, by_operation):
    f = project / "a.py"
    texts = [f"x = {i}\n" for i in range(6)]
    f.write_text(texts[0])
    b = start(start_bridge, env, project, storage)
    for i in range(1, 6):
        body(call(b, "edit_match", file="a.py", match=texts[i - 1].strip(), replacement=texts[i].strip()))
    for i in range(4, -1, -1):
        got = body(call(b, "undo") if by_operation else call(b, "undo", file="a.py"))
        assert got.get("warning") is None and got.get("warnings", []) == [], got
        assert f.read_text() == texts[i]
