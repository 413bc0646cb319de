"""The call-graph store follows the project: saved files, deletions and renames, ignore-rule
changes, edits made while a build runs or while no bridge ran, a failed refresh retried, a linked
worktree's bridge that never writes, and requests answered while the store's work waits.

The store is read directly with the sqlite3 CLI; `callers` only asks the bridge for its store.
"""
import json
import os
import socket
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest

from callgraph_bridge import call, start_callgraph_bridge
from conftest import Bridge, write_tree

DEADLINE = 30.0
GIT = ["git", "-c", "user.name=t", "-c", "user.email=t@t"]

FILES = {
    "src/util.ts": "export function helper(): number {\n  return 1;\n}\n",
    "src/main.ts": "import { helper } from './util';\nexport function run(): number {\n  return helper();\n}\n",
    "csrc/lib.c": "int lib_value(void) { return 1; }\n",
    "csrc/app.c": "int lib_value(void);\nint app_main(void) { return lib_value(); }\n",
    "vendor/extra.ts": "export function vendored(): number {\n  return 2;\n}\n",
}


# ---------------------------------------------------------------------------------------------
# Reading the store


def store_dir(base: Path) -> Path:
    return base / "store" / "pi" / "callgraph"


def store_key(base: Path) -> str:
    pointers = sorted(store_dir(base).glob("*.current"))
    assert pointers, f"no pointer file in {store_dir(base)}"
    return pointers[0].name[: -len(".current")]


def store_file(base: Path) -> Path:
    """The current generation, as the pointer file names it."""
    pointer = store_dir(base) / f"{store_key(base)}.current"
    return store_dir(base) / pointer.read_text().strip()


def sql(base: Path, query: str) -> list[list[str]]:
    out = subprocess.run(["sqlite3", "-readonly", "-separator", "\t", str(store_file(base)), query],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return [line.split("\t") for line in out.stdout.splitlines()]


def files(base: Path) -> set[str]:
    return {r[0] for r in sql(base, "SELECT path FROM files")}


def node_names(base: Path, path: str) -> set[str]:
    return {r[0] for r in sql(base, f"SELECT name FROM nodes WHERE file_path = '{path}'")}


def edge_targets(base: Path, caller_file: str) -> set[str]:
    return {r[0] for r in sql(base, "SELECT e.target_symbol FROM edges e JOIN nodes n ON n.id = e.source_node "
                                    f"WHERE n.file_path = '{caller_file}'")}


def indexed_at(base: Path) -> dict[str, str]:
    return {r[0]: r[1] for r in sql(base, "SELECT path, indexed_at FROM files")}


# ---------------------------------------------------------------------------------------------
# Driving the bridge


def ask_store(b: Bridge) -> dict:
    """`callers` opens the store, or starts its build."""
    return call(b, "callers", file="src/util.ts", symbol="helper")


def wait_ready(b: Bridge) -> None:
    """Asks for the store until it is no longer being built."""
    deadline = time.monotonic() + DEADLINE
    while ask_store(b).get("code") == "callgraph_building":
        assert time.monotonic() < deadline, b.stderr_text()
        time.sleep(0.1)


def wait_until(b: Bridge, cond, what: str) -> None:
    """Lets the bridge tick (a request runs one) until `cond` holds."""
    deadline = time.monotonic() + DEADLINE
    while not cond():
        assert time.monotonic() < deadline, f"{what}; stderr:\n{b.stderr_text()}"
        b.request({"id": "t", "command": "echo", "text": "tick"})
        time.sleep(0.05)


def settle(b: Bridge, project: Path) -> None:
    """Waits until the watcher has delivered everything written so far: a sentinel written last
    arrives last."""
    sentinel = project / "sentinel.txt"
    seen = b.stderr_text().count("invalidated ")
    sentinel.write_text(str(time.monotonic()))
    wait_until(b, lambda: b.stderr_text().count("invalidated ") > seen, "the sentinel never arrived")


def start(base: Path, wait_ms: int = 60000) -> tuple[Bridge, Path]:
    """A bridge on the project under `base` with its watcher running; the project is written and
    committed on the first start only (the store's key follows the first commit)."""
    root = base / "proj"
    if not root.exists():
        write_tree(root, FILES)
        subprocess.run(GIT + ["-C", str(root), "add", "-A"], check=True)
        subprocess.run(GIT + ["-C", str(root), "commit", "-q", "-m", "init"], check=True)
    b, root = start_callgraph_bridge(base, {}, git=False, watcher=True, wait_ms=wait_ms)
    b.wait_for_stderr(f"watcher started: {root}")
    return b, root


class HeldBuildLock:
    """Holds the store's cross-process build lock as a live process of this host would, so that a
    cold build started meanwhile waits for it."""

    def __init__(self, base: Path):
        self.path = store_dir(base) / f"{store_key(base)}.build.lock"

    def __enter__(self):
        now = int(time.time() * 1000)
        self.path.write_text(json.dumps({"pid": os.getpid(), "hostname": socket.gethostname(),
                                         "created_at_ms": now, "heartbeat_at_ms": now}))
        return self

    def __exit__(self, *exc):
        self.path.unlink(missing_ok=True)


def rebuild_while_locked(b: Bridge, base: Path, root: Path):
    """Configures the same root again (the next use rebuilds) and starts that build while the build
    lock is held; returns the held lock, to be released by the caller."""
    lock = HeldBuildLock(base).__enter__()
    r = b.request({"id": "c2", "command": "configure", "harness": "pi", "project_root": str(root),
                   "storage_dir": str(base / "store")}, timeout=DEADLINE)
    assert r["success"], r
    b.wait_for_stderr(f"watcher started: {root}")
    assert ask_store(b).get("code") == "callgraph_building"
    return lock


@pytest.fixture
def bridge_on(tmp_path):
    started = []

    def go(**kw):
        b, root = start(tmp_path, **kw)
        started.append(b)
        wait_ready(b)
        return b, root

    yield go
    for b in started:
        b.kill()


# ---------------------------------------------------------------------------------------------
# Saves, deletions, renames


@pytest.mark.parametrize("rel,text,caller,callee", [
    ("src/main.ts",
     "import { helper } from './util';\nexport function added(): number {\n  return helper() + 1;\n}\n",
     "added", "helper"),
    ("csrc/app.c", "int lib_value(void);\nint c_added(void) { return lib_value() + 1; }\n", "c_added", "lib_value"),
])
def test_a_save_reaches_the_store(bridge_on, tmp_path, rel, text, caller, callee):
    b, root = bridge_on()
    assert caller not in node_names(tmp_path, rel)
    (root / rel).write_text(text)
    wait_until(b, lambda: caller in node_names(tmp_path, rel), f"{rel} never refreshed")
    assert callee in edge_targets(tmp_path, rel)


def test_a_deleted_and_a_renamed_file_leave_the_store(bridge_on, tmp_path):
    b, root = bridge_on()
    (root / "csrc/lib.c").unlink()
    (root / "src/util.ts").rename(root / "src/tools.ts")
    wait_until(b, lambda: {"src/tools.ts"} <= files(tmp_path) and not {"csrc/lib.c", "src/util.ts"} & files(tmp_path),
               "the deletion or the rename never reached the store")
    assert "helper" in node_names(tmp_path, "src/tools.ts")
    assert not node_names(tmp_path, "src/util.ts")


def test_saves_during_a_build_are_applied_after_install(bridge_on, tmp_path):
    b, root = bridge_on(wait_ms=0)
    lock = rebuild_while_locked(b, tmp_path, root)
    try:
        (root / "src/late.ts").write_text("export function late(): number {\n  return 3;\n}\n")
        (root / "csrc/lib.c").unlink()
        settle(b, root)
    finally:
        lock.__exit__()
    old = store_file(tmp_path)
    wait_ready(b)
    assert store_file(tmp_path) != old
    assert "src/late.ts" in files(tmp_path)
    assert "csrc/lib.c" not in files(tmp_path)


# ---------------------------------------------------------------------------------------------
# A failed refresh


def test_a_refresh_failing_under_a_lock_is_retried_with_the_next_change(bridge_on, tmp_path):
    b, root = bridge_on()
    holder = subprocess.Popen(["sqlite3", str(store_file(tmp_path))], stdin=subprocess.PIPE, text=True)
    try:
        holder.stdin.write("BEGIN EXCLUSIVE;\nSELECT 1;\n.shell sleep 6\nCOMMIT;\n")
        holder.stdin.flush()
        time.sleep(0.3)  # the exclusive lock is taken before the save below
        (root / "src/util.ts").write_text("export function helper(): number {\n  return 1;\n}\n"
                                          "export function retried(): number {\n  return 2;\n}\n")
        b.wait_for_stderr("callgraph store refresh failed: ", timeout=DEADLINE)
        b.wait_for_stderr(" stale after refresh failure", timeout=DEADLINE)
    finally:
        holder.stdin.close()
        holder.wait(timeout=DEADLINE)
    err = b.stderr_text()
    assert ("marked 1 callgraph store file(s) stale after refresh failure" in err
            or "failed to mark callgraph store files stale after refresh failure: " in err), err
    assert "retried" not in node_names(tmp_path, "src/util.ts")

    # Another file's save lists the failed one again.
    (root / "csrc/lib.c").write_text("int lib_value(void) { return 2; }\n")
    wait_until(b, lambda: "retried" in node_names(tmp_path, "src/util.ts"), "the failed file was never retried")


# ---------------------------------------------------------------------------------------------
# Ignore rules


def test_ignoring_a_directory_drops_its_files_and_unignoring_brings_them_back(bridge_on, tmp_path):
    b, root = bridge_on()
    assert "vendor/extra.ts" in files(tmp_path)
    (root / ".qorignore").write_text("vendor/\n")
    wait_until(b, lambda: "vendor/extra.ts" not in files(tmp_path), "the ignored file stayed")
    # Logged once the store has dropped the file, and read from the pipe later still.
    b.wait_for_stderr("callgraph store corpus refresh after ignore-rule change: 4 files", timeout=DEADLINE)
    (root / ".qorignore").write_text("")
    wait_until(b, lambda: "vendor/extra.ts" in files(tmp_path), "the file never came back")


def test_an_ignore_rule_change_during_a_build_applies_once_the_store_is_installed(bridge_on, tmp_path):
    b, root = bridge_on(wait_ms=0)
    lock = rebuild_while_locked(b, tmp_path, root)
    try:
        (root / ".qorignore").write_text("vendor/\n")
        settle(b, root)
    finally:
        lock.__exit__()
    wait_ready(b)
    wait_until(b, lambda: "vendor/extra.ts" not in files(tmp_path), "the build's store kept the ignored file")
    b.wait_for_stderr("callgraph store corpus refresh after ignore-rule change: 4 files", timeout=DEADLINE)


# ---------------------------------------------------------------------------------------------
# Restarts and worktrees


def test_edits_while_no_bridge_ran_are_seen_after_a_restart(bridge_on, tmp_path):
    b, root = bridge_on()
    b.kill()
    git = GIT + ["-C", str(root)]
    subprocess.run(git + ["checkout", "-q", "-b", "other"], check=True)
    (root / "src/branch.ts").write_text("export function onBranch(): number {\n  return 4;\n}\n")
    (root / "csrc/lib.c").unlink()
    subprocess.run(git + ["add", "-A"], check=True)
    subprocess.run(git + ["commit", "-q", "-m", "other"], check=True)
    subprocess.run(git + ["checkout", "-q", "-"], check=True)  # back: branch.ts gone, lib.c back
    subprocess.run(git + ["checkout", "-q", "other"], check=True)
    (root / "src/main.ts").write_text("export function offline(): number {\n  return 5;\n}\n")

    b2, _ = bridge_on()
    wait_until(b2, lambda: "onBranch" in node_names(tmp_path, "src/branch.ts"), "the branch switch was missed")
    wait_until(b2, lambda: "offline" in node_names(tmp_path, "src/main.ts"), "the offline edit was missed")
    assert "csrc/lib.c" not in files(tmp_path)


def test_after_a_restart_the_store_answers_only_once_it_has_caught_up(bridge_on, tmp_path):
    b, root = bridge_on()
    b.kill()
    # The last session renamed helper; the store on disk still holds the old name.
    (root / "src/util.ts").write_text("export function assist(): number {\n  return 1;\n}\n")
    (root / "src/main.ts").write_text(
        "import { assist } from './util';\nexport function run(): number {\n  return assist();\n}\n")
    b2, _ = start(tmp_path, wait_ms=0)
    try:
        assert call(b2, "callers", file="src/util.ts", symbol="assist")["code"] == "callgraph_building"
        deadline = time.monotonic() + DEADLINE
        while (got := call(b2, "callers", file="src/util.ts", symbol="assist")).get("code") == "callgraph_building":
            assert time.monotonic() < deadline, b2.stderr_text()
            time.sleep(0.05)
        assert got["success"] is True, got
        assert got["callers"] == [{"file": "src/main.ts", "callers": [{"symbol": "run", "line": 3}]}]
    finally:
        b2.kill()


def test_an_unchanged_restart_extracts_nothing_again(bridge_on, tmp_path):
    b, root = bridge_on()
    before = indexed_at(tmp_path)
    b.kill()
    time.sleep(1.1)  # indexed_at counts whole seconds: a second extraction would show
    b2, _ = bridge_on()
    settle(b2, root)  # the tick after the open has run
    assert indexed_at(tmp_path) == before


def test_a_worktree_bridge_writes_nothing(bridge_on, tmp_path):
    b, root = bridge_on()
    wt = tmp_path / "wt"
    subprocess.run(GIT + ["-C", str(root), "worktree", "add", "-q", str(wt)], check=True)
    before = sql(tmp_path, "SELECT path, indexed_at, content_hash FROM files ORDER BY path")
    listing = sorted(p.name for p in store_dir(tmp_path).iterdir())

    w = Bridge(env={"HOME": str(tmp_path / "home"), "QOR_CACHE_DIR": str(tmp_path / "cache")})
    try:
        r = w.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(wt),
                       "storage_dir": str(tmp_path / "store")}, timeout=DEADLINE)
        assert r["success"], r
        w.wait_for_stderr(f"watcher started: {wt}")
        ask_store(w)
        (wt / "src/util.ts").write_text("export function wtOnly(): number {\n  return 6;\n}\n")
        (wt / ".qorignore").write_text("vendor/\n")
        settle(w, wt)
        settle(w, wt)  # and one tick after the open
    finally:
        w.kill()
    assert sql(tmp_path, "SELECT path, indexed_at, content_hash FROM files ORDER BY path") == before
    assert sorted(p.name for p in store_dir(tmp_path).iterdir()) == listing


# ---------------------------------------------------------------------------------------------
# The store's work runs off the main thread


class StoreWriteLock:
    """Holds the write lock of the store's current generation until released, as another writer
    would: the store's refreshes and rebuilds wait for it (up to their busy timeout), readers do not."""

    def __init__(self, base: Path):
        self.conn = sqlite3.connect(str(store_file(base)), isolation_level=None, timeout=DEADLINE)
        self.conn.execute("BEGIN EXCLUSIVE")

    def release(self):
        self.conn.execute("COMMIT")
        self.conn.close()


def wait_for_another(b: Bridge, needle: str, seen: int) -> None:
    """Waits, without sending a request, until `needle` has been logged more than `seen` times."""
    deadline = time.monotonic() + DEADLINE
    while b.stderr_text().count(needle) <= seen:
        assert time.monotonic() < deadline, f"{needle!r} never logged again; stderr:\n{b.stderr_text()}"
        time.sleep(0.02)


# A saved file's refresh reads first, and a read-then-write transaction gives up on a held write
# lock at once; what waits for the lock is the stale marking that follows its failure. The corpus
# rebuild waits for the lock itself.
@pytest.mark.parametrize("change,ending,outcome", [
    ("save", " stale after refresh failure", "failed to mark callgraph store files stale after refresh failure: "),
    ("ignore rule", "callgraph store corpus refresh after ignore-rule change",
     "callgraph store corpus refresh after ignore-rule change failed: "),
])
def test_requests_are_answered_while_the_store_waits_for_a_lock(bridge_on, tmp_path, change, ending, outcome):
    b, root = bridge_on()
    lock = StoreWriteLock(tmp_path)
    try:
        seen = b.stderr_text().count("invalidated ")
        if change == "save":
            (root / "src/util.ts").write_text("export function helper(): number {\n  return 1;\n}\n"
                                              "export function waited(): number {\n  return 2;\n}\n")
        else:
            (root / ".qorignore").write_text("vendor/\n")
        # The change step has handed the store its work by the time it logs.
        wait_for_another(b, "invalidated ", seen)
        assert call(b, "ping") == {"success": True, "command": "pong"}
        assert call(b, "status")["success"] is True
        answered = b.stderr_text()
        assert ending not in answered, answered
        # Only now, the lock still held, does the store's work give up waiting for it.
        b.wait_for_stderr(outcome, timeout=DEADLINE)
    finally:
        lock.release()
