"""What the agent learns of a finished task through the real bridge: one bash_completed frame, the
completion repeated in "bg_completions" of its session's responses, and the preview cut from the
capture files (exact byte patterns from printf, head and python3; JSON from a gh stand-in)."""

import json
import os
import subprocess
import time
from pathlib import Path

import pytest

from test_bash_background import TIMEOUT, bash, session_dir, started

FRAME_KEYS = ["type", "task_id", "session_id", "status", "exit_code", "command", "output_preview",
              "output_truncated", "original_tokens", "compressed_tokens", "tokens_skipped"]


def completed_frame(bridge, task, timeout=TIMEOUT):
    """The task's bash_completed frame; those of other tasks read meanwhile are kept for later."""
    seen = bridge.__dict__.setdefault("completed", {})
    deadline = time.monotonic() + timeout
    while task not in seen and time.monotonic() < deadline:
        frame = bridge.read_frame(timeout=max(deadline - time.monotonic(), 0.1))
        if frame.get("type") == "bash_completed":
            assert frame["task_id"] not in seen, f"second frame for {frame['task_id']}"
            seen[frame["task_id"]] = frame
    return seen[task]


def ping(bridge, session=None):
    req = {"id": "p", "command": "ping"}
    if session:
        req["session_id"] = session
    return bridge.request(req, timeout=TIMEOUT)


def delivered_flag(storage, task):
    out = subprocess.run(["sqlite3", str(storage / "qor.db"),
                          f"SELECT completion_delivered FROM bash_tasks WHERE task_id = '{task}'"],
                         check=True, capture_output=True, text=True).stdout
    return int(out.strip())


def test_a_completion_is_framed_once_and_repeated_for_its_session_only(project, storage):
    b = started(project, storage)
    try:
        task = bash(b, "printf 'out\\r\\n'; printf 'err\\n' >&2; exit 3", session="A", compressed=False)["task_id"]
        quiet = bash(b, "true", session="A", notify_on_completion=False)["task_id"]
        frame = completed_frame(b, task)
        assert list(frame) == FRAME_KEYS
        assert frame["session_id"] == "A" and frame["status"] == "failed" and frame["exit_code"] == 3
        assert frame["output_preview"] == "out\r\nerr\n" and frame["output_truncated"] is False
        assert frame["tokens_skipped"] is False and frame["original_tokens"] >= frame["compressed_tokens"] > 0

        entry = {"command": "printf 'out\\r\\n'; printf 'err\\n' >&2; exit 3", "exit_code": 3,
                 "output_preview": "out\r\nerr\n", "status": "failed", "task_id": task,
                 "original_tokens": frame["original_tokens"], "compressed_tokens": frame["compressed_tokens"]}
        first, second = ping(b, "A"), ping(b, "A")
        assert first["bg_completions"] == second["bg_completions"] == [entry]
        assert list(first["bg_completions"][0]) == sorted(entry)
        assert "status_bar" not in first
        assert "bg_completions" not in ping(b, "B")
        assert "bg_completions" not in ping(b)
        # The queued completion is not delivered yet; the one nobody awaited is.
        assert delivered_flag(storage, task) == 0
        record = session_dir(storage, "A") / f"{quiet}.json"
        deadline = time.monotonic() + TIMEOUT
        while json.loads(record.read_text())["status"] != "completed" and time.monotonic() < deadline:
            time.sleep(0.05)
        assert delivered_flag(storage, quiet) == 1
        assert [c["task_id"] for c in ping(b, "A")["bg_completions"]] == [task]
        assert not [f for f in b.frames if f.get("task_id") == quiet] and quiet not in b.completed
        # configure carries no decorations.
        resp = b.request({"id": "c", "command": "configure", "harness": "opencode", "project_root": str(project),
                          "storage_dir": str(storage), "session_id": "A"}, timeout=TIMEOUT)
        assert "bg_completions" not in resp
    finally:
        b.kill()


def note(storage, task, stderr=False, session="__default__"):
    d = session_dir(storage, session)
    files = f'read "{d / (task + ".stdout")}"'
    if stderr:
        files += f' and read "{d / (task + ".stderr")}"'
    return f"[truncated output; full output: {files}]"


@pytest.mark.parametrize("command,preview,truncated", [
    # Exactly the limit of the captured output (stdout ends its line): whole in the capture, the preview cut at 4,096.
    ("head -c 50999 /dev/zero | tr '\\0' a; echo; head -c 200 /dev/zero | tr '\\0' b >&2", "cut", True),
    ("head -c 51201 /dev/zero | tr '\\0' a", "note", True),
    ("head -c 51201 /dev/zero | tr '\\0' a; printf 'tail' >&2", "note+stderr", True),
    # A character across the preview's head end is never split; invalid UTF-8 becomes U+FFFD.
    ("python3 -c \"import sys; sys.stdout.buffer.write(b'a' * 2047 + '\\u20ac'.encode() * 800)\"", "cut", True),
    ("printf 'ok \\377\\376 end\\n'", "ok \ufffd\ufffd end\n", False),
])
def test_previews_from_real_output(project, storage, command, preview, truncated):
    b = started(project, storage)
    try:
        task = bash(b, command, compressed=False)["task_id"]
        frame = completed_frame(b, task)
        got = frame["output_preview"]
        assert frame["output_truncated"] is truncated
        assert len(got.encode()) <= 4096
        if preview == "cut":
            assert "...<truncated " in got and "\ufffd" not in got
        elif preview.startswith("note"):
            n = note(storage, task, stderr=preview.endswith("stderr"))
            head, _, tail = got.partition("\n" + n + "\n")
            assert head == "a" * 2048 and tail
            if preview.endswith("stderr"):
                assert tail.endswith("tail")
        else:
            assert got == preview
    finally:
        b.kill()


GH = """#!/usr/bin/env python3
import sys
mode = sys.argv[1]
if mode == "api":
    sys.stdout.write("[" + " " * 59998 + "]")
elif mode == "pr":
    sys.stdout.write('{"a":1}\\n')
else:
    sys.stdout.write("could not resolve to a Repository\\n")
    sys.exit(1)
"""


@pytest.fixture
def gh_path(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    gh = bin_dir / "gh"
    gh.write_text(GH)
    gh.chmod(0o755)
    return {"PATH": f"{bin_dir}:{os.environ['PATH']}"}


def test_github_json_is_kept_whole_or_pointed_to(project, storage, gh_path):
    b = started(project, storage, env=gh_path)
    try:
        big = bash(b, "gh api repos/x --jq .")["task_id"]
        small = bash(b, "gh pr list --json number")["task_id"]
        failed = bash(b, "gh issue view 1 --json title", compressed=False)["task_id"]
        d = session_dir(storage)
        frame = completed_frame(b, big)
        assert frame["output_preview"] == f'[JSON output 59 KB; full output: read "{d / (big + ".stdout")}"]'
        assert frame["output_truncated"] is True
        frame = completed_frame(b, small)
        assert frame["output_preview"] == '{"a":1}\n' and frame["output_truncated"] is False
        frame = completed_frame(b, failed)
        assert frame["output_preview"] == "could not resolve to a Repository\n" and frame["exit_code"] == 1
    finally:
        b.kill()


def test_compressed_and_timed_out_tasks(project, storage):
    b = started(project, storage, experimental_bash_compress=True)
    try:
        # Compression on (the default for a task): CRLF line ends become LF, trailing blanks go.
        task = bash(b, "printf 'one\\r\\ntwo  \\r\\n\\n'")["task_id"]
        frame = completed_frame(b, task)
        assert frame["output_preview"] == "one\ntwo\n" and frame["output_truncated"] is False
        # A time-out kill reports the task once, as timed out with 124.
        long = bash(b, "sleep 300", timeout=500)["task_id"]
        frame = completed_frame(b, long)
        assert frame["status"] == "timed_out" and frame["exit_code"] == 124
        entries = {c["task_id"]: c for c in ping(b)["bg_completions"]}
        # An empty capture counts as nothing rather than as skipped, and the preview says how the
        # silent run ended instead of showing nothing.
        entry = entries[long]
        assert entry["output_preview"] == "no output; timed out after 0.5 s"
        assert {k: entry[k] for k in ("command", "exit_code", "status", "task_id", "original_tokens")} == {
            "command": "sleep 300", "exit_code": 124, "status": "timed_out", "task_id": long, "original_tokens": 0}
    finally:
        b.kill()



def test_stderr_starts_a_line_of_its_own_and_a_json_report_is_read_from_stdout(project, storage):
    report = (Path(__file__).resolve().parents[1] / "fixtures" / "compress" / "biome" / "json.txt").read_text()
    (project / "report.json").write_text(report)
    # A stand-in that writes biome's saved report to standard output and its notes to standard error.
    stand_in = project / "bin" / "biome"
    stand_in.parent.mkdir()
    stand_in.write_text("#!/bin/sh\ncat report.json\n"
                        "echo 'The --json option is unstable/experimental and its output might change.' >&2\n"
                        "exit 1\n")
    stand_in.chmod(0o755)
    b = started(project, storage, experimental_bash_compress=True)
    try:
        for compressed in (False, True):
            task = bash(b, "printf 'aaa'; printf 'FATAL: the one error line\\n' >&2; exit 1",
                        compressed=compressed)["task_id"]
            frame = completed_frame(b, task)
            assert frame["output_preview"].startswith("aaa\nFATAL: the one error line"), frame

        frame = completed_frame(b, bash(b, "bin/biome lint --reporter=json")["task_id"])
        lines = frame["output_preview"].splitlines()
        assert lines[:3] == ["biome: 4 diagnostics", "lint/correctness/noUnusedVariables (1)",
                             "  src/a.js:4:5 warning This variable unused is unused."], lines
        # Standard error's words are not shown: the note points to them.
        assert frame["output_truncated"] is True and ".stderr" in lines[-1], lines[-1]
    finally:
        b.kill()


def pattern_frame(bridge, task):
    """The task's bash_pattern_match frame that tells its end."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        f = bridge.read_frame(timeout=TIMEOUT)
        if f.get("type") == "bash_pattern_match" and f["task_id"] == task and f["reason"] == "task_exit":
            return f
    raise AssertionError(f"no task_exit frame for {task}")


@pytest.mark.parametrize("command,compressed,watched,paths", [
    # Whole in the capture, cut only for the preview: the preview's marker names no file.
    ("seq 1 3000", False, False, "stdout"),
    ("seq 1 3000", True, False, "stdout"),
    # Over the capture's limit, with something on stderr: both files.
    ("head -c 51201 /dev/zero | tr '\\0' a; echo oops >&2", False, False, "stdout+stderr"),
    ("head -c 51201 /dev/zero | tr '\\0' a; echo oops >&2", False, True, "stdout+stderr"),
    ("seq 1 3000", True, True, "stdout"),
    # Short and whole: neither mark nor paths.
    ("echo short", False, False, None),
    ("echo short", False, True, None),
])
def test_a_cut_preview_carries_its_mark_and_the_full_capture_wherever_it_goes(project, storage, command, compressed,
                                                                               watched, paths):
    b = started(project, storage, experimental_bash_compress=True, experimental_bash_background=True)
    try:
        task = bash(b, command + "; sleep 0.5" if watched else command, compressed=compressed)["task_id"]
        if watched:
            resp = b.request({"id": "n", "command": "bash_notify",
                              "params": {"task_id": task, "pattern": "NEVER SEEN"}}, timeout=TIMEOUT)
            assert resp["success"], resp
        d = session_dir(storage)
        want = {}
        if paths:
            want["output_path"] = str(d / (task + ".stdout"))
            if paths.endswith("stderr"):
                want["stderr_path"] = str(d / (task + ".stderr"))

        def carried(obj):
            return {k: obj[k] for k in ("output_path", "stderr_path") if k in obj}

        if watched:
            frame = pattern_frame(b, task)
            assert frame.get("output_truncated", False) is bool(paths), frame
            assert carried(frame) == want, frame
            return
        frame = completed_frame(b, task)
        assert frame["output_truncated"] is bool(paths), frame
        assert carried(frame) == want, frame
        entry = next(c for c in ping(b)["bg_completions"] if c["task_id"] == task)
        assert entry.get("output_truncated", False) is bool(paths), entry
        assert carried(entry) == want, entry
        drained = b.request({"id": "d", "command": "bash_drain_completions"}, timeout=TIMEOUT)["bg_completions"]
        assert carried(next(c for c in drained if c["task_id"] == task)) == want
    finally:
        b.kill()
