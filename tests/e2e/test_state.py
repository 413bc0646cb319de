"""The state commands of a bridge that has not been configured: harness state is refused, host
state lives in the fallback files of the default storage root, and the trust list is written
under its lock file."""

import json
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import Bridge

NOT_CONFIGURED = "configure must be called before harness-scoped state is available"

# (name, request parameters, expected answer without "id")
UNCONFIGURED_CASES = [
    ("get_state", {"command": "db_get_state", "key": "warned_tools"},
     {"success": False, "code": "not_configured", "message": "db_get_state: " + NOT_CONFIGURED}),
    ("set_state", {"command": "db_set_state", "key": "warned_tools", "value": "[]"},
     {"success": False, "code": "not_configured", "message": "db_set_state: " + NOT_CONFIGURED}),
    ("set_state_without_value_is_checked_first", {"command": "db_set_state", "key": "k", "value": None},
     {"success": False, "code": "invalid_request", "message": "db_set_state: missing required param 'value'"}),
    ("get_state_without_key", {"command": "db_get_state"},
     {"success": False, "code": "invalid_request", "message": "db_get_state: invalid params: missing field `key`"}),
    ("get_host_state_without_fallback", {"command": "db_get_host_state", "key": "motd"},
     {"success": True, "value": None}),
    ("get_host_state_nested_params", {"command": "db_get_host_state", "params": {"key": "motd"}},
     {"success": True, "value": None}),
    ("set_host_state_without_fallback", {"command": "db_set_host_state", "key": "motd", "value": "hi"},
     {"success": False, "code": "db_unavailable",
      "message": "db_set_host_state: database unavailable and no JSON fallback is defined for key 'motd'"}),
    ("set_host_state_without_value", {"command": "db_set_host_state", "key": "motd"},
     {"success": False, "code": "invalid_request", "message": "db_set_host_state: missing required param 'value'"}),
    ("trust_list_of_wrong_shape", {"command": "db_set_host_state", "key": "trusted_filter_projects",
                                   "value": '{"trusted_projects": ["/a"]}'},
     {"success": False, "code": "invalid_request",
      "message": "db_set_host_state: value of 'trusted_filter_projects' must be a JSON array of strings"}),
]


@pytest.fixture
def cache_dir(tmp_path):
    return tmp_path / "cache"


@pytest.fixture
def state_bridge(start_bridge, cache_dir):
    return start_bridge(env={"QOR_CACHE_DIR": str(cache_dir)})


@pytest.mark.parametrize("params,expected", [c[1:] for c in UNCONFIGURED_CASES], ids=[c[0] for c in UNCONFIGURED_CASES])
def test_unconfigured_bridge_answers(state_bridge, cache_dir, params, expected):
    resp = state_bridge.request({"id": "s1", **params})
    assert resp == {"id": "s1", **expected}
    # Nothing but the answer: no file, no directory, no database.
    assert not cache_dir.exists()


def test_trust_list_round_trips_byte_for_byte_in_the_default_root(state_bridge, cache_dir):
    value = '[\n  "/home/u/pr\u00f6ject",\n  "/srv/x"\n]\n'
    resp = state_bridge.request({"id": "t1", "command": "db_set_host_state",
                                 "key": "trusted_filter_projects", "value": value})
    assert resp == {"id": "t1", "success": True, "ok": True}
    root = cache_dir / "qor"
    assert (root / "trusted-filter-projects.json").read_bytes() == value.encode()
    assert sorted(p.name for p in root.iterdir()) == ["trusted-filter-projects.json"], "no lock or temporary file left"
    resp = state_bridge.request({"id": "t2", "command": "db_get_host_state", "key": "trusted_filter_projects"})
    assert resp == {"id": "t2", "success": True, "value": value}


def test_default_root_falls_back_to_home(start_bridge, tmp_path, monkeypatch):
    monkeypatch.delenv("QOR_CACHE_DIR", raising=False)
    bridge = start_bridge(env={"HOME": str(tmp_path)})
    resp = bridge.request({"id": "h", "command": "db_set_host_state", "key": "trusted_filter_projects", "value": "[]"})
    assert resp["success"], resp
    assert (tmp_path / ".cache" / "qor" / "trusted-filter-projects.json").read_bytes() == b"[]"


def test_unreadable_fallback_file_reads_as_null(state_bridge, cache_dir):
    root = cache_dir / "qor"
    root.mkdir(parents=True)
    (root / "trusted-filter-projects.json").write_bytes(b"[\"\xff\"]")
    resp = state_bridge.request({"id": "u", "command": "db_get_host_state", "key": "trusted_filter_projects"})
    assert resp == {"id": "u", "success": True, "value": None}


HOLDER = r"""
import json, os, socket, sys, time
now = int(time.time() * 1000)
path = sys.argv[1]
with open(path + ".tmp", "w") as f:
    f.write(json.dumps({"pid": os.getpid(), "hostname": socket.gethostname(),
                        "created_at_ms": now, "heartbeat_at_ms": now}, separators=(",", ":")) + "\n")
os.link(path + ".tmp", path)
os.unlink(path + ".tmp")
print("held", flush=True)
time.sleep(600)
"""


def test_trust_list_lock_of_another_process_is_waited_for_then_reclaimed_after_its_crash(state_bridge, cache_dir):
    root = cache_dir / "qor"
    root.mkdir(parents=True)
    trust = root / "trusted-filter-projects.json"
    trust.write_bytes(b'["/kept"]')
    lock = root / "trusted-filter-projects.json.lock"
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(lock)], stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held\n"
        # A live holder on this host is never broken; the wait is bounded and answered.
        resp = state_bridge.request({"id": "w", "command": "db_set_host_state",
                                     "key": "trusted_filter_projects", "value": '["/new"]'}, timeout=30)
        assert resp == {"id": "w", "success": False, "code": "state_persistence_error",
                        "message": f"db_set_host_state: acquire trust lock {lock}: timed out acquiring filesystem lock"}
        assert trust.read_bytes() == b'["/kept"]'
        # The bridge kept serving meanwhile and afterwards.
        assert state_bridge.request({"id": "p", "command": "ping"})["command"] == "pong"
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.wait()
    assert lock.exists(), "a killed holder leaves its lock file behind"
    resp = state_bridge.request({"id": "r", "command": "db_set_host_state",
                                 "key": "trusted_filter_projects", "value": '["/new"]'})
    assert resp == {"id": "r", "success": True, "ok": True}
    assert trust.read_bytes() == b'["/new"]'
    assert not lock.exists()
    state_bridge.wait_for_stderr(f"removing filesystem lock at {lock} from dead PID {holder.pid}")


def test_two_bridges_write_the_trust_list_in_turn(start_bridge, cache_dir):
    env = {"QOR_CACHE_DIR": str(cache_dir)}
    first, second = start_bridge(env=env), start_bridge(env=env)
    for i in range(5):
        for n, b in enumerate((first, second)):
            value = json.dumps([f"/p{i}-{n}"])
            resp = b.request({"id": f"{i}{n}", "command": "db_set_host_state",
                              "key": "trusted_filter_projects", "value": value})
            assert resp["success"], resp
            got = (first if n else second).request({"id": "g", "command": "db_get_host_state",
                                                     "key": "trusted_filter_projects"})
            assert got["value"] == value
