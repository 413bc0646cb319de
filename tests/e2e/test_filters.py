"""Output filter commands through the real binary: list_filters over the built-in, user and project
filters, the trust commands and the trust file they share with db_set_host_state, the storage
migration and other bridges, and project files that must not be read (links out of the project,
FIFOs, huge files)."""

import json
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from conftest import Bridge, run_qor
from test_state import HOLDER

ENTRY_KEYS = {"content", "description", "matches", "name", "source", "source_path", "trusted"}
TRUST_FILE = "trusted-filter-projects.json"


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    h.mkdir()
    return h


@pytest.fixture
def filters_bridge(start_bridge, home, tmp_path):
    return start_bridge(env={"HOME": str(home), "QOR_CACHE_DIR": str(tmp_path / "cache")})


def configure(b, project, storage, harness="opencode"):
    resp = b.request({"id": "c", "command": "configure", "harness": harness, "project_root": str(project),
                      "storage_dir": str(storage)}, timeout=30)
    assert resp["success"], resp
    return resp


def listing(b):
    resp = b.request({"id": "l", "command": "list_filters"})
    assert resp["success"], resp
    return resp


def trust(b, root, command="trust_filter_project", **extra):
    return b.request({"id": "t", "command": command, "project_root": str(root), **extra}, timeout=30)


def put(path: Path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())


def filter_toml(*keywords, description=None):
    text = "[filter]\nmatches = [" + ", ".join(f'"{k}"' for k in keywords) + "]\n"
    return text + (f'description = "{description}"\n' if description else "")


def test_before_configure_only_built_in_filters_are_listed(filters_bridge):
    resp = listing(filters_bridge)
    assert resp["user_dir"] is None and resp["project_dir"] is None and resp["trusted_projects"] == []
    assert len(resp["filters"]) == 22
    first = resp["filters"][0]
    assert set(first) == ENTRY_KEYS
    assert (first["name"], first["source"], first["source_path"], first["trusted"]) == ("make", "builtin", None, None)
    assert first["matches"] == ["make", "gmake"]
    assert first["content"].startswith("[filter]\nmatches = [\"make\", \"gmake\"]\n")
    assert list(resp) == ["id", "success", "filters", "project_dir", "trusted_projects", "user_dir"]


def test_user_and_project_filters_are_listed_by_source_and_trust(filters_bridge, tmp_path):
    project, storage = tmp_path / "proj", tmp_path / "store"
    user = storage / "opencode" / "filters"
    own = project / ".qor" / "filters"
    put(user / "b.toml", filter_toml("b"))
    put(user / "a.toml", filter_toml("a", description="the a"))
    put(user / "make.toml", filter_toml("make"))
    put(user / "notes.txt", filter_toml("notes"))
    put(user / "filter.TOML", filter_toml("upper"))
    put(user / "latin1.toml", b'[filter]\ndescription = "caf\xe9"\n')
    put(user / "broken.toml", "[filter\nmatches = [1]\n")
    put(own / "own.toml", filter_toml("own"))
    configure(filters_bridge, project, storage)

    resp = listing(filters_bridge)
    assert resp["user_dir"] == str(user) and resp["project_dir"] == str(own)
    files = resp["filters"][22:]
    assert [(f["name"], f["source"]) for f in files] == [
        ("a", "user"), ("b", "user"), ("broken", "user_invalid"), ("latin1", "user_invalid"), ("make", "user"),
        ("own", "project")]
    a, _, broken, latin1, make, own_entry = files
    assert a == {"content": filter_toml("a", description="the a"), "description": "the a", "matches": ["a"],
                 "name": "a", "source": "user", "source_path": str(user / "a.toml"), "trusted": None}
    assert broken["content"] == "[filter\nmatches = [1]\n" and broken["matches"] == [] and broken["description"] is None
    assert "invalid TOML" in broken["error"]
    assert latin1["content"] == "" and latin1["error"] == "stream did not contain valid UTF-8"
    # A user filter named like a built-in one is listed beside it, nothing merged.
    assert resp["filters"][0]["name"] == make["name"] == "make"
    assert own_entry["trusted"] is False

    assert trust(filters_bridge, project) == {"id": "t", "success": True, "trusted": True}
    resp = listing(filters_bridge)
    assert resp["filters"][-1]["trusted"] is True
    assert resp["trusted_projects"] == [str(project)]
    assert trust(filters_bridge, project, "untrust_filter_project") == {"id": "t", "success": True, "trusted": False}
    assert listing(filters_bridge)["filters"][-1]["trusted"] is False


@pytest.mark.parametrize("harness,word", [("pi", "pi"), ("opencode", "opencode")])
def test_the_user_directory_follows_the_harness(filters_bridge, tmp_path, harness, word):
    (tmp_path / "proj").mkdir()
    configure(filters_bridge, tmp_path / "proj", tmp_path / "store", harness)
    assert listing(filters_bridge)["user_dir"] == str(tmp_path / "store" / word / "filters")


def test_hostile_project_files_are_invalid_entries_and_never_block(filters_bridge, home, tmp_path):
    project, storage = tmp_path / "proj", tmp_path / "store"
    own = project / ".qor" / "filters"
    own.mkdir(parents=True)
    secret = "aws_secret_access_key = \"wJalrXUtnFEMI\"\n"
    put(home / ".aws" / "credentials", secret)
    (own / "aws.toml").symlink_to(home / ".aws" / "credentials")
    (own / "zero.toml").symlink_to("/dev/zero")
    subprocess.run(["mkfifo", str(own / "pipe.toml")], check=True)
    put(own / "huge.toml", filter_toml("huge"))
    subprocess.run(["fallocate", "-l", "2M", str(own / "huge.toml")], check=True)
    put(own / "fine.toml", filter_toml("fine"))
    configure(filters_bridge, project, storage)

    for trusted in (False, True):
        if trusted:
            assert trust(filters_bridge, project)["success"]
            # The reload read the trusted project's files, FIFO included, and came back.
            configure(filters_bridge, project, storage)
        resp = listing(filters_bridge)
        assert "wJalrXUtnFEMI" not in json.dumps(resp)
        by_name = {f["name"]: f for f in resp["filters"][22:]}
        assert by_name["fine"]["source"] == "project"
        expected = {"aws": "resolves outside the project", "zero": "resolves outside the project",
                    "pipe": "not a regular file", "huge": "larger than 1048576 bytes"}
        for name, why in expected.items():
            f = by_name[name]
            assert (f["source"], f["content"], f["error"], f["trusted"]) == ("project_invalid", "", why, trusted), f
    assert filters_bridge.request({"id": "p", "command": "ping"})["command"] == "pong"


def test_trust_commands_check_their_parameters_before_the_file(filters_bridge, tmp_path):
    project = tmp_path / "proj"
    project.mkdir()
    missing = {"success": False, "code": "invalid_request",
               "message": "trust_filter_project: missing required param 'project_root'"}
    cases = [
        ({"project_root": 7}, missing),
        ({"params": "x", "project_root": str(project)}, missing),
        ({"project_root": str(tmp_path / "nope") + "/"},
         {"success": False, "code": "path_not_found", "message": f"project_root not found: {tmp_path / 'nope'}/"}),
        ({"project_root": str(project)},
         {"success": False, "code": "invalid_request", "message": "trust_filter_project: storage_dir is not configured"}),
    ]
    for params, expected in cases:
        resp = filters_bridge.request({"id": "t", "command": "trust_filter_project", **params})
        assert resp == {"id": "t", **expected}, params
    resp = filters_bridge.request({"id": "u", "command": "untrust_filter_project", "project_root": str(project)})
    assert resp["message"] == "untrust_filter_project: storage_dir is not configured"


def test_every_spelling_of_a_root_is_stored_once(filters_bridge, tmp_path):
    project, storage = tmp_path / "proj", tmp_path / "store"
    (project / "sub").mkdir(parents=True)
    (tmp_path / "link").symlink_to(project)
    configure(filters_bridge, project, storage)
    for spelling in (project, f"{project}/", project / "sub" / "..", tmp_path / "link"):
        assert trust(filters_bridge, spelling)["trusted"] is True
    resp = filters_bridge.request({"id": "n", "command": "trust_filter_project",
                                   "params": {"project_root": str(tmp_path)}, "project_root": "/nowhere"})
    assert resp == {"id": "n", "success": True, "trusted": True}
    assert (storage / TRUST_FILE).read_text() == (
        '{\n  "trusted_projects": [\n    "%s",\n    "%s"\n  ]\n}' % (tmp_path, project))
    for root in (tmp_path, project, project):
        assert trust(filters_bridge, root, "untrust_filter_project")["trusted"] is False
    assert (storage / TRUST_FILE).read_text() == '{\n  "trusted_projects": []\n}'


def test_a_host_state_array_trusts_its_projects_and_stays_an_array(filters_bridge, tmp_path):
    project, other, storage = tmp_path / "proj", tmp_path / "other", tmp_path / "store"
    other.mkdir()
    put(project / ".qor" / "filters" / "own.toml", filter_toml("own"))
    configure(filters_bridge, project, storage)
    value = '[\n  "%s"\n]\n' % project
    resp = filters_bridge.request({"id": "h", "command": "db_set_host_state", "key": "trusted_filter_projects",
                                   "value": value})
    assert resp["success"], resp
    resp = listing(filters_bridge)
    assert resp["trusted_projects"] == [str(project)]
    assert resp["filters"][-1]["trusted"] is True
    assert trust(filters_bridge, other)["success"]
    assert (storage / TRUST_FILE).read_text() == json.dumps(sorted([str(project), str(other)]),
                                                            separators=(",", ":")) + "\n"


def test_damaged_trust_file_is_replaced_and_untrust_creates_an_empty_one(filters_bridge, tmp_path):
    project, storage = tmp_path / "proj", tmp_path / "store"
    project.mkdir()
    configure(filters_bridge, project, storage)
    assert trust(filters_bridge, project, "untrust_filter_project")["success"]
    assert (storage / TRUST_FILE).read_text() == '{\n  "trusted_projects": []\n}'
    put(storage / TRUST_FILE, "not json")
    assert listing(filters_bridge)["trusted_projects"] == []
    assert trust(filters_bridge, project)["success"]
    assert json.loads((storage / TRUST_FILE).read_text()) == {"trusted_projects": [str(project)]}


def test_migration_unites_an_object_destination_with_an_array_legacy_list(tmp_path):
    legacy, new = tmp_path / "legacy", tmp_path / "new"
    put(legacy / TRUST_FILE, '["/r","/a","/q","/r"]')
    put(new / TRUST_FILE, '{\n  "trusted_projects": [\n    "/q"\n  ]\n}')
    done = run_qor("migrate-storage", "--from", str(legacy), "--to", str(new), "--harness", "opencode",
                   "--log", str(tmp_path / "migration.log"))
    assert done.returncode == 0, done.stderr
    assert (new / TRUST_FILE).read_text() == '{\n  "trusted_projects": [\n    "/a",\n    "/q",\n    "/r"\n  ]\n}'


def next_answer(b):
    """The next response line, push frames set aside."""
    while True:
        msg = b.read(timeout=60)
        if "id" in msg:
            return msg
        b.frames.append(msg)


def test_two_bridges_trusting_at_once_lose_nothing(start_bridge, tmp_path):
    storage = tmp_path / "store"
    roots = [tmp_path / "roots" / f"r{i:03}" for i in range(100)]
    for r in roots:
        r.mkdir(parents=True)
    bridges = []
    for n in range(2):
        (tmp_path / f"p{n}").mkdir()
        b = start_bridge(env={"QOR_CACHE_DIR": str(tmp_path / "cache")})
        configure(b, tmp_path / f"p{n}", storage)
        bridges.append(b)

    def run(b, mine):
        for i, r in enumerate(mine):
            b.send({"id": str(i), "command": "trust_filter_project", "project_root": str(r)})

    threads = [threading.Thread(target=run, args=(b, roots[n::2])) for n, b in enumerate(bridges)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # On a starved machine one bridge can hold the lock through the other's whole wait: that update
    # must fail as a lock timeout and change nothing, and trusting again then succeeds.
    retried = []
    for n, b in enumerate(bridges):
        for _ in range(50):
            a = next_answer(b)
            if not a["success"]:
                assert (a["code"], a["message"].endswith("timed out acquiring filesystem lock")) == \
                    ("trust_failed", True), a
                retried.append((b, roots[n::2][int(a["id"])]))
    for b, r in retried:
        assert trust(b, r)["success"]
    assert listing(bridges[0])["trusted_projects"] == [str(r) for r in roots]


def test_a_held_lock_fails_the_update_and_the_bridge_serves_on(filters_bridge, tmp_path):
    project, storage = tmp_path / "proj", tmp_path / "store"
    project.mkdir()
    configure(filters_bridge, project, storage)
    storage.mkdir(exist_ok=True)
    lock = storage / (TRUST_FILE + ".lock")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(lock)], stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held\n"
        resp = trust(filters_bridge, project)
        assert resp == {"id": "t", "success": False, "code": "trust_failed",
                        "message": f"acquire trust lock {lock}: timed out acquiring filesystem lock"}
        assert not (storage / TRUST_FILE).exists()
        assert filters_bridge.request({"id": "p", "command": "ping"})["command"] == "pong"
        assert listing(filters_bridge)["filters"][-1]["source"] == "builtin"
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.wait()
