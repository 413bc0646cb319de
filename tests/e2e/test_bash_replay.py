"""Tasks across bridges: a later bridge takes back what an earlier one left (finished, running,
lost), cleans old bundles, sets unreadable records aside, and never re-judges the tasks it runs
itself; bash_status and bash_kill find a task in this bridge, in the session's records or in any
session of the project, and refuse ids that are no plain file names."""

import json
import os
import signal
import subprocess
import time

import pytest

from conftest import Bridge, path_hash
from test_bash_background import TIMEOUT, bash, configure, session_dir, wait_for
from test_bash_completions import completed_frame, ping


def status(bridge, task_id, session=None, **params):
    req = {"id": "s", "command": "bash_status", "params": {"task_id": task_id, **params}}
    if session:
        req["session_id"] = session
    return bridge.request(req, timeout=TIMEOUT)


def kill(bridge, task_id, session=None):
    req = {"id": "k", "command": "bash_kill", "params": {"task_id": task_id}}
    if session:
        req["session_id"] = session
    return bridge.request(req, timeout=TIMEOUT)


def record(storage, task, session="__default__"):
    return json.loads((session_dir(storage, session) / f"{task}.json").read_text())


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.name.startswith((".", "qor.db")))


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def sqlite(storage, sql):
    return subprocess.run(["sqlite3", str(storage / "qor.db"), sql], check=True, capture_output=True,
                          text=True).stdout


def test_a_later_bridge_takes_back_what_an_earlier_one_left(project, storage):
    a = Bridge()
    configure(a, project, storage, experimental_bash_background=True)
    quick = bash(a, "sleep 1; echo finished")["task_id"]
    long = bash(a, "sleep 600")["task_id"]
    lost = bash(a, "sleep 600", pty=True)["task_id"]
    pid = record(storage, long)["child_pid"]
    a.proc.send_signal(signal.SIGKILL)
    a.proc.wait()
    assert wait_for(session_dir(storage) / f"{quick}.exit") == "0"

    b = Bridge()
    try:
        configure(b, project, storage, experimental_bash_background=True)
        # The task that ended meanwhile is reported once, with its output; the running one is
        # followed; the terminal nobody holds any more is lost.
        done = record(storage, quick)
        assert done["status"] == "completed" and done["exit_code"] == 0 and done["status_reason"] is None
        completions = {c["task_id"]: c for c in ping(b)["bg_completions"]}
        assert sorted(completions) == sorted([quick, lost])
        assert completions[quick]["output_preview"] == "finished\n", completions
        assert completions[lost]["status"] == "killed" and "output_preview" not in completions[lost]
        assert not [f for f in b.frames if f.get("type") == "bash_completed"]
        assert record(storage, lost)["status_reason"] == "pty_lost_on_bridge_restart"
        running = status(b, long)
        assert running["status"] == "running" and running["child_pid"] == pid and running["duration_ms"] is None
        assert alive(pid)

        killed = kill(b, long)
        assert killed["success"] and killed["status"] == "killed", killed
        assert isinstance(killed["duration_ms"], int)
        assert not alive(pid)
        assert record(storage, long)["status"] == "killed"
        # Killing a finished task answers its end again.
        again = kill(b, quick)
        assert again["success"] and again["status"] == "completed" and again["exit_code"] == 0
    finally:
        b.kill()


def shift_start(storage, task, by_ms):
    """Moves the task's recorded wall-clock start, in its record file and its row."""
    path = session_dir(storage) / f"{task}.json"
    rec = json.loads(path.read_text())
    rec["started_at"] += by_ms
    path.write_text(json.dumps(rec))
    sqlite(storage, f"UPDATE bash_tasks SET started_at = started_at + {by_ms}, metadata = json_set(metadata, "
                    f"'$.started_at', json_extract(metadata, '$.started_at') + {by_ms}) WHERE task_id = '{task}'")


def test_what_a_crashed_bridge_left_running_is_ended_before_it_is_recorded_killed(project, storage):
    a = Bridge()
    configure(a, project, storage, experimental_bash_background=True)
    # Left for more than a day; a terminal that ignores the hang-up of its lost master; one whose
    # start the wall clock has since stepped two minutes away from.
    orphan = bash(a, "sleep 600")["task_id"]
    hup = bash(a, "trap '' HUP; echo ready; sleep 600", pty=True)["task_id"]
    stepped = bash(a, "sleep 600")["task_id"]
    capture = session_dir(storage) / f"{hup}.pty"
    deadline = time.monotonic() + TIMEOUT
    while "ready" not in wait_for(capture) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert "ready" in capture.read_text()
    pids = {t: record(storage, t)["child_pid"] for t in (orphan, hup, stepped)}
    a.proc.send_signal(signal.SIGKILL)
    a.proc.wait()
    shift_start(storage, orphan, -25 * 3600 * 1000)
    shift_start(storage, stepped, -120_000)
    assert all(alive(pid) for pid in pids.values())

    b = Bridge()
    try:
        configure(b, project, storage, experimental_bash_background=True)
        for task, reason in ((orphan, "orphaned (>24h)"), (hup, "pty_lost_on_bridge_restart")):
            assert (record(storage, task)["status"], record(storage, task)["status_reason"]) == ("killed", reason)
            assert not alive(pids[task]), task
            assert kill(b, task)["status"] == "killed"
        running = status(b, stepped)
        assert running["status"] == "running" and alive(pids[stepped]), running
        killed = kill(b, stepped)
        assert killed["status"] == "killed" and not alive(pids[stepped]), killed
    finally:
        b.kill()
        for pid in pids.values():
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def test_configure_and_lookups_leave_this_bridges_tasks_alone(project, storage):
    b = Bridge()
    try:
        configure(b, project, storage, experimental_bash_background=True)
        # Both wait for a file the test creates once it has looked.
        wait = f"while [ ! -e {project / 'go'} ]; do sleep 0.05; done; echo "
        pipe = bash(b, wait + "pipe-done")["task_id"]
        pty = bash(b, wait + "pty-done", pty=True)["task_id"]
        configure(b, project, storage, experimental_bash_background=True)
        configure(b, project, storage, experimental_bash_background=True)
        missing = status(b, "bash-00000000")
        assert missing == {"id": "s", "success": False, "code": "task_not_found",
                           "message": "background task not found: bash-00000000"}
        assert kill(b, "bash-00000000")["code"] == "task_not_found"
        for task in (pipe, pty):
            assert record(storage, task)["status"] == "running"
            assert status(b, task)["status"] == "running"
        (project / "go").write_text("")
        frames = {task: completed_frame(b, task) for task in (pipe, pty)}
        assert frames[pipe]["status"] == "completed" and frames[pipe]["output_preview"] == "pipe-done\n"
        assert frames[pty]["status"] == "completed" and frames[pty]["exit_code"] == 0
        for task in (pipe, pty):
            assert record(storage, task)["status_reason"] is None
            assert status(b, task)["status"] == "completed"
        assert b.no_line_within(1.0) or not [f for f in b.frames if f.get("type") == "bash_completed"
                                             and f["task_id"] not in frames]
    finally:
        b.kill()


def test_old_bundles_go_and_unreadable_records_are_set_aside(project, storage):
    d = session_dir(storage)
    d.mkdir(parents=True)
    base = {"schema_version": 4, "session_id": "__default__", "command": "true", "mode": "pipes",
            "workdir": str(project), "project_root": str(project), "status": "completed",
            "started_at": 1000, "exit_code": 0, "completion_delivered": True, "notify_on_completion": True}
    # The exact ages are the unit tests'; a bridge's start takes a while.
    for task, age in (("bash-000000a1", "86000 seconds ago"), ("bash-000000a2", "86401 seconds ago")):
        (d / f"{task}.json").write_text(json.dumps({**base, "task_id": task}))
        (d / f"{task}.stdout").write_text("x")
        subprocess.run(["touch", "-d", age, str(d / f"{task}.json")], check=True)
    (d / "bash-000000b1.json").write_text("{broken")
    (d / "bash-000000b1.stdout").write_text("o")
    victim = storage / "victim.json"
    victim.write_text("keep")
    (d / "bash-000000c1.json").write_text(json.dumps({**base, "task_id": "../../../victim", "status": "running"}))
    quarantine = storage / "opencode" / "bash-tasks-quarantine"
    (quarantine / "olddir").mkdir(parents=True)
    (quarantine / "olddir" / "x.json.corrupt-1").write_text("x")
    subprocess.run(["touch", "-d", "31 days ago", str(quarantine / "olddir" / "x.json.corrupt-1")], check=True)

    b = Bridge()
    try:
        configure(b, project, storage)
        assert (d / "bash-000000a1.json").exists()
        assert not (d / "bash-000000a2.json").exists() and not (d / "bash-000000a2.stdout").exists()
        names = sorted(p.name for p in (quarantine / path_hash("__default__")).iterdir())
        assert [n.split(".")[0] for n in names] == ["bash-000000b1", "bash-000000b1", "bash-000000c1"]
        assert [n.rsplit(".", 1)[1] for n in names] == ["json", "stdout", "json"]
        assert not (quarantine / "olddir").exists()
        assert victim.read_text() == "keep"
        b.wait_for_stderr("quarantining invalid background task metadata")
    finally:
        b.kill()


@pytest.mark.parametrize("task_id", ["../x", "a/b", "..", "../../victim"])
def test_ids_that_are_no_plain_file_names_are_not_found(project, storage, task_id):
    b = Bridge()
    try:
        configure(b, project, storage)
        legacy = storage / "bash-tasks" / "d1"
        legacy.mkdir(parents=True)
        (storage / "victim.json").write_text("keep")
        (storage / "bash-tasks" / "x.json").write_text("{}")
        before = tree(storage)
        for ask in (status, kill):
            resp = ask(b, task_id)
            assert resp == {"id": resp["id"], "success": False, "code": "task_not_found",
                            "message": f"background task not found: {task_id}"}
        assert tree(storage) == before
    finally:
        b.kill()
