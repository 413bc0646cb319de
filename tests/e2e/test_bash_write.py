"""Typing into pseudo-terminal tasks through the real bridge: every key's bytes as a raw-mode
program receives them, the size limit, the lookup's refusals and a child that never reads."""

import sys
import time

import pytest

from test_bash_background import TIMEOUT, bash, configure, session_dir, wait_for
from conftest import Bridge

# Raw mode, so the line discipline changes nothing; every byte read is appended to a file as hex.
DUMPER = r"""
import os, sys, tty
tty.setraw(0)
out = open(sys.argv[1], "a")
os.write(1, b"READY\r\n")
while True:
    got = os.read(0, 65536)
    if not got:
        break
    out.write(got.hex())
    out.flush()
"""

ALLOWED = ("enter, return, tab, space, backspace, esc, escape, up, down, left, right, home, end, page-up, "
           "page-down, delete, insert, f1..f12, ctrl-a..ctrl-z")
UNTAGGED = "bash_write: invalid params: data did not match any variant of untagged enum BashWriteInput"

NAMED = {
    "enter": b"\r", "return": b"\r", "tab": b"\t", "space": b" ", "backspace": b"\x7f", "esc": b"\x1b",
    "escape": b"\x1b", "up": b"\x1b[A", "down": b"\x1b[B", "right": b"\x1b[C", "left": b"\x1b[D",
    "home": b"\x1b[H", "end": b"\x1b[F", "page-up": b"\x1b[5~", "page-down": b"\x1b[6~", "delete": b"\x1b[3~",
    "insert": b"\x1b[2~", "f1": b"\x1bOP", "f2": b"\x1bOQ", "f3": b"\x1bOR", "f4": b"\x1bOS", "f5": b"\x1b[15~",
    "f6": b"\x1b[17~", "f7": b"\x1b[18~", "f8": b"\x1b[19~", "f9": b"\x1b[20~", "f10": b"\x1b[21~",
    "f11": b"\x1b[23~", "f12": b"\x1b[24~",
}
CTRL = {f"ctrl-{chr(ord('a') + i)}": bytes([i + 1]) for i in range(26)}


def write(bridge, task, data, session=None, positional=False):
    params = [task, data] if positional else {"task_id": task, "input": data}
    req = {"id": "w", "command": "bash_write", "params": params}
    if session:
        req["session_id"] = session
    return bridge.request(req, timeout=TIMEOUT)


class Dumper:
    """A raw-mode task and the bytes it has received so far."""

    def __init__(self, bridge, storage, tmp_path):
        script = tmp_path / "dump.py"
        script.write_text(DUMPER)
        self.log = tmp_path / "received.hex"
        self.log.write_text("")
        resp = bash(bridge, f"{sys.executable} {script} {self.log}", pty=True)
        assert resp["success"], resp
        self.task = resp["task_id"]
        screen = session_dir(storage) / f"{self.task}.pty"
        deadline = time.monotonic() + TIMEOUT
        while b"READY" not in (screen.read_bytes() if screen.exists() else b""):
            assert time.monotonic() < deadline, "the dumper never started"
            time.sleep(0.02)
        self.seen = 0

    def received(self, count):
        """The next `count` bytes the program read."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            text = self.log.read_text()
            if len(text) >= 2 * (self.seen + count) or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        got = bytes.fromhex(text[2 * self.seen:])
        self.seen += len(got)
        return got


@pytest.fixture
def pty_bridge(project, storage):
    b = Bridge()
    configure(b, project, storage, experimental_bash_background=True)
    yield b
    b.close_stdin()
    b.wait()


def test_every_key_arrives_as_its_bytes(pty_bridge, storage, tmp_path):
    d = Dumper(pty_bridge, storage, tmp_path)
    for name, expected in {**NAMED, **CTRL}.items():
        resp = write(pty_bridge, d.task, [{"key": name}])
        assert resp["success"] and resp["bytes_written"] == len(expected), (name, resp)
        assert d.received(len(expected)) == expected, name
    # Text and keys in order; key names fold ASCII case; other members of a key item are ignored.
    sequence = ["ls", {"key": "Enter"}, "y", {"key": "CTRL-C", "note": 1}, "é"]
    resp = write(pty_bridge, d.task, sequence)
    assert resp["bytes_written"] == 7, resp
    assert d.received(7) == b"ls\ry\x03\xc3\xa9"
    # The positional form, and an empty text: nothing written.
    assert write(pty_bridge, d.task, "ab", positional=True)["bytes_written"] == 2
    assert d.received(2) == b"ab"
    resp = write(pty_bridge, d.task, "")
    assert resp["success"] and resp["bytes_written"] == 0, resp
    # One mebibyte is the most one request takes.
    limit = 1 << 20
    assert write(pty_bridge, d.task, "x" * limit)["bytes_written"] == limit
    assert d.received(limit) == b"x" * limit
    resp = write(pty_bridge, d.task, "x" * (limit + 1))
    assert (resp["code"], resp["message"]) == ("input_too_large", "bash_write input exceeds 1 MiB limit"), resp
    # An unknown key is reported before the size.
    resp = write(pty_bridge, d.task, ["x" * (limit + 1), {"key": "f13"}])
    assert resp["code"] == "invalid_request" and "'f13'" in resp["message"], resp
    # Nothing of the refused requests arrived.
    write(pty_bridge, d.task, "z")
    assert d.received(1) == b"z"


@pytest.mark.parametrize("params, code, message", [
    ({"input": [{"key": name}]}, "invalid_request", f"bash_write: unknown key '{name}'; allowed keys: {ALLOWED}")
    for name in ["ctrl-1", "ctrl-", "f13", "shift-tab", "Shift-Tab", "ctrl-é"]
] + [
    ({"input": 5}, "invalid_request", UNTAGGED),
    ({"input": ["a", 5]}, "invalid_request", UNTAGGED),
    ({"input": [{"name": "enter"}]}, "invalid_request", UNTAGGED),
    ({"input": [{"key": 1}]}, "invalid_request", UNTAGGED),
    ({}, "invalid_request", "bash_write: invalid params: missing field `input`"),
])
def test_refused_input(pty_bridge, params, code, message):
    resp = pty_bridge.request({"id": "w", "command": "bash_write", "params": {"task_id": "bash-00000000", **params}},
                              timeout=TIMEOUT)
    assert (resp["success"], resp["code"], resp["message"]) == (False, code, message), resp


def test_the_task_must_be_a_live_terminal_of_the_session(pty_bridge, storage):
    live = bash(pty_bridge, "sleep 60", pty=True)["task_id"]
    pipes = bash(pty_bridge, "sleep 60", background=True)["task_id"]
    ended = bash(pty_bridge, "true", pty=True)["task_id"]
    wait_for(session_dir(storage) / f"{ended}.exit")
    cases = [
        (live, "other", "task_not_found", f"background task not found: {live}"),
        ("bash-00000000", None, "task_not_found", "background task not found: bash-00000000"),
        (pipes, None, "task_not_pty", f"background task is not a PTY task: {pipes}"),
    ]
    for task, session, code, message in cases:
        resp = write(pty_bridge, task, "x", session=session)
        assert (resp["code"], resp["message"]) == (code, message), resp
    # The end is recorded by the watchdog's next sweep.
    deadline = time.monotonic() + TIMEOUT
    while (resp := write(pty_bridge, ended, "x")).get("success") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert (resp["code"], resp["message"]) == ("task_exited", f"PTY task is no longer running: {ended}"), resp
    assert write(pty_bridge, live, "x")["bytes_written"] == 1


def test_a_child_that_never_reads_fails_the_write_and_the_bridge_goes_on(pty_bridge, storage):
    # Raw mode: the terminal stops taking bytes once its queue is full instead of dropping them.
    task = bash(pty_bridge, "stty raw -echo; echo READY; sleep 60", pty=True)["task_id"]
    screen = session_dir(storage) / f"{task}.pty"
    deadline = time.monotonic() + TIMEOUT
    while b"READY" not in (screen.read_bytes() if screen.exists() else b""):
        assert time.monotonic() < deadline
        time.sleep(0.02)
    # The terminal takes a few KiB; the rest waits for the writer's deadline, not for ever.
    resp = write(pty_bridge, task, "x" * (1 << 20))
    assert resp.get("code") == "write_failed", resp
    assert resp["message"].startswith("failed to write to PTY: ") and "timed out" in resp["message"], resp
    assert pty_bridge.request({"id": "p", "command": "ping"}, timeout=TIMEOUT)["success"]
