"""How background tasks end through the real bridge: the watchdog records an outcome and mirrors
it into the bash_tasks table, reminds of long tasks, and an exit leaves running commands alone
but finishes a kill under way."""

import json
import os
import signal
import subprocess
import time

import pytest

from test_bash_background import TIMEOUT, bash, session_dir, started, wait_for


def record(storage, task):
    return json.loads((session_dir(storage) / f"{task}.json").read_text())


def wait_for_status(storage, task, statuses, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            r = record(storage, task)
            if r["status"] in statuses:
                return r
        except (OSError, ValueError):
            pass
        time.sleep(0.02)
    raise AssertionError(f"{task} never reached {statuses}: {record(storage, task)}")


def group_alive(pgid):
    """Whether any process of the group still runs (zombies run nothing)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] not in ("Z", "X"):
            return True
    return False


def rows(storage):
    out = subprocess.run(["sqlite3", "-json", str(storage / "qor.db"),
                          "SELECT harness, session_id, task_id, status, exit_code, pid, metadata FROM bash_tasks"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out) if out.strip() else []


def test_outcomes_reach_the_record_and_the_table_and_long_tasks_are_reminded(project, storage):
    b = started(project, storage, bash_long_running_reminder_interval_ms=1500)
    try:
        done = bash(b, "exit 2")["task_id"]
        long = bash(b, "sleep 30", session="ses_long")["task_id"]
        r = wait_for_status(storage, done, ["failed"])
        assert r["exit_code"] == 2 and r["child_pid"] is None
        frame = b.read_frame(timeout=TIMEOUT)
        while frame["type"] != "bash_long_running":
            frame = b.read_frame(timeout=TIMEOUT)
        assert list(frame) == ["type", "task_id", "session_id", "command", "elapsed_ms"]
        assert frame["type"] == "bash_long_running" and frame["task_id"] == long
        assert frame["session_id"] == "ses_long" and frame["command"] == "sleep 30"
        assert frame["elapsed_ms"] >= 1500
        by_id = {row["task_id"]: row for row in rows(storage)}
        assert by_id[done]["status"] == "failed" and by_id[done]["exit_code"] == 2 and by_id[done]["pid"] is None
        assert by_id[done]["harness"] == "opencode" and by_id[done]["session_id"] == "__default__"
        assert json.loads(by_id[done]["metadata"]) == record(storage, done)
        assert by_id[long]["status"] == "running" and by_id[long]["session_id"] == "ses_long"
    finally:
        b.kill()


def test_closing_stdin_leaves_running_commands_to_finish(project, storage):
    b = started(project, storage)
    resp = bash(b, "sleep 1; echo finished")
    b.close_stdin()
    assert b.wait() == 0
    d = session_dir(storage)
    assert wait_for(d / f"{resp['task_id']}.exit") == "0"
    assert (d / f"{resp['task_id']}.stdout").read_text() == "finished\n"
    # Nobody recorded the end: the next bridge does.
    assert record(storage, resp["task_id"])["status"] == "running"


@pytest.mark.parametrize("stop,code", [("stdin", 0), ("sigterm", 128 + signal.SIGTERM)])
def test_a_bridge_stopped_mid_kill_finishes_the_kill_first(project, storage, stop, code):
    b = started(project, storage)
    try:
        task = bash(b, "trap '' TERM; sleep 300 & echo ready; wait", timeout=1000)["task_id"]
        deadline = time.monotonic() + TIMEOUT
        while (session_dir(storage) / f"{task}.stdout").read_text() != "ready\n" and time.monotonic() < deadline:
            time.sleep(0.02)
        pgid = record(storage, task)["pgid"]
        # The kill has begun; the group ignores SIGTERM, so it lasts until the grace period ends.
        wait_for_status(storage, task, ["killing"])
        if stop == "stdin":
            b.close_stdin()
        else:
            b.proc.send_signal(signal.SIGTERM)
        assert b.wait(timeout=TIMEOUT) == code
        r = record(storage, task)
        assert r["status"] == "timed_out" and r["exit_code"] == 124
        assert (session_dir(storage) / f"{task}.exit").read_text() == "killed"
        assert not group_alive(pgid)
    finally:
        b.kill()
