"""Pseudo-terminal tasks through the real bridge: the terminal the command sees, the cursor-query
answer, and the exit markers of a normal end, a signal and a time-out kill."""

import json
import sys
import time

import pytest

from test_bash_background import bash, configure, session_dir, wait_for
from conftest import Bridge

TIMEOUT = 30

# Prints the query in raw mode and echoes back, as text, what came in answer (or "none").
QUERY_SCRIPT = r"""
import os, select, sys, termios, tty
fd = sys.stdin.fileno()
tty.setraw(fd)
os.write(1, b"before" + b"\x1b[6n" * {queries} + b"after\r\n")
got = b""
while select.select([fd], [], [], {wait})[0]:
    got += os.read(fd, 64)
os.write(1, b"ANSWER " + (got.hex().encode() if got else b"none") + b"\r\n")
"""

# The query's halves half a second apart, so that they arrive in two reads.
SPLIT_SCRIPT = r"""
import os, select, sys, time, tty
fd = sys.stdin.fileno()
tty.setraw(fd)
os.write(1, b"\x1b[")
time.sleep(0.5)
os.write(1, b"6n")
got = b""
while select.select([fd], [], [], 1.0)[0]:
    got += os.read(fd, 64)
os.write(1, b"ANSWER " + (got.hex().encode() if got else b"none") + b"\r\n")
"""


@pytest.fixture
def pty_bridge(project, storage):
    b = Bridge()
    configure(b, project, storage, experimental_bash_background=True)
    yield b
    b.close_stdin()
    b.wait()


def run_pty(bridge, storage, command, **params):
    resp = bash(bridge, command, pty=True, **params)
    assert resp["success"] and resp["mode"] == "pty", resp
    d = session_dir(storage)
    task = resp["task_id"]
    marker = wait_for(d / f"{task}.exit")
    return marker, (d / f"{task}.pty").read_bytes(), d / f"{task}.json"


def test_the_command_sees_a_terminal_of_the_requested_size(pty_bridge, storage):
    marker, out, _ = run_pty(pty_bridge, storage, "stty size; tty; test -t 0 && echo in-tty; echo ${TERM-unset}",
                             pty_rows=33, pty_cols=121)
    assert marker == "0"
    lines = out.decode().replace("\r", "").splitlines()
    assert lines[0] == "33 121"
    assert lines[1].startswith("/dev/pts/")
    assert lines[2] == "in-tty"
    marker, out, _ = run_pty(pty_bridge, storage, "stty size")
    assert out.decode().strip() == "24 80"


@pytest.mark.parametrize("queries, answer", [(1, "1b5b313b3152"), (2, "1b5b313b3152")])
def test_a_cursor_query_is_answered_once_per_chunk(pty_bridge, storage, tmp_path, queries, answer):
    script = tmp_path / "query.py"
    script.write_text(QUERY_SCRIPT.format(queries=queries, wait=1.0))
    marker, out, _ = run_pty(pty_bridge, storage, f"{sys.executable} {script}")
    assert marker == "0"
    assert f"ANSWER {answer}".encode() in out, out


def test_a_query_split_between_two_reads_is_not_answered(pty_bridge, storage, tmp_path):
    script = tmp_path / "split.py"
    script.write_text(SPLIT_SCRIPT)
    marker, out, _ = run_pty(pty_bridge, storage, f"{sys.executable} {script}")
    assert marker == "0"
    assert b"ANSWER none" in out, out


@pytest.mark.parametrize("command, expected", [("exit 3", "3"), ("kill -KILL $$", "1"), ("true", "0")])
def test_exit_markers(pty_bridge, storage, command, expected):
    marker, _, record_path = run_pty(pty_bridge, storage, command)
    assert marker == expected
    deadline = time.monotonic() + TIMEOUT
    while json.loads(record_path.read_text())["status"] == "running" and time.monotonic() < deadline:
        time.sleep(0.05)
    record = json.loads(record_path.read_text())
    assert record["status"] == ("completed" if expected == "0" else "failed")
    assert record["exit_code"] == int(expected)


def test_a_timed_out_task_is_killed_with_its_group(pty_bridge, storage):
    marker, _, record_path = run_pty(pty_bridge, storage, "sleep 300 & sleep 300", timeout=300)
    assert marker == "killed"
    deadline = time.monotonic() + TIMEOUT
    while json.loads(record_path.read_text())["status"] != "timed_out" and time.monotonic() < deadline:
        time.sleep(0.05)
    record = json.loads(record_path.read_text())
    assert record["status"] == "timed_out" and record["exit_code"] == 124
    # The bridge still answers.
    assert bash(pty_bridge, "true", pty=True)["success"]
