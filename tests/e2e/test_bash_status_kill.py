"""bash_status and bash_kill through the real bridge: their parameters, where they find a task
(this bridge, the session's records after a restart, another session of the project through a row
the sqlite3 tool planted or through a record file), the snapshot they answer, and a kill that ends
a whole process group."""

import json
import os
import subprocess
import time

import pytest

from conftest import Bridge, path_hash
from test_bash_background import TIMEOUT, bash, configure, session_dir, wait_for
from test_bash_replay import alive, kill, record, sqlite, status

SNAPSHOT_KEYS = {"child_pid", "command", "duration_ms", "exit_code", "mode", "output_path", "output_preview",
                 "output_truncated", "started_at", "status", "stderr_path", "task_id", "workdir"}
UNKNOWN = "bash-00000000"
NOT_FOUND = {"code": "task_not_found", "message": f"background task not found: {UNKNOWN}"}


@pytest.fixture
def steering(project, storage):
    b = Bridge()
    configure(b, project, storage, experimental_bash_background=True)
    yield b
    b.kill()


def raw(bridge, command, params, session=None):
    req = {"id": "r", "command": command, **params}
    if session:
        req["session_id"] = session
    resp = bridge.request(req, timeout=TIMEOUT)
    return {k: v for k, v in resp.items() if k in ("code", "message")} or resp


def wait_until(pred, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not pred():
        assert time.monotonic() < deadline, "condition never held"
        time.sleep(0.05)


@pytest.mark.parametrize("command,params,expected", [
    ("bash_status", {}, {"code": "invalid_request", "message": "bash_status: missing task_id"}),
    ("bash_status", {"task_id": None}, {"code": "invalid_request", "message": "bash_status: missing task_id"}),
    ("bash_status", {"task_id": 5},
     {"code": "invalid_request", "message": "bash_status: invalid params: invalid type: integer `5`, expected a string"}),
    ("bash_status", {"task_id": UNKNOWN, "output_mode": "Screen"},
     {"code": "invalid_request", "message": "bash_status: output_mode must be one of screen, raw, or both"}),
    ("bash_status", {"task_id": UNKNOWN, "output_mode": "raw"}, NOT_FOUND),
    ("bash_status", {"params": {"task_id": UNKNOWN, "output_mode": "both"}}, NOT_FOUND),
    ("bash_status", {"params": [UNKNOWN, "screen"]}, NOT_FOUND),
    ("bash_status", {"params": [UNKNOWN, "bad"]},
     {"code": "invalid_request", "message": "bash_status: output_mode must be one of screen, raw, or both"}),
    ("bash_kill", {}, {"code": "invalid_request", "message": "bash_kill: missing task_id"}),
    ("bash_kill", {"task_id": None}, {"code": "invalid_request", "message": "bash_kill: missing task_id"}),
    ("bash_kill", {"task_id": 5},
     {"code": "invalid_request", "message": "bash_kill: invalid params: invalid type: integer `5`, expected a string"}),
    ("bash_kill", {"params": [UNKNOWN]}, NOT_FOUND),
    ("bash_kill", {"task_id": UNKNOWN}, NOT_FOUND),
])
def test_parameters(steering, command, params, expected):
    assert raw(steering, command, params) == expected


def test_snapshots_of_running_and_finished_tasks(steering, project, storage):
    go = project / "go"
    wait = f"while [ ! -e {go} ]; do sleep 0.05; done"
    pipe = bash(steering, f"head -c 10000 /dev/zero | tr '\\0' a; head -c 100 /dev/zero | tr '\\0' b >&2; {wait}")
    pty = bash(steering, wait, pty=True, pty_rows=30, pty_cols=100)
    d = session_dir(storage)
    wait_until(lambda: (d / f"{pipe['task_id']}.stdout").stat().st_size == 10000
               and (d / f"{pipe['task_id']}.stderr").stat().st_size == 100)

    running = status(steering, pipe["task_id"])
    assert set(running) - {"id", "success"} == SNAPSHOT_KEYS
    assert running["status"] == "running" and running["duration_ms"] is None and running["exit_code"] is None
    # Stderr starts a line of its own.
    assert running["output_preview"] == "a" * 8091 + "\n" + "b" * 100 and running["output_truncated"] is True
    assert running["output_path"] == str(d / f"{pipe['task_id']}.stdout")
    assert running["stderr_path"] == str(d / f"{pipe['task_id']}.stderr")
    assert "bg_completions" not in running and "status_bar" not in running

    terminal = status(steering, pty["task_id"])
    assert set(terminal) - {"id", "success"} == SNAPSHOT_KEYS | {"pty_rows", "pty_cols"}
    assert (terminal["pty_rows"], terminal["pty_cols"], terminal["stderr_path"]) == (30, 100, None)
    assert terminal["mode"] == "pty" and terminal["output_preview"] == ""

    go.write_text("")
    wait_until(lambda: status(steering, pipe["task_id"])["status"] == "completed")
    done = status(steering, pipe["task_id"])
    assert isinstance(done["duration_ms"], int) and done["exit_code"] == 0 and done["child_pid"] is None


def group_of(pid):
    """The live members of process group `pid`."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[2]) == pid and fields[0] != "Z":
            members.append(int(entry))
    return members


def test_kill_ends_the_whole_group(steering, storage):
    task = bash(steering, "for i in $(seq 20); do sleep 600 & done; wait")["task_id"]
    pid = record(storage, task)["child_pid"]
    wait_until(lambda: len(group_of(pid)) >= 21)
    killed = kill(steering, task)
    assert killed["success"] and killed["status"] == "killed" and killed["exit_code"] is None, killed
    assert group_of(pid) == []
    assert record(storage, task)["status"] == "killed"


def test_another_sessions_task_is_found_by_row_and_by_file(steering, project, storage):
    own = bash(steering, "true", session="mine")["task_id"]
    assert wait_for(session_dir(storage, "mine") / f"{own}.exit") == "0"
    wait_until(lambda: sqlite(storage, f"SELECT status FROM bash_tasks WHERE task_id = '{own}'").strip()
               == "completed")
    key = sqlite(storage, f"SELECT project_key FROM bash_tasks WHERE task_id = '{own}'").strip()
    # A row without metadata, written by another program, of another session of the project.
    sqlite(storage, "INSERT INTO bash_tasks (harness, session_id, task_id, project_key, command, cwd, status, "
                    "exit_code, pid, pgid, started_at, completed_at, stdout_path, stderr_path, compressed, "
                    "timeout_ms, completion_delivered, output_bytes, metadata) VALUES ('opencode', 'theirs', "
                    f"'bash-0000a0a0', '{key}', 'make', '{project}', 'completed', 0, NULL, NULL, 1000, 2000, NULL, "
                    "NULL, 1, NULL, 1, NULL, NULL)")
    found = status(steering, "bash-0000a0a0", session="mine")
    assert found["status"] == "completed" and found["exit_code"] == 0 and found["command"] == "make", found
    assert found["duration_ms"] == 1000

    # A record file in a session directory right under the storage root, of this project.
    d = storage / "bash-tasks" / path_hash("elsewhere")
    d.mkdir(parents=True)
    rec = {"schema_version": 4, "task_id": "bash-0000b0b0", "session_id": "elsewhere", "command": "sleep 600",
           "mode": "pipes", "workdir": str(project), "project_root": str(project) + "/", "status": "running",
           "started_at": int(time.time() * 1000), "completion_delivered": False}
    (d / "bash-0000b0b0.json").write_text(json.dumps(rec))
    running = status(steering, "bash-0000b0b0", session="mine")
    assert running["status"] == "running" and running["child_pid"] is None
    killed = kill(steering, "bash-0000b0b0", session="mine")
    assert killed["success"] and killed["status"] == "killed"
    assert json.loads((d / "bash-0000b0b0.json").read_text())["status"] == "killed"
    assert (d / "bash-0000b0b0.exit").read_text() == "killed"
    # Another project's record is not found.
    other = dict(rec, task_id="bash-0000c0c0", project_root="/somewhere/else")
    (d / "bash-0000c0c0.json").write_text(json.dumps(other))
    assert raw(steering, "bash_status", {"task_id": "bash-0000c0c0"}) == {
        "code": "task_not_found", "message": "background task not found: bash-0000c0c0"}
