"""The trigram search index end to end: built in the background after configure, kept fresh by the
file watcher, stored in cache.bin and reused by the next bridge, rebuilt when the ignore rules
changed between runs."""

import time

import pytest

from conftest import Bridge, write_tree

FILES = {
    "src/a.ts": "export const alpha = 1;\n",
    "src/b.py": "def beta():\n    return 2\n",
    "README.md": "# project\n",
    "ign/skip.ts": "ignored\n",
    ".gitignore": "ign/\n",
}


@pytest.fixture
def project(tmp_path):
    return write_tree(tmp_path / "proj", FILES)


def start(tmp_path, project, expect_reused):
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    b = Bridge(env={"HOME": str(home), "QOR_CACHE_DIR": str(tmp_path / "cache")})
    resp = b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(project),
                      "search_index": True})
    assert resp["success"], resp
    assert resp["search_index_cache_reused"] is expect_reused
    return b


def search_status(b):
    resp = b.request({"id": "s", "command": "status"})
    assert resp["success"], resp
    return resp["search_index"]


def wait_for(b, predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        status = search_status(b)
        if predicate(status):
            return status
        assert time.monotonic() < deadline, f"search index status stayed {status}; stderr:\n{b.stderr_text()}"
        time.sleep(0.1)


def test_build_refresh_and_reuse(tmp_path, project):
    b = start(tmp_path, project, expect_reused=False)
    try:
        ready = wait_for(b, lambda s: s["status"] == "ready")
        # grep's walk reads hidden files, so .gitignore is held too; ign/ is ignored.
        assert ready["files"] == 4
        assert ready["trigrams"] > 0
        b.wait_for_stderr("search index cold build: 4 files")

        (project / "src" / "c.ts").write_text("export const gamma = 3;\n")
        wait_for(b, lambda s: s.get("files") == 5)
        (project / "README.md").unlink()
        wait_for(b, lambda s: s.get("files") == 4)
        b.close_stdin()
        assert b.wait() == 0
    finally:
        b.kill()
    assert list((tmp_path / "cache" / "index").glob("*/cache.bin"))

    # A second bridge reads the cache and is ready at once, with a file edited in between.
    (project / "src" / "a.ts").write_text("export const alpha_changed = 1;\n")
    b2 = start(tmp_path, project, expect_reused=True)
    try:
        status = search_status(b2)
        assert status["status"] == "ready" and status["files"] == 4
        assert "search index: refreshed 1 stale file(s) from disk cache" in b2.wait_for_stderr("refreshed 1 stale")
    finally:
        b2.kill()


def build_and_stop(tmp_path, project):
    """A first bridge builds the index and writes cache.bin when it is done."""
    b = start(tmp_path, project, expect_reused=False)
    try:
        wait_for(b, lambda s: s["status"] == "ready")
        b.close_stdin()
        b.wait()
    finally:
        b.kill()


def test_changed_ignore_rules_force_a_fresh_build(tmp_path, project):
    build_and_stop(tmp_path, project)
    (project / ".gitignore").write_text("ign/\n*.md\n")
    b2 = start(tmp_path, project, expect_reused=False)
    try:
        assert wait_for(b2, lambda s: s["status"] == "ready")["files"] == 3
    finally:
        b2.kill()


@pytest.mark.parametrize("damage", ["truncate", "flip"])
def test_damaged_cache_is_rebuilt(tmp_path, project, damage):
    build_and_stop(tmp_path, project)
    [cache] = list((tmp_path / "cache" / "index").glob("*/cache.bin"))
    data = bytearray(cache.read_bytes())
    if damage == "truncate":
        data = data[: len(data) // 2]
    else:
        data[len(data) // 3] ^= 0xFF
    cache.write_bytes(bytes(data))
    b2 = start(tmp_path, project, expect_reused=False)
    try:
        assert wait_for(b2, lambda s: s["status"] == "ready")["files"] == 4
    finally:
        b2.kill()
    assert len(cache.read_bytes()) > len(data) or damage == "flip"
