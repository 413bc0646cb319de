"""The migrate-storage mode of the real binary over a legacy storage root built like a real one:
exit codes, the files it leaves, its JSON-lines log and the --status report."""

import json
import os
import socket
import sqlite3
import stat
import subprocess
import time
from pathlib import Path

import pytest

from conftest import qor_bin

PER_HARNESS = ["bash-tasks", "backups", "filters", "last_announced_version", "last-update-check.json",
               "warned_tools.json"]
SHARED = ["index", "onnxruntime", "semantic", "symbols"]
LAYOUT = ["bash-tasks", "backups", "filters", "index", "last_announced_version", "onnxruntime",
          "last-update-check.json", "semantic", "symbols", "trusted-filter-projects.json", "warned_tools.json"]


def migrate(*args, cwd=None, timeout=60):
    return subprocess.run([qor_bin(), "migrate-storage", *map(str, args)], capture_output=True, cwd=cwd,
                          timeout=timeout)


def write(path: Path, data, mode=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    path.write_bytes(data)
    if mode is not None:
        path.chmod(mode)


def build_legacy_root(root: Path) -> None:
    """What a legacy storage root holds after some weeks of use."""
    write(root / "backups" / "3f2a9c" / "meta.json", '{"path":"/home/u/p/src/main.rs","count":2}')
    write(root / "backups" / "3f2a9c" / "1.bak", "fn main() { println!(\"v1\"); }\n", 0o600)
    write(root / "backups" / "3f2a9c" / "2.bak", "fn main() { println!(\"v2\"); }\n", 0o600)
    write(root / "bash-tasks" / "task-0001" / "meta.json", '{"command":"cargo build","status":"done"}')
    write(root / "bash-tasks" / "task-0001" / "output.log", "Compiling p v0.1.0\n" * 200)
    write(root / "bash-tasks" / "task-0001" / "run.sh", "#!/bin/sh\ncargo build\n", 0o755)
    write(root / "filters" / "3c1d.toml", '[[filter]]\nmatch = "cargo test"\n')
    write(root / "index" / "proj-a1b2" / "trigrams.bin", os.urandom(4096))
    write(root / "index" / "proj-a1b2" / "meta.json", '{"version":3}')
    write(root / "index" / "proj-c3d4" / "trigrams.bin", os.urandom(1024))
    write(root / "onnxruntime" / "libonnxruntime.so.1.23.0", os.urandom(8192), 0o755)
    write(root / "semantic" / "proj-a1b2" / "vectors.bin", os.urandom(3000))
    write(root / "symbols" / "proj-a1b2" / "symbols.bin", os.urandom(700))
    write(root / "last_announced_version", "0.35.0\n")
    write(root / "last-update-check.json", '{"checked_at":1733000000}')
    write(root / "warned_tools.json", '["biome"]')
    write(root / "trusted-filter-projects.json", '["/home/u/p","/home/u/q","/home/u/p"]')
    # Not part of the layout: stays behind, untouched.
    db = sqlite3.connect(root / "qor.db")
    db.execute("CREATE TABLE harness_state (k TEXT PRIMARY KEY, v TEXT)")
    db.execute("INSERT INTO harness_state VALUES ('a','b')")
    db.commit()
    db.close()
    # Links must be copied as links: following these would copy the machine or never end.
    os.symlink("/", root / "backups" / "3f2a9c" / "root-link")
    os.symlink("..", root / "index" / "proj-a1b2" / "loop")


def snapshot(root: Path) -> dict:
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = Path(dirpath) / name
            st = p.lstat()
            if stat.S_ISLNK(st.st_mode):
                out[str(p.relative_to(root))] = ("link", os.readlink(p))
            elif stat.S_ISREG(st.st_mode):
                out[str(p.relative_to(root))] = ("file", p.read_bytes(), stat.S_IMODE(st.st_mode))
    return out


def log_records(log: Path) -> list:
    lines = log.read_text().splitlines()
    records = [json.loads(line) for line in lines]
    for line, rec in zip(lines, records):
        # Compact, keys in byte order.
        assert line == json.dumps(rec, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    return records


@pytest.fixture
def roots(tmp_path):
    legacy, new, log = tmp_path / "legacy", tmp_path / "new", tmp_path / "logs" / "migrate.jsonl"
    build_legacy_root(legacy)
    return legacy, new, log


def run(legacy, new, log, harness="opencode", **kw):
    return migrate("--from", legacy, "--to", new, "--harness", harness, "--log", log, **kw)


@pytest.mark.parametrize("harness", ["opencode", "pi"])
def test_full_migration_then_idempotent_rerun(roots, harness):
    legacy, new, log = roots
    before = snapshot(legacy)
    r = run(legacy, new, log, harness)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")

    # Every item arrived with its bytes and permission bits; links stayed links.
    after = snapshot(new)
    for rel, value in before.items():
        top = rel.split("/")[0]
        if top in PER_HARNESS:
            assert after[f"{harness}/{rel}"] == value
        elif top in SHARED:
            assert after[rel] == value
    assert after["index/proj-a1b2/loop"] == ("link", "..")
    assert after[f"{harness}/backups/3f2a9c/root-link"] == ("link", "/")
    assert json.loads((new / "trusted-filter-projects.json").read_text()) == ["/home/u/p", "/home/u/q"]
    assert not (new / "qor.db").exists()
    assert not any(name.startswith("staging-") for p in after for name in p.split("/"))
    assert not (new / ".qor" / "migration.lock").exists()

    # The legacy root only gained its marker.
    assert snapshot(legacy) == {**before, ".migrated_to_quillbern": snapshot(legacy)[".migrated_to_quillbern"]}
    for marker in (legacy / ".migrated_to_quillbern", new / harness / ".migrated_from_legacy"):
        text = marker.read_text()
        assert text.endswith("}\n") and text.count("\n") == 1
        m = json.loads(text)
        assert list(m) == ["timestamp", "source_path", "target_path", "harness", "qor_version"]
        assert (m["source_path"], m["target_path"], m["harness"], m["qor_version"]) == (
            str(legacy), str(new), harness, "0.36.1")

    records = log_records(log)
    assert [rec["step"] for rec in records] == ["start", "preflight"] + ["copy"] * 11 + ["complete"]
    assert all(rec["harness"] == harness for rec in records)
    assert records[0] == {**records[0], "from": str(legacy), "to": str(new), "level": "info"}
    pre = records[1]
    legacy_bytes = sum(v[1].__len__() for k, v in before.items() if v[0] == "file")
    assert (pre["bytes_source"], pre["bytes_required"], pre["ok"]) == (legacy_bytes, 2 * legacy_bytes, True)
    copies = records[2:13]
    assert [c["subtree"] for c in copies] == LAYOUT
    assert all(c["status"] == "ok" and c["level"] == "info" for c in copies)
    by_name = {c["subtree"]: c for c in copies}
    assert by_name["trusted-filter-projects.json"]["entries"] == 2
    assert by_name["index"]["bytes"] == 4096 + len('{"version":3}') + 1024
    assert records[-1]["status"] == "ok" and isinstance(records[-1]["duration_ms"], int)
    assert all(r["ts"].endswith("Z") and len(r["ts"]) == 24 for r in records)

    # A second run sees both markers, appends two records and takes no lock.
    r = run(legacy, new, log, harness)
    assert r.returncode == 0
    again = log_records(log)[len(records):]
    assert [(x["step"], x.get("status")) for x in again] == [("start", None), ("marker_check", "already_migrated")]

    status = migrate("--status", "--to", new, "--harness", harness, "--from", legacy)
    assert status.returncode == 0 and status.stderr == b""
    rep = json.loads(status.stdout)
    assert status.stdout == (json.dumps(rep, separators=(",", ":"), sort_keys=True) + "\n").encode()
    marker = json.loads((new / harness / ".migrated_from_legacy").read_text())
    assert rep == {
        "harness": harness, "target_root": str(new), "migrated": True,
        "marker_path": str(new / harness / ".migrated_from_legacy"), "migrated_at": marker["timestamp"],
        "source_path": str(legacy), "qor_version": "0.36.1",
        "source_marker_path": str(legacy / ".migrated_to_quillbern"), "source_marker_present": True,
        "partial_state": False,
    }


def test_status_of_a_root_never_migrated(tmp_path):
    r = migrate("--status", "--to", tmp_path / "new", "--harness", "opencode")
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == ('{"harness":"opencode","migrated":false,"target_root":"%s"}\n' % (tmp_path / "new")).encode()
    assert not (tmp_path / "new").exists()


def test_existing_items_are_never_overwritten(roots):
    legacy, new, log = roots
    write(new / "opencode" / "warned_tools.json", '["mine"]')
    (new / "opencode" / "backups").mkdir(parents=True)
    write(new / "index" / "proj-a1b2" / "meta.json", '{"version":4}')
    write(new / "trusted-filter-projects.json", '["/home/u/q","/srv/r"]')
    assert run(legacy, new, log).returncode == 0
    assert (new / "opencode" / "warned_tools.json").read_text() == '["mine"]'
    assert list((new / "opencode" / "backups").iterdir()) == []
    assert (new / "index" / "proj-a1b2" / "meta.json").read_text() == '{"version":4}'
    assert (new / "index" / "proj-c3d4" / "trigrams.bin").exists()
    assert json.loads((new / "trusted-filter-projects.json").read_text()) == ["/home/u/q", "/srv/r", "/home/u/p"]
    warns = [(c["subtree"], c.get("path")) for c in log_records(log) if c["level"] == "warn"]
    assert warns == [("backups", None), ("index", str(new / "index" / "proj-a1b2")), ("warned_tools.json", None)]


def test_missing_legacy_root_is_a_no_op_that_marks_the_target(tmp_path):
    new, log = tmp_path / "new", tmp_path / "log.jsonl"
    r = run(tmp_path / "absent", new, log, "pi")
    assert r.returncode == 0
    assert (new / "pi" / ".migrated_from_legacy").is_file()
    assert not (tmp_path / "absent").exists()
    records = log_records(log)
    assert [x["step"] for x in records] == ["start", "preflight", "complete"]
    assert (records[1]["bytes_source"], records[1]["ok"]) == (0, True)


def unreadable_by_fifo(legacy: Path):
    os.mkfifo(legacy / "index" / "proj-a1b2" / "socket-like")
    return legacy / "index" / "proj-a1b2" / "socket-like"


def unreadable_by_permissions(legacy: Path):
    if os.geteuid() == 0:
        pytest.skip("permission bits do not stop root")
    (legacy / "backups" / "3f2a9c").chmod(0)
    return legacy / "backups" / "3f2a9c"


@pytest.mark.parametrize("make_unreadable", [unreadable_by_fifo, unreadable_by_permissions])
def test_unreadable_source_exits_1_before_any_copy(roots, make_unreadable):
    legacy, new, log = roots
    spoiled = make_unreadable(legacy)
    try:
        r = run(legacy, new, log)
    finally:
        if spoiled.is_dir():
            spoiled.chmod(0o700)
    assert r.returncode == 1
    last = log_records(log)[-1]
    assert (last["step"], last["status"], last["path"], last["level"]) == (
        "preflight", "source_unreadable", str(legacy), "error")
    assert "(os error " in last["error"]
    assert not (new / "opencode").exists()


def test_lock_held_by_a_live_process_exits_3(roots):
    legacy, new, log = roots
    (new / ".qor").mkdir(parents=True)
    now = int(time.time() * 1000)
    # This test process is the live holder: a live holder on this host is never broken.
    holder = {"pid": os.getpid(), "hostname": socket.gethostname(), "created_at_ms": now, "heartbeat_at_ms": now}
    (new / ".qor" / "migration.lock").write_text(json.dumps(holder, separators=(",", ":")) + "\n")
    r = run(legacy, new, log, timeout=90)
    assert r.returncode == 3
    last = log_records(log)[-1]
    assert (last["step"], last["status"], last["path"]) == ("lock", "timeout", str(new / ".qor" / "migration.lock"))
    assert (new / ".qor" / "migration.lock").exists()
    assert not (new / "opencode").exists()


def test_target_marker_unwritable_exits_4_and_status_shows_the_partial_state(roots):
    legacy, new, log = roots
    blocker = new / "opencode" / ".migrated_from_legacy"
    write(blocker / "in-the-way", "")
    r = run(legacy, new, log)
    assert r.returncode == 4
    last = log_records(log)[-1]
    assert (last["step"], last["path"]) == ("marker", str(blocker))
    assert (legacy / ".migrated_to_quillbern").is_file()

    (blocker / "in-the-way").unlink()
    blocker.rmdir()
    st = json.loads(migrate("--status", "--to", new, "--harness", "opencode", "--from", legacy).stdout)
    assert (st["migrated"], st["source_marker_present"], st["partial_state"]) == (False, True, True)

    # The next run completes: what is there is skipped, both markers are written.
    assert run(legacy, new, log).returncode == 0
    st = json.loads(migrate("--status", "--to", new, "--harness", "opencode", "--from", legacy).stdout)
    assert (st["migrated"], st["partial_state"]) == (True, False)


def test_failed_entry_exits_5_copies_the_rest_and_writes_no_marker(roots):
    legacy, new, log = roots
    write(new / "index", "a file where a directory belongs")
    r = run(legacy, new, log)
    assert r.returncode == 5
    records = log_records(log)
    failed = [x for x in records if x["step"] == "copy" and x["level"] == "error"]
    assert [(x["subtree"], x["status"]) for x in failed] == [("index", "error")]
    assert records[-1] == {**records[-1], "step": "complete", "status": "failed", "level": "error"}
    assert (new / "symbols" / "proj-a1b2" / "symbols.bin").exists()
    assert (new / "opencode" / "warned_tools.json").exists()
    assert not (legacy / ".migrated_to_quillbern").exists()
    assert not (new / "opencode" / ".migrated_from_legacy").exists()


def test_unopenable_log_warns_once_and_changes_nothing_else(roots):
    legacy, new, _ = roots
    write(legacy.parent / "blocker", "")
    r = run(legacy, new, legacy.parent / "blocker" / "log.jsonl")
    assert r.returncode == 0
    assert r.stderr == b"log write failed; continuing migration\n"
    assert (new / "opencode" / ".migrated_from_legacy").is_file()


def test_flag_values_are_taken_as_given_and_relative_paths_stay_relative(tmp_path):
    # --from's value is "--to" and --log's value is "--status": relative paths in the working
    # directory, as written.
    write(tmp_path / "--to" / "warned_tools.json", "[]")
    r = migrate("--from", "--to", "--to", "new", "--harness", "pi", "--log", "--status", cwd=tmp_path)
    assert r.returncode == 0
    assert (tmp_path / "new" / "pi" / "warned_tools.json").read_text() == "[]"
    first = json.loads((tmp_path / "--status").read_text().splitlines()[0])
    assert (first["from"], first["to"]) == ("--to", "new")
