"""Output watches through the real bridge: ids, the per-task limit, refusals, a prompt's output
seen only after the watch, and a finished task reported at once in place of its completion."""

import json
import sys
import time

import pytest

from test_bash_background import TIMEOUT, bash, configure, session_dir
from test_bash_completions import completed_frame, ping
from conftest import Bridge

# Prints a line, waits for one, and prints what it got.
PROMPT = r"""
import sys
print("first marker", flush=True)
line = sys.stdin.readline()
print("second marker after " + line.strip(), flush=True)
sys.stdin.readline()
"""


def notify(bridge, task, session=None, **params):
    req = {"id": "n", "command": "bash_notify", "params": {"task_id": task, **params}}
    if session:
        req["session_id"] = session
    return bridge.request(req, timeout=TIMEOUT)


def unnotify(bridge, task, watch):
    return bridge.request({"id": "u", "command": "bash_unnotify", "params": {"task_id": task, "watch_id": watch}},
                          timeout=TIMEOUT)


def matches(bridge, task):
    return [f for f in bridge.frames if f.get("type") == "bash_pattern_match" and f["task_id"] == task]


@pytest.fixture
def bridge_bg(project, storage):
    b = Bridge()
    configure(b, project, storage, experimental_bash_background=True)
    yield b
    b.close_stdin()
    b.wait()


def test_ids_the_limit_and_refusals(bridge_bg):
    a = bash(bridge_bg, "sleep 60", background=True)["task_id"]
    b = bash(bridge_bg, "sleep 60", background=True, session="other")["task_id"]
    assert notify(bridge_bg, a, pattern="x")["watch_id"] == "watch-00000001"
    # Another session's task is watched all the same.
    assert notify(bridge_bg, b, pattern="x")["watch_id"] == "watch-00000002"
    ids = [notify(bridge_bg, a, regex="y+")["watch_id"] for _ in range(7)]
    assert ids[-1] == "watch-00000009"
    resp = notify(bridge_bg, a, pattern="x")
    assert (resp["code"], resp["message"]) == ("too_many_watches", f"Too many active watches on task {a} (max 8)")
    assert unnotify(bridge_bg, a, ids[0]) == {"id": "u", "success": True, "unregistered": True}
    # A refused watch took no number.
    assert notify(bridge_bg, a, pattern="x")["watch_id"] == "watch-0000000a"

    refusals = [
        (dict(pattern="x", regex="("), "bash_notify: invalid regex: "),
        (dict(), "bash_notify: missing pattern or regex"),
        (dict(pattern=5), "bash_notify: invalid params: invalid type: integer `5`, expected a string"),
    ]
    for params, message in refusals:
        resp = notify(bridge_bg, a, **params)
        assert resp["code"] == "invalid_request" and resp["message"].startswith(message), resp
    resp = notify(bridge_bg, "bash-00000000", pattern="x")
    assert (resp["code"], resp["message"]) == ("invalid_request", "task_not_found")
    for task, watch in [(a, "watch-ffffffff"), ("bash-00000000", "watch-00000001")]:
        assert unnotify(bridge_bg, task, watch)["unregistered"] is True


def test_a_task_only_on_disk_is_not_found(project, storage):
    # Of a session the next bridge's configure does not replay: its record stays only on disk.
    first = Bridge()
    configure(first, project, storage, experimental_bash_background=True)
    task = bash(first, "true", background=True, session="elsewhere")["task_id"]
    first.close_stdin()
    first.wait()
    second = Bridge()
    try:
        configure(second, project, storage, experimental_bash_background=True)
        resp = second.request({"id": "n", "command": "bash_notify", "session_id": "elsewhere", "params": [task, "x"]},
                              timeout=TIMEOUT)
        assert (resp["code"], resp["message"]) == ("invalid_request", "task_not_found"), resp
    finally:
        second.close_stdin()
        second.wait()


def test_a_prompt_is_matched_only_after_the_watch(bridge_bg, storage, tmp_path):
    script = tmp_path / "prompt.py"
    script.write_text(PROMPT)
    task = bash(bridge_bg, f"{sys.executable} {script}", pty=True)["task_id"]
    screen = session_dir(storage) / f"{task}.pty"
    deadline = time.monotonic() + TIMEOUT
    while b"first marker" not in (screen.read_bytes() if screen.exists() else b""):
        assert time.monotonic() < deadline
        time.sleep(0.02)
    watch = notify(bridge_bg, task, pattern="marker")["watch_id"]
    write = bridge_bg.request({"id": "w", "command": "bash_write", "params": {"task_id": task, "input": "go\r"}},
                              timeout=TIMEOUT)
    assert write["bytes_written"] == 3
    frame = bridge_bg.read_frame(timeout=TIMEOUT)
    while frame["type"] != "bash_pattern_match":
        frame = bridge_bg.read_frame(timeout=TIMEOUT)
    assert frame["type"] == "bash_pattern_match" and frame["reason"] == "pattern_match", frame
    assert frame["watch_id"] == watch and frame["match_text"] == "marker" and frame["once"] is True
    assert "second marker after go" in frame["context"] and "first" not in frame["context"], frame


@pytest.mark.parametrize("pattern, reason", [("needle", "pattern_match"), ("absent", "task_exit")])
def test_a_finished_task_is_reported_at_once(bridge_bg, storage, pattern, reason):
    task = bash(bridge_bg, "echo hay; echo needle; echo hay", background=True)["task_id"]
    completed_frame(bridge_bg, task)
    assert [c["task_id"] for c in ping(bridge_bg)["bg_completions"]] == [task]
    resp = notify(bridge_bg, task, pattern=pattern)
    assert resp["success"], resp
    # The frames came before the answer and stand for the completion.
    frames = matches(bridge_bg, task)
    assert [f["reason"] for f in frames] == [reason], frames
    if reason == "task_exit":
        assert frames[0]["match_text"] == "exited (exit 0)" and frames[0]["context"].endswith("needle\nhay")
    else:
        assert frames[0]["match_offset"] == 4
    assert "bg_completions" not in ping(bridge_bg)
    record = json.loads((session_dir(storage) / f"{task}.json").read_text())
    assert record["completion_delivered"] is True
    assert unnotify(bridge_bg, task, resp["watch_id"])["unregistered"] is True
