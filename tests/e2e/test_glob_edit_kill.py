"""A glob edit_match over 1,000 files killed at a random instant: every file holds its old text or
its new text, never anything else, and one undo after a restart puts every file back, with a storage
directory configured or without one."""

import random
import time

import pytest

from conftest import Bridge

FILES = 1000
RUNS = 20
TIMEOUT = 180


def old_text(i):
    return f"export function f{i}(x: number): number {{\n  const count = 1;\n  return x + count;\n}}\n"


def new_text(i):
    return old_text(i).replace("count = 1;", "count = 2;")


def paths(project):
    return [project / f"m{i // 100}" / f"f{i}.ts" for i in range(FILES)]


def make_project(root):
    root.mkdir(parents=True)
    for i, p in enumerate(paths(root)):
        p.parent.mkdir(exist_ok=True)
        p.write_text(old_text(i))
    return root


def start(start_bridge, project, storage, tmp_path):
    b = start_bridge(env={"QOR_TEST_DISABLE_FILE_WATCHER": "1", "QOR_CACHE_DIR": str(tmp_path / "cache")})
    where = {"storage_dir": str(storage)} if storage else {}
    resp = b.request({"id": "c", "command": "configure", "harness": "opencode", "project_root": str(project),
                      **where}, timeout=TIMEOUT)
    assert resp["success"], resp
    return b


EDIT = {"id": "e", "command": "edit_match", "file": "**/*.ts", "match": "count = 1;", "replacement": "count = 2;"}


@pytest.fixture(scope="module")
def edit_seconds(tmp_path_factory):
    """How long one whole edit takes on this machine, so that the kills fall inside one."""
    tmp = tmp_path_factory.mktemp("whole")
    project = make_project(tmp / "proj")
    b = start(Bridge, project, tmp / "store", tmp)
    began = time.monotonic()
    resp = b.request(EDIT, timeout=TIMEOUT)
    took = time.monotonic() - began
    assert resp["success"] and resp["total_files"] == FILES, resp
    assert [p.read_text() for p in paths(project)] == [new_text(i) for i in range(FILES)]
    b.close_stdin()
    b.wait()
    b.kill()
    return took


@pytest.mark.parametrize("run", range(RUNS))
def test_a_killed_glob_edit_leaves_whole_files_and_one_undo_takes_it_back(run, edit_seconds, start_bridge, tmp_path):
    project = make_project(tmp_path / "proj")
    # Every other run keeps its backups under the default cache root: no storage directory is needed
    # for the way back.
    storage = tmp_path / "store" if run % 2 == 0 else None
    b = start(start_bridge, project, storage, tmp_path)
    b.send(EDIT)
    time.sleep(random.Random(run).uniform(0, edit_seconds))
    b.kill()

    states = []
    for i, p in enumerate(paths(project)):
        text = p.read_text()
        assert text in (old_text(i), new_text(i)), (p, text)
        states.append(text == new_text(i))

    b = start(start_bridge, project, storage, tmp_path)
    resp = b.request({"id": "u", "command": "undo"}, timeout=TIMEOUT)
    # Killed before its backups were complete, the edit had written nothing, and so may leave
    # nothing to undo.
    assert resp["success"] or (not any(states) and resp["code"] == "no_undo_history"), resp
    assert [p.read_text() for p in paths(project)] == [old_text(i) for i in range(FILES)]
    b.close_stdin()
    b.wait()
