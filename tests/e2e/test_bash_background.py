"""bash through the real bridge: the answer, the task's files under the storage directory, the
shell that runs it, a start that fails, and a task that outlives a bridge killed mid-task."""

import json
import os
import shutil
import signal
import stat
import time

import pytest

from conftest import Bridge, path_hash

TIMEOUT = 30
DISABLED = ("background bash is disabled; send `experimental_bash_background: true` with `configure` to allow "
            "`background` and `pty`. Plain `bash` needs neither: it already answers at once with a task id and "
            "reports the output when the task ends")


def configure(bridge, project, storage, **options):
    resp = bridge.request({"id": "c", "command": "configure", "harness": "opencode", "project_root": str(project),
                           "storage_dir": str(storage), **options}, timeout=TIMEOUT)
    assert resp["success"], resp


def bash(bridge, shell_command, session=None, **params):
    """A bash request; its parameters travel in "params", since "command" names the command."""
    req = {"id": "b", "command": "bash", "params": {"command": shell_command, **params}}
    if session:
        req["session_id"] = session
    return bridge.request(req, timeout=TIMEOUT)


def session_dir(storage, session="__default__"):
    return storage / "opencode" / "bash-tasks" / path_hash(session)


def wait_for(path, timeout=TIMEOUT):
    """The content of a file the task writes, once it is there."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists():
            return path.read_text()
        time.sleep(0.02)
    raise AssertionError(f"{path} never appeared")


def started(project, storage, env=None, **options):
    b = Bridge(env=env)
    configure(b, project, storage, **options)
    return b


def test_answer_files_and_the_feature_gate(project, storage):
    b = started(project, storage)
    try:
        resp = bash(b, "echo hello; echo oops >&2; exit 3")
        assert set(resp) == {"id", "success", "task_id", "status", "mode"}, resp
        assert resp["success"] and resp["status"] == "running" and resp["mode"] == "pipes"
        task = resp["task_id"]
        d = session_dir(storage)
        assert wait_for(d / f"{task}.exit") == "3"
        assert (d / f"{task}.stdout").read_text() == "hello\n"
        assert (d / f"{task}.stderr").read_text() == "oops\n"
        record = json.loads((d / f"{task}.json").read_text())
        assert record["status"] == "running" and record["timeout_ms"] == 1800000
        assert record["workdir"] == str(project)
        assert stat.S_IMODE(d.stat().st_mode) == 0o700
        assert stat.S_IMODE((d / f"{task}.json").stat().st_mode) == 0o600

        # The watchdog may be recording the first task's end meanwhile: its staging files (named
        # from a dot) come and go, and the refusal carries that task's completion.
        def bundle():
            return sorted(p.name for p in d.iterdir() if not p.name.startswith("."))

        for flags in ({"background": True}, {"pty": True}):
            before = bundle()
            refused = bash(b, "true", **flags)
            refused.pop("bg_completions", None)
            assert refused == {"id": "b", "success": False, "code": "feature_disabled", "message": DISABLED}
            assert bundle() == before
        assert bash(b, "true", background=True, session="s2")["success"] is False
        # The switch the refusal names is the one configure reads.
        configure(b, project, storage, experimental_bash_background=True)
        assert bash(b, "true", background=True)["success"]

        missing = b.request({"id": "m", "command": "bash", "params": {}}, timeout=TIMEOUT)
        assert missing["code"] == "invalid_request", missing
        assert missing["message"] == "bash: invalid params: missing field `command`"
    finally:
        b.kill()


def test_a_task_outlives_a_bridge_killed_mid_task(project, storage):
    b = started(project, storage)
    resp = bash(b, "sleep 1; echo finished")
    assert resp["success"], resp
    d = session_dir(storage)
    task = resp["task_id"]
    b.proc.send_signal(signal.SIGKILL)
    b.proc.wait()
    assert not (d / f"{task}.exit").exists()
    assert wait_for(d / f"{task}.exit") == "0"
    assert (d / f"{task}.stdout").read_text() == "finished\n"


def tool_dir(tmp_path, name, tools):
    """A PATH directory holding only `tools` (links to the system's programs)."""
    d = tmp_path / name
    d.mkdir()
    for tool in tools:
        os.symlink(shutil.which(tool), d / tool)
    return d


@pytest.mark.parametrize("tools,expected", [
    (["zsh", "mv", "printf"], "zsh"),
    (["mv", "printf"], "/bin/sh"),
])
def test_shell_without_bash_on_the_path(tmp_path, project, storage, tools, expected):
    path = tool_dir(tmp_path, "tools", tools)
    b = started(project, storage, env={"BASH": "", "PATH": str(path)})
    try:
        resp = bash(b, 'printf "%s" "$0"')
        assert resp["success"], resp
        d = session_dir(storage)
        assert wait_for(d / f"{resp['task_id']}.exit") == "0"
        shell = (d / f"{resp['task_id']}.stdout").read_text()
        assert shell == (str(path / "zsh") if expected == "zsh" else expected)
    finally:
        b.kill()


def test_a_shell_that_cannot_start_leaves_nothing_behind(tmp_path, project, storage):
    not_executable = tmp_path / "not-a-shell"
    not_executable.write_text("#!/bin/sh\n")
    b = started(project, storage, env={"BASH": str(not_executable)})
    try:
        neighbour_dir = session_dir(storage, "other")
        neighbour_dir.mkdir(parents=True)
        (neighbour_dir / "bash-00000000.json").write_text("{}")
        for session in ("__default__", "other"):
            resp = bash(b, "true", session=session)
            assert resp == {"id": "b", "success": False, "code": "execution_failed",
                            "message": "failed to spawn background bash command: Permission denied (os error 13)"}
        # The session directory the failed start created is gone; the neighbour's files stay.
        assert not session_dir(storage).exists()
        assert sorted(p.name for p in neighbour_dir.iterdir()) == ["bash-00000000.json"]
        b.wait_for_stderr("deleting partial bundle: failed to spawn background bash command")
    finally:
        b.kill()


def test_a_task_inherits_no_descriptor_but_its_three_streams(project, storage):
    b = started(project, storage)
    try:
        # Another task and the state database are open while this one starts.
        assert bash(b, "sleep 5")["success"]
        resp = bash(b, "ls /proc/self/fd")
        d = session_dir(storage)
        assert wait_for(d / f"{resp['task_id']}.exit") == "0"
        # ls's own listing of the directory is the fourth.
        assert (d / f"{resp['task_id']}.stdout").read_text().split() == ["0", "1", "2", "3"]
    finally:
        b.kill()


def test_configure_moves_legacy_bundles_into_the_harness_directory(project, storage):
    legacy = storage / "bash-tasks" / path_hash("__default__")
    legacy.mkdir(parents=True)
    # A record of no project: the replay that follows the move leaves it as it is.
    kept = json.dumps({"schema_version": 4, "task_id": "bash-0000000a", "session_id": "__default__",
                       "command": "true", "workdir": "/", "status": "completed", "started_at": 1,
                       "completion_delivered": True})
    (legacy / "bash-0000000a.json").write_text(kept)
    b = started(project, storage)
    try:
        assert (session_dir(storage) / "bash-0000000a.json").read_text() == kept
        assert not (storage / "bash-tasks").exists()
        b.wait_for_stderr(f"moved legacy root bash tasks into harness namespace: {storage / 'opencode' / 'bash-tasks'}")
        # A later configure finds nothing left to move, and the harness's bundles stay.
        (storage / "bash-tasks" / "x").mkdir(parents=True)
        (storage / "bash-tasks" / "x" / "bash-0000000b.json").write_text("{}")
        configure(b, project, storage)
        assert (storage / "bash-tasks" / "x" / "bash-0000000b.json").exists()
        assert (session_dir(storage) / "bash-0000000a.json").exists()
    finally:
        b.kill()
