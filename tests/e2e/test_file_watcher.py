"""The project file watcher end to end: files changed outside qor reach the idle tick, which
drops the symbol-cache entries of the changed files and says so ("invalidated N files")."""

import re
import time

import pytest

from conftest import Bridge, write_tree

INVALIDATED = re.compile(r"invalidated (\d+) files")


def make_project(root):
    files = {
        "src/a.ts": "export const a = 1;\n",
        "ign/x.ts": "ignored by .gitignore\n",
        "node_modules/m/index.ts": "dependency\n",
        "target/debug/out.ts": "build output\n",
        "build/out.ts": "build output\n",
        ".gitignore": "ign/\n*.log\n",
    }
    return write_tree(root, files)


@pytest.fixture
def project(tmp_path):
    return make_project(tmp_path / "proj")


@pytest.fixture
def watched(project, tmp_path):
    """A bridge configured on the project, its watcher running."""
    home = tmp_path / "home"
    home.mkdir()
    b = Bridge(env={"HOME": str(home), "QOR_CACHE_DIR": str(tmp_path / "cache")})
    resp = b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(project)})
    assert resp["success"], resp
    b.wait_for_stderr(f"watcher started: {project}")
    yield b
    b.kill()


def counts(b):
    return [int(m.group(1)) for m in INVALIDATED.finditer(b.stderr_text())]


def wait_for_new_counts(b, seen, timeout=10.0):
    """Waits for invalidation lines beyond the first `seen`, then until no further one comes for
    a few ticks; returns the new counts."""
    deadline = time.monotonic() + timeout
    while len(counts(b)) <= seen:
        assert time.monotonic() < deadline, f"no invalidation; stderr:\n{b.stderr_text()}"
        time.sleep(0.02)
    stable_since, last = time.monotonic(), len(counts(b))
    while time.monotonic() - stable_since < 0.8:
        time.sleep(0.05)
        if len(counts(b)) != last:
            stable_since, last = time.monotonic(), len(counts(b))
    return counts(b)[seen:]


def test_a_file_changed_outside_qor_is_invalidated(watched, project):
    (project / "src/a.ts").write_text("export const a = 2;\n")
    assert wait_for_new_counts(watched, 0) == [1]


@pytest.mark.parametrize(
    "rel",
    ["node_modules/m/index.ts", "node_modules/new/pkg.ts", "target/debug/out.ts", "ign/x.ts", "ign/new.ts",
     "src/debug.log", ".git/hooks/post-commit", "build/out.ts"],
)
def test_changes_in_ignored_and_excluded_directories_produce_nothing(watched, project, rel):
    p = project / rel
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_text("changed\n")
    # Events reach the bridge in order: once the sentinel is in, the change above was judged.
    (project / "src/sentinel.ts").write_text("x\n")
    assert wait_for_new_counts(watched, 0) == [1]


def test_directory_created_after_configure_is_watched(watched, project):
    deep = project / "new/deep"
    deep.mkdir(parents=True)
    (deep / "f.ts").write_text("1\n")
    first = wait_for_new_counts(watched, 0)
    assert sum(first) >= 1
    (deep / "f.ts").write_text("2\n")
    assert wait_for_new_counts(watched, len(first)) == [1]


def test_ignore_file_edit_changes_what_is_ignored(watched, project):
    (project / "ign/x.ts").write_text("still ignored\n")
    (project / "src/sentinel.ts").write_text("x\n")
    assert wait_for_new_counts(watched, 0) == [1]

    (project / ".gitignore").write_text("*.log\n")
    assert wait_for_new_counts(watched, 1) == [1]  # the ignore file itself
    # The matcher was rebuilt and the watcher now covers the directory it no longer ignores.
    assert watched.stderr_text().count(f"watcher started: {project}") == 2
    (project / "ign/x.ts").write_text("counted now\n")
    assert wait_for_new_counts(watched, 2) == [1]


def test_burst_of_a_thousand_changes_is_coalesced(watched, project):
    files = [project / f"src/f{i}.ts" for i in range(10)]
    for f in files:
        f.write_text("0\n")
    seen = len(wait_for_new_counts(watched, 0))
    for i in range(1000):
        files[i % 10].write_text(f"{i}\n")
    burst = wait_for_new_counts(watched, seen)
    # One line per tick, each path at most once in it.
    assert all(1 <= n <= 10 for n in burst), burst
    assert len(burst) < 100, burst


@pytest.mark.parametrize("value,started", [("1", False), ("true", True)])
def test_disable_switch_acts_only_on_exactly_one(project, tmp_path, value, started):
    home = tmp_path / "home"
    home.mkdir()
    b = Bridge(env={"HOME": str(home), "QOR_CACHE_DIR": str(tmp_path / "cache"), "QOR_TEST_DISABLE_FILE_WATCHER": value})
    try:
        resp = b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(project)})
        assert resp["success"], resp
        if started:
            b.wait_for_stderr("watcher started: ")
        else:
            (project / "src/a.ts").write_text("changed\n")
            time.sleep(1.0)  # a few idle ticks
            b.close_stdin()
            assert b.wait() == 0
            assert "watcher started" not in b.stderr_text()
            assert counts(b) == []
    finally:
        b.kill()


def test_home_root_is_not_watched_and_silences_the_previous_watcher(watched, project, tmp_path):
    home = tmp_path / "home"
    resp = watched.request({"id": "h", "command": "configure", "harness": "pi", "project_root": str(home)})
    assert resp["success"], resp
    (project / "src/a.ts").write_text("changed after leaving the project\n")
    (home / "note.ts").write_text("x\n")
    time.sleep(1.0)  # a few idle ticks
    watched.close_stdin()
    assert watched.wait() == 0
    assert counts(watched) == []
    assert watched.stderr_text().count("watcher started: ") == 1
