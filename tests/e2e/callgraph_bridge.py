"""A bridge configured on a fixture project whose call-graph store is built on first use.

The first store-backed command waits for the cold build (QOR_CALLGRAPH_BUILD_WAIT_MS), so a test
sees a ready store without polling. The store lives under `<base>/store`.
"""
from pathlib import Path

from conftest import Bridge, write_tree

TIMEOUT = 60.0


def start_callgraph_bridge(base: Path, files: dict, env: dict | None = None, git: bool = True,
                           wait_ms: int = 60000, watcher: bool = False, wrapper: tuple = (),
                           **configure) -> tuple[Bridge, Path]:
    """Writes `files` under `base/proj`, starts a bridge (under `wrapper`) and configures it there."""
    root = base / "proj"
    root.mkdir(parents=True, exist_ok=True)
    write_tree(root, files, git=git)
    full_env = {"HOME": str(base / "home"), "QOR_CACHE_DIR": str(base / "cache"),
                "QOR_CALLGRAPH_BUILD_WAIT_MS": str(wait_ms)}
    if not watcher:
        full_env["QOR_TEST_DISABLE_FILE_WATCHER"] = "1"
    full_env.update(env or {})
    b = Bridge(env=full_env, wrapper=wrapper)
    r = b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(root),
                   "storage_dir": str(base / "store"), **configure}, timeout=TIMEOUT)
    assert r["success"] is True, r
    return b, root


def call(b: Bridge, command: str, **params) -> dict:
    """The response of one command, without its id."""
    r = b.request({"id": "r", "command": command, **params}, timeout=TIMEOUT)
    return {k: v for k, v in r.items() if k != "id"}
