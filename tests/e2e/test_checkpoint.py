"""checkpoint, checkpoint_paths, list_checkpoints and restore_checkpoint through the real binary."""

import os
import stat

import pytest

TIMEOUT = 60


@pytest.fixture
def bridge_on(start_bridge, tmp_path, project):
    def start(**options):
        b = start_bridge(env={"QOR_TEST_DISABLE_FILE_WATCHER": "1", "QOR_CACHE_DIR": str(tmp_path / "cache")})
        resp = b.request({"id": "c", "command": "configure", "harness": "opencode", "project_root": str(project),
                          "storage_dir": str(tmp_path / "store"), **options}, timeout=TIMEOUT)
        assert resp["success"], resp
        return b
    return start


def call(b, command, session=None, **params):
    req = {"id": "r", "command": command, **params}
    if session:
        req["session_id"] = session
    return b.request(req, timeout=TIMEOUT)


def body(resp):
    assert resp["success"], resp
    return {k: v for k, v in resp.items() if k not in ("id", "success")}


def test_checkpoint_restores_contents_modes_and_symlinks(bridge_on, project):
    (project / "a.txt").write_text("a")
    os.chmod(project / "a.txt", 0o751)
    (project / "link").symlink_to("a.txt")
    (project / "d" / "e").mkdir(parents=True)
    (project / "d" / "e" / "f.txt").write_text("deep")
    b = bridge_on()
    cp = body(call(b, "checkpoint", name="before", files=["a.txt", "link", "d/e/f.txt", "gone.txt"]))
    assert cp["name"] == "before" and cp["file_count"] == 3
    assert cp["skipped"] == [{"error": "No such file or directory (os error 2)", "file": str(project / "gone.txt")}]
    assert body(call(b, "checkpoint_paths", name="before")) == {
        "file_count": 3, "name": "before", "paths": [str(project / p) for p in ("a.txt", "d/e/f.txt", "link")]}

    (project / "a.txt").unlink()
    (project / "a.txt").symlink_to("d/e/f.txt")
    (project / "link").unlink()
    (project / "link").write_text("no longer a link")
    (project / "d" / "e" / "f.txt").unlink()
    (project / "d" / "e").rmdir()
    (project / "d").rmdir()

    restored = body(call(b, "restore_checkpoint", name="before"))
    assert restored == {"created_at": cp["created_at"], "file_count": 3, "name": "before"}
    assert not (project / "a.txt").is_symlink() and (project / "a.txt").read_text() == "a"
    assert stat.S_IMODE((project / "a.txt").stat().st_mode) == 0o751
    assert os.readlink(project / "link") == "a.txt"
    assert (project / "d" / "e" / "f.txt").read_text() == "deep"


def test_restore_that_fails_part_way_puts_back_what_it_had_written(bridge_on, project, tmp_path):
    (project / "a.txt").write_text("a from checkpoint")
    (project / "sub").mkdir()
    (project / "sub" / "z.txt").write_text("z from checkpoint")
    b = bridge_on(restrict_to_project_root=False)
    body(call(b, "checkpoint", name="cp", files=["a.txt", "sub/z.txt"]))
    (project / "a.txt").write_text("a now")
    (project / "sub" / "z.txt").unlink()
    (project / "sub").rmdir()
    # sub becomes a dangling link: a.txt is written first, then z.txt's directory cannot be made.
    (project / "sub").symlink_to(tmp_path / "nowhere")

    resp = call(b, "restore_checkpoint", name="cp")
    assert resp["success"] is False and resp["code"] == "io_error", resp
    assert resp["message"].startswith(f"I/O error on {project / 'sub'}: failed to create checkpoint restore parent "
                                      "directories: ")
    assert (project / "a.txt").read_text() == "a now"


ERRORS = [
    ("checkpoint", {}, "invalid_request", "checkpoint: missing required param 'name'"),
    ("checkpoint", {"name": 5}, "invalid_request", "checkpoint: missing required param 'name'"),
    ("checkpoint_paths", {}, "invalid_request", "checkpoint_paths: missing required param 'name'"),
    ("restore_checkpoint", {"name": None}, "invalid_request", "restore_checkpoint: missing required param 'name'"),
    ("checkpoint_paths", {"name": "nope"}, "checkpoint_not_found", "checkpoint not found: nope"),
    ("restore_checkpoint", {"name": "nope"}, "checkpoint_not_found", "checkpoint not found: nope"),
    ("checkpoint", {"name": "x", "files": ["missing.txt"]}, "file_not_found",
     "file not found: {root}/missing.txt: No such file or directory (os error 2)"),
    ("checkpoint", {"name": "x", "files": ["/etc/hostname"]}, "path_outside_root", None),
]


@pytest.mark.parametrize("command,params,code,message", ERRORS, ids=[f"{e[0]}-{e[2]}" for e in ERRORS])
def test_errors(bridge_on, project, command, params, code, message):
    b = bridge_on(restrict_to_project_root=True)
    resp = call(b, command, **params)
    assert resp["success"] is False and resp["code"] == code, resp
    if message:
        assert resp["message"] == message.format(root=project)
    assert body(call(b, "list_checkpoints")) == {"checkpoints": []}


def test_tracked_files_sessions_and_status(bridge_on, project):
    (project / "t.txt").write_text("t")
    b = bridge_on()
    assert body(call(b, "checkpoint", name="empty", files="not an array"))["file_count"] == 0
    call(b, "snapshot", file="t.txt", session="ses_a")
    cp = body(call(b, "checkpoint", session="ses_a", name="tracked", files=[1, 2]))
    assert cp["file_count"] == 1 and "skipped" not in cp
    assert [c["name"] for c in body(call(b, "list_checkpoints", session="ses_a"))["checkpoints"]] == ["tracked"]
    assert call(b, "restore_checkpoint", name="tracked")["code"] == "checkpoint_not_found"
    status = body(call(b, "status", session="ses_a"))
    assert status["checkpoints_total"] == 2 and status["session"]["checkpoints"] == 1
    (project / "t.txt").unlink()
    resp = call(b, "checkpoint", session="ses_a", name="again")
    assert resp["code"] == "file_not_found", resp


def test_a_checkpoint_taken_before_any_edit_says_it_holds_nothing_and_its_restore_undoes_nothing(bridge_on, project):
    (project / "a.txt").write_text("before")
    b = bridge_on()
    cp = body(call(b, "checkpoint", name="start"))
    assert cp["file_count"] == 0
    assert "holds no files" in cp["warning"] and "Pass 'files'" in cp["warning"], cp
    body(call(b, "edit_match", file="a.txt", match="before", replacement="after"))
    restored = body(call(b, "restore_checkpoint", name="start"))
    assert restored["file_count"] == 0
    assert "nothing was restored" in restored["warning"] and "still in place" in restored["warning"], restored
    assert (project / "a.txt").read_text() == "after"
    # Named files are held: no warning on either side, and the restore puts them back.
    cp = body(call(b, "checkpoint", name="named", files=["a.txt"]))
    assert cp["file_count"] == 1 and "warning" not in cp
    (project / "a.txt").write_text("changed")
    assert "warning" not in body(call(b, "restore_checkpoint", name="named"))
    assert (project / "a.txt").read_text() == "after"
