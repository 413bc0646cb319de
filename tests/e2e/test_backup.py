"""The backup store through the real binary: the manual `snapshot` command, the tree it writes
under <storage>/<harness>/backups with its qor.db rows, continuity across a restart, the adoption
of the two legacy layouts, and a bridge killed in the middle of snapshots."""

import json
import random
import sqlite3
import stat
import threading
import time

import pytest

from conftest import Bridge, path_hash

ENV = {"QOR_TEST_DISABLE_FILE_WATCHER": "1"}
# Generous answer time-outs: a busy machine slows the sanitizer build a lot, and no test here
# measures speed.
TIMEOUT = 60




def configure(bridge, project, storage, harness="opencode", **options):
    resp = bridge.request({"id": "c", "command": "configure", "harness": harness, "project_root": str(project),
                           "storage_dir": str(storage), **options}, timeout=TIMEOUT)
    assert resp["success"], resp
    return resp


def snapshot(bridge, file, session=None):
    req = {"id": "s", "command": "snapshot", "file": str(file)}
    if session:
        req["session_id"] = session
    return bridge.request(req, timeout=TIMEOUT)


def file_dir(storage, file, session="__default__", harness="opencode"):
    return storage / harness / "backups" / path_hash(session) / path_hash(str(file))


def assert_pretty(path):
    """Two-space indent, keys in byte order, no newline at the end; returns the value."""
    text = path.read_text()
    value = json.loads(text)
    assert text == json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False)
    return value


def backup_rows(storage, file, session="__default__"):
    with sqlite3.connect(storage / "qor.db") as db:
        return db.execute("SELECT backup_id, backup_path, kind, is_tombstone FROM backups WHERE harness = 'opencode' "
                          "AND session_id = ? AND path_hash = ? ORDER BY order_blob", (session, path_hash(str(file)))).fetchall()


ERROR_CASES = [
    ("no_file", {}, "invalid_request", "snapshot: missing required param 'file'"),
    ("number", {"file": 5}, "invalid_request", "snapshot: missing required param 'file'"),
    ("missing", {"file": "nope.txt"}, "file_not_found", "file not found: {root}/nope.txt"),
    ("directory", {"file": "."}, "invalid_request",
     "invalid request: backup: '{root}' is not a regular file or symlink"),
    ("outside_root", {"file": "/etc/hostname"}, "path_outside_root", None),
]


@pytest.mark.parametrize("params,code,message", [c[1:] for c in ERROR_CASES], ids=[c[0] for c in ERROR_CASES])
def test_snapshot_errors(start_bridge, project, storage, params, code, message):
    b = start_bridge(env=ENV)
    configure(b, project, storage, restrict_to_project_root=True)
    resp = b.request({"id": "e", "command": "snapshot", **params}, timeout=TIMEOUT)
    assert resp["success"] is False and resp["code"] == code, resp
    if message:
        assert resp["message"] == message.format(root=project)


def test_twenty_entries_per_file_on_disk_and_in_the_database(start_bridge, project, storage):
    b = start_bridge(env=ENV)
    configure(b, project, storage)
    f = project / "a.txt"
    for i in range(21):
        f.write_text(f"version {i}\n")
        assert snapshot(b, "a.txt") == {"id": "s", "success": True, "backup_id": f"backup-{i}"}

    d = file_dir(storage, f)
    names = sorted(p.name for p in d.iterdir())
    assert names == sorted([f"{i}.bak" for i in range(20)] + ["meta.json"])
    for i in range(20):
        assert (d / f"{i}.bak").read_bytes() == f"version {i + 1}\n".encode()
    meta = assert_pretty(d / "meta.json")
    assert meta["count"] == 20 and meta["path"] == str(f) and meta["schema_version"] == 4
    assert meta["session_id"] == "__default__"
    assert [e["backup_id"] for e in meta["entries"]] == [f"backup-{i}" for i in range(1, 21)]
    first = meta["entries"][0]
    assert sorted(first) == ["backup_id", "created_dirs", "description", "kind", "link_target", "mode", "op_id",
                             "order", "timestamp"]
    assert (first["description"], first["kind"], first["link_target"], first["op_id"]) == (
        "manual snapshot", "content", None, None)
    assert first["mode"] == (f.stat().st_mode)
    orders = [int(e["order"]) for e in meta["entries"]]
    assert orders == sorted(orders) and len(meta["entries"][0]["order"]) == 28
    marker = assert_pretty(d.parent / "session.json")
    assert sorted(marker) == ["last_accessed", "schema_version", "session_id"]
    assert marker["session_id"] == "__default__" and abs(marker["last_accessed"] - time.time()) < 60

    # Copies of the user's files are private: directories 0700, files 0600.
    for p in [storage / "opencode", storage / "opencode" / "backups", d.parent, d]:
        assert stat.S_IMODE(p.stat().st_mode) == 0o700, p
    for p in [d.parent / "session.json", d / "meta.json", d / "0.bak"]:
        assert stat.S_IMODE(p.stat().st_mode) == 0o600, p

    rows = backup_rows(storage, f)
    assert [r[0] for r in rows] == [f"backup-{i}" for i in range(1, 21)]
    assert [r[1] for r in rows] == [str(d / f"{i}.bak") for i in range(20)]
    assert {(r[2], r[3]) for r in rows} == {("content", 0)}


def test_symlink_and_sessions(start_bridge, project, storage):
    (project / "link").symlink_to("missing-target")
    b = start_bridge(env=ENV)
    configure(b, project, storage)
    assert snapshot(b, project / "link", session="ses_x")["backup_id"] == "backup-0"
    d = file_dir(storage, project / "link", session="ses_x")
    assert (d / "0.bak").read_text() == "missing-target"
    meta = assert_pretty(d / "meta.json")
    assert meta["entries"][0]["kind"] == "symlink" and meta["entries"][0]["link_target"] == "missing-target"
    assert meta["session_id"] == "ses_x"
    status = b.request({"id": "st", "command": "status", "session_id": "ses_x"}, timeout=TIMEOUT)
    assert status["session"]["tracked_files"] == 1
    status = b.request({"id": "st", "command": "status"}, timeout=TIMEOUT)
    assert status["session"]["tracked_files"] == 0


def test_restart_reloads_and_ids_keep_counting_up(start_bridge, project, storage):
    f = project / "a.txt"
    first = start_bridge(env=ENV)
    configure(first, project, storage)
    for i in range(21):
        f.write_text(f"v{i}")
        snapshot(first, f)
    first.close_stdin()
    assert first.wait() == 0

    second = start_bridge(env=ENV)
    configure(second, project, storage)
    assert "loaded 1 backup entries across 1 session(s) from disk" in second.wait_for_stderr("loaded 1 backup")
    f.write_text("after restart")
    assert snapshot(second, f)["backup_id"] == "backup-21"
    d = file_dir(storage, f)
    meta = assert_pretty(d / "meta.json")
    assert [e["backup_id"] for e in meta["entries"]] == [f"backup-{i}" for i in range(2, 22)]
    assert (d / "0.bak").read_text() == "v2"
    assert (d / "19.bak").read_text() == "after restart"
    assert [r[0] for r in backup_rows(storage, f)] == [f"backup-{i}" for i in range(2, 22)]


def test_legacy_layouts_are_adopted(start_bridge, project, storage):
    # The layout without harness directories holds a flat per-file directory of the layout
    # without sessions: both are adopted by a pi bridge.
    f = project / "old.ts"
    f.write_text("current")
    flat = storage / "backups" / path_hash(str(f))
    flat.mkdir(parents=True)
    (flat / "meta.json").write_text(json.dumps({"path": str(f), "count": 2}))
    (flat / "0.bak").write_text("oldest")
    (flat / "1.bak").write_text("older")

    b = start_bridge(env=ENV)
    configure(b, project, storage, harness="pi")
    assert not (storage / "backups").exists()
    d = file_dir(storage, f, harness="pi")
    meta = assert_pretty(d / "meta.json")
    assert meta["session_id"] == "__default__" and meta["schema_version"] == 4
    assert meta["entries"] == [{"backup_id": f"disk-{i}", "description": "restored from disk", "op_id": None,
                                "timestamp": 0} for i in range(2)]
    assert_pretty(d.parent / "session.json")

    # The next backup of the file joins the adopted ones, numbered after them.
    assert snapshot(b, f)["backup_id"] == "backup-2"
    meta = assert_pretty(d / "meta.json")
    assert [e["backup_id"] for e in meta["entries"]] == ["disk-0", "disk-1", "backup-2"]
    assert [(d / f"{i}.bak").read_text() for i in range(3)] == ["oldest", "older", "current"]


def test_idle_sessions_are_swept_when_configure_opens_the_namespace(start_bridge, project, storage):
    root = storage / "opencode" / "backups"
    for name, age_hours in [("old", 25), ("recent", 1)]:
        d = root / path_hash(name)
        d.mkdir(parents=True)
        (d / "session.json").write_text(json.dumps({"last_accessed": int(time.time()) - age_hours * 3600,
                                                    "schema_version": 4, "session_id": name}))
    b = start_bridge(env=ENV)
    configure(b, project, storage)
    assert not (root / path_hash("old")).exists()
    assert (root / path_hash("recent")).exists()
    b.wait_for_stderr("removed stale backup session")


def check_tree(storage, versions):
    """Every file directory is complete: meta.json parses, its count matches its entries, and each
    slot holds exactly the bytes of the backup that meta.json names there."""
    root = storage / "opencode" / "backups"
    for session in root.iterdir():
        assert_pretty(session / "session.json")
        for d in session.iterdir():
            if not d.is_dir() or d.name.endswith(".tmp"):
                continue  # an interrupted write's staging directory, never read
            meta = assert_pretty(d / "meta.json")
            assert meta["count"] == len(meta["entries"]) <= 20
            for i, e in enumerate(meta["entries"]):
                assert (d / f"{i}.bak").read_bytes() == versions[e["backup_id"]], (d, i, e["backup_id"])
            assert not any((d / f"{i}.bak").exists() for i in range(meta["count"], 20))


def test_kill_during_snapshots_leaves_a_consistent_tree(start_bridge, project, storage):
    rng = random.Random(19)
    f = project / "big.bin"
    versions = {}  # backup id -> bytes the file held when it was taken
    next_id = 0

    def take(b, size):
        nonlocal next_id
        content = (f"id {next_id} ".encode() * (size // 4 + 1))[:size]
        f.write_bytes(content)
        versions[f"backup-{next_id}"] = content  # known before the answer: the kill may beat it
        assert snapshot(b, f, session="s")["backup_id"] == f"backup-{next_id}"
        next_id += 1

    # Fill the list first, so the killed writes are the renumbering ones of the steady state.
    b = start_bridge(env=ENV)
    configure(b, project, storage)
    for _ in range(20):
        take(b, rng.randint(1000, 50_000))
    b.kill()
    for _ in range(5):
        b = start_bridge(env=ENV)
        configure(b, project, storage)
        timer = threading.Timer(rng.uniform(0.05, 0.5), b.kill)
        timer.start()
        try:
            while True:
                take(b, rng.randint(50_000, 600_000))
        except (AssertionError, BrokenPipeError):
            pass  # the bridge died mid-request, or before the request was fully written
        finally:
            timer.cancel()
            b.kill()
        check_tree(storage, versions)
        # Ids of a new run continue after what the file's list on disk holds.
        meta = json.loads(file_dir(storage, f, session="s").joinpath("meta.json").read_text())
        assert meta["count"] == 20
        next_id = max(int(e["backup_id"].split("-")[1]) for e in meta["entries"]) + 1
