"""Completion delivery through the real bridge: draining a session's queue, acknowledging it (the
record file and the bash_tasks row keep the mark), and promoting a task to report after all."""

import json
import os
import time

import pytest

from test_bash_background import TIMEOUT, bash, configure, session_dir
from test_bash_completions import completed_frame, delivered_flag, ping
from conftest import Bridge


def drain(bridge, session=None):
    req = {"id": "d", "command": "bash_drain_completions"}
    if session:
        req["session_id"] = session
    return bridge.request(req, timeout=TIMEOUT)


def ack(bridge, params, session=None):
    req = {"id": "a", "command": "bash_ack_completions", "params": params}
    if session:
        req["session_id"] = session
    return bridge.request(req, timeout=TIMEOUT)


def promote(bridge, task, session=None):
    req = {"id": "p", "command": "bash_promote", "params": {"task_id": task}}
    if session:
        req["session_id"] = session
    return bridge.request(req, timeout=TIMEOUT)


def raw_request(bridge, line):
    """The answer to a request line sent as it is (a repeated key cannot travel through a dict)."""
    bridge.send_raw(line + b"\n")
    while "id" not in (msg := bridge.read(timeout=TIMEOUT)):
        bridge.frames.append(msg)
    return msg


def record(storage, task, session="__default__"):
    return json.loads((session_dir(storage, session) / f"{task}.json").read_text())


def ended(storage, task, session="__default__"):
    deadline = time.monotonic() + TIMEOUT
    while record(storage, task, session)["status"] in ("starting", "running", "killing"):
        assert time.monotonic() < deadline, task
        time.sleep(0.05)


@pytest.fixture
def bridge_bg(project, storage):
    b = Bridge()
    configure(b, project, storage, experimental_bash_background=True)
    yield b
    b.close_stdin()
    b.wait()


def ids(completions):
    return [c["task_id"] for c in completions]


def test_drain_shows_the_session_queue_without_taking_it(bridge_bg):
    assert drain(bridge_bg) == {"id": "d", "success": True, "bg_completions": []}
    a = bash(bridge_bg, "exit 2", background=True, compressed=False)["task_id"]
    other = bash(bridge_bg, "true", background=True, session="B")["task_id"]
    completed_frame(bridge_bg, a)
    completed_frame(bridge_bg, other)
    first, second = drain(bridge_bg), drain(bridge_bg)
    assert first == second and ids(first["bg_completions"]) == [a], first
    # Nothing printed: no preview keys; the counts of the empty output are there.
    assert first["bg_completions"][0] == {"task_id": a, "status": "failed", "exit_code": 2, "command": "exit 2",
                                          "original_tokens": 0, "compressed_tokens": 0}
    assert ids(drain(bridge_bg, "B")["bg_completions"]) == [other]


def test_ack_ends_the_repetition_for_good(bridge_bg, storage):
    done = bash(bridge_bg, "true", background=True)["task_id"]
    other = bash(bridge_bg, "true", background=True, session="B")["task_id"]
    completed_frame(bridge_bg, done)
    completed_frame(bridge_bg, other)
    assert ack(bridge_bg, {}) == {"id": "a", "success": True, "acked_task_ids": []}
    assert ids(ping(bridge_bg)["bg_completions"]) == [done]
    # Another session's id is neither answered nor taken out of its queue.
    assert ack(bridge_bg, {"task_ids": [other]})["acked_task_ids"] == []
    assert ids(drain(bridge_bg, "B")["bg_completions"]) == [other]
    assert ack(bridge_bg, {"task_ids": [done, "bash-00000000", done]})["acked_task_ids"] == [done, done]
    assert "bg_completions" not in ping(bridge_bg)
    assert record(storage, done)["completion_delivered"] is True
    assert delivered_flag(storage, done) == 1
    # The positional form.
    assert ack(bridge_bg, [[done]])["acked_task_ids"] == [done]


def test_an_acknowledged_running_task_ends_unreported(bridge_bg, storage):
    task = bash(bridge_bg, "sleep 0.5", background=True)["task_id"]
    assert ack(bridge_bg, {"task_ids": [task]})["acked_task_ids"] == [task]
    ended(storage, task)
    # A later task's frame comes after where the first one's would have.
    later = bash(bridge_bg, "true", background=True)["task_id"]
    completed_frame(bridge_bg, later)
    assert task not in bridge_bg.__dict__.get("completed", {})
    assert ids(drain(bridge_bg)["bg_completions"]) == [later]
    assert record(storage, task)["completion_delivered"] is True


def test_undelivered_completions_are_back_after_a_restart(project, storage):
    a = Bridge()
    configure(a, project, storage, experimental_bash_background=True)
    acked = bash(a, "true", background=True)["task_id"]
    kept = bash(a, "echo kept; exit 3", background=True)["task_id"]
    completed_frame(a, acked)
    completed_frame(a, kept)
    assert ack(a, {"task_ids": [acked]})["acked_task_ids"] == [acked]
    a.close_stdin()
    a.wait()

    b = Bridge()
    try:
        configure(b, project, storage, experimental_bash_background=True)
        first = drain(b)["bg_completions"]
        assert ids(first) == [kept], first
        assert (first[0]["status"], first[0]["exit_code"], first[0]["output_preview"]) == ("failed", 3, "kept\n")
        assert drain(b)["bg_completions"] == first
        # Taken back, not ended again: no frame, on the way here nor with a later answer.
        ping(b)
        assert not [f for f in b.frames if f.get("type") == "bash_completed"], b.frames
        assert ack(b, {"task_ids": [kept]})["acked_task_ids"] == [kept]
        assert record(storage, kept)["completion_delivered"] is True
        assert drain(b)["bg_completions"] == []
    finally:
        b.close_stdin()
        b.wait()


@pytest.mark.parametrize("params, message", [
    ({"task_ids": "x"}, "bash_ack_completions: invalid params: invalid type: string \"x\", expected a sequence"),
    ({"task_ids": [1]}, "bash_ack_completions: invalid params: invalid type: integer `1`, expected a string"),
])
def test_ack_refuses_unreadable_params(bridge_bg, params, message):
    resp = ack(bridge_bg, params)
    assert (resp["code"], resp["message"]) == ("invalid_request", message), resp


@pytest.mark.parametrize("line, message", [
    (b'{"id":"r","command":"bash_ack_completions","task_ids":[],"task_ids":["x"]}',
     "bash_ack_completions: invalid params: duplicate field `task_ids`"),
    (b'{"id":"r","command":"bash_ack_completions","params":{"task_ids":[],"task_ids":[]}}',
     "bash_ack_completions: invalid params: duplicate field `task_ids`"),
    (b'{"id":"r","command":"bash_promote","params":{"task_id":"bash-1","task_id":"bash-2"}}',
     "bash_promote: invalid params: duplicate field `task_id`"),
    (b'{"id":"r","command":"bash_status","task_id":"bash-1","task_id":"bash-1"}',
     "bash_status: invalid params: duplicate field `task_id`"),
])
def test_a_key_given_twice_is_refused(bridge_bg, line, message):
    resp = raw_request(bridge_bg, line)
    assert (resp["id"], resp["code"], resp["message"]) == ("r", "invalid_request", message), resp


def test_a_repeat_of_a_key_the_command_does_not_read_is_ignored(bridge_bg):
    line = b'{"id":"r","command":"bash_ack_completions","other":1,"other":2}'
    assert raw_request(bridge_bg, line) == {"id": "r", "success": True, "acked_task_ids": []}


def test_promote_a_running_task(bridge_bg, storage):
    task = bash(bridge_bg, "sleep 0.5", background=True, notify_on_completion=False)["task_id"]
    assert promote(bridge_bg, task) == {"id": "p", "success": True, "task_id": task, "promoted": True}
    rec = record(storage, task)
    assert (rec["completion_delivered"], rec["notify_on_completion"], rec["schema_version"]) == (False, True, 4)
    frame = completed_frame(bridge_bg, task)
    assert frame["status"] == "completed"
    assert ids(drain(bridge_bg)["bg_completions"]) == [task]


def test_promote_a_finished_acknowledged_task(bridge_bg, storage):
    task = bash(bridge_bg, "echo hi", background=True)["task_id"]
    completed_frame(bridge_bg, task)
    assert ack(bridge_bg, {"task_ids": [task]})["acked_task_ids"] == [task]
    quiet = bash(bridge_bg, "true", background=True, notify_on_completion=False)["task_id"]
    ended(storage, quiet)
    bridge_bg.frames.clear()
    for _ in range(2):
        assert promote(bridge_bg, task)["promoted"] is True
    # Queued once more, once, and framed once.
    assert ids(drain(bridge_bg)["bg_completions"]) == [task]
    assert [f["task_id"] for f in bridge_bg.frames if f["type"] == "bash_completed"] == [task]
    assert record(storage, task)["completion_delivered"] is False and delivered_flag(storage, task) == 0
    # A finished task keeps its notify flag.
    assert promote(bridge_bg, quiet)["promoted"] is True
    assert record(storage, quiet)["notify_on_completion"] is False
    assert ids(drain(bridge_bg)["bg_completions"]) == [task, quiet]


def test_promote_refusals(bridge_bg, storage):
    other = bash(bridge_bg, "sleep 60", background=True, session="B")["task_id"]
    resp = promote(bridge_bg, other)
    assert (resp["code"], resp["message"]) == ("task_not_found", f"background task not found: {other}")
    task = bash(bridge_bg, "sleep 60", background=True, notify_on_completion=False)["task_id"]
    os.remove(session_dir(storage) / f"{task}.json")
    resp = promote(bridge_bg, task)
    assert resp["code"] == "execution_failed", resp
    assert resp["message"].startswith("failed to promote background task: "), resp
    # Neither the row nor memory took the change: it still ends unreported.
    assert delivered_flag(storage, task) == 1
    resp = bridge_bg.request({"id": "p", "command": "bash_promote"}, timeout=TIMEOUT)
    assert resp["message"] == "bash_promote: invalid params: missing field `task_id`", resp
