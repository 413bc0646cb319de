"""status and the "status_changed" push: the exact snapshot before configure, what configure fills
in, and one coalesced frame per burst of changes."""

import json
import subprocess
import time

from conftest import Bridge

BEFORE_CONFIGURE = {
    "cache_role": "not_initialized",
    "canonical_root": None,
    "checkpoints_total": 0,
    "compression": {
        "project": {"compressed_tokens": 0, "events": 0, "original_tokens": 0, "savings_tokens": 0},
        "session": {"compressed_tokens": 0, "events": 0, "original_tokens": 0, "savings_tokens": 0},
    },
    "degraded": False,
    "degraded_reasons": [],
    "disk": {"project_cache_key": None, "semantic_disk_bytes": 0, "storage_dir": None, "trigram_disk_bytes": 0},
    "features": {
        "callgraph_store": False,
        "format_on_edit": True,
        "restrict_to_project_root": False,
        "search_index": False,
        "semantic_search": False,
        "validate_on_edit": "off",
    },
    "lsp_servers": 0,
    "project_root": None,
    "search_index": {"status": "disabled"},
    "semantic_index": {"backend": "fastembed", "model": "all-MiniLM-L6-v2", "refreshing_count": 0,
                       "state": "disabled", "status": "disabled"},
    "session": {"checkpoints": 0, "id": "__default__", "tracked_files": 0},
    "status_bar": None,
    "storage_dir": None,
    "symbol_cache": {"local_entries": 0, "warm_entries": 0},
    "version": "0.36.1",
}


def test_status_before_configure_is_exact(bridge):
    resp = bridge.request({"id": "s", "command": "status"})
    assert resp == {"id": "s", "success": True, **BEFORE_CONFIGURE}
    # Keys come out in byte order.
    bridge.send({"id": "t", "command": "status"})
    line = bridge.read_line().decode()
    keys = list(json.loads(line).keys())[2:]
    assert keys == sorted(keys)


def test_status_after_configure_and_one_frame_per_burst(tmp_path):
    root = tmp_path / "proj"
    (root / "src").mkdir(parents=True)
    (root / "src" / "a.ts").write_text("export function a() {}\n")
    subprocess.run(["git", "init", "-q", str(root)], check=True)
    store = tmp_path / "store"
    b = Bridge(env={"HOME": str(tmp_path), "QOR_CACHE_DIR": str(tmp_path / "cache")})
    try:
        for i in range(3):  # a burst of three publications
            r = b.request({"id": f"c{i}", "command": "configure", "harness": "opencode", "project_root": str(root),
                           "storage_dir": str(store), "validate_on_edit": "full"})
            assert r["success"] is True
        started = time.monotonic()
        frame = b.read_frame(timeout=5)
        while frame["type"] == "configure_warnings":  # the tool warnings each configure pushes
            frame = b.read_frame(timeout=5)
        assert frame["type"] == "status_changed"
        assert list(frame.keys()) == ["type", "session_id", "snapshot"]
        assert frame["session_id"] is None
        snap = frame["snapshot"]
        assert "session" not in snap
        assert list(snap["compression"].keys()) == ["project"]
        assert snap["cache_role"] == "main"
        assert snap["canonical_root"] == str(root.resolve())
        assert snap["features"]["validate_on_edit"] == "full"
        assert snap["disk"]["storage_dir"] == str(store)
        assert len(snap["disk"]["project_cache_key"]) == 16
        # The burst is coalesced: on a loaded machine the three configures may straddle the
        # one-second throttle, so one more frame is allowed, never a frame per publication. The
        # configure_warnings frames of the three configures may come in between.
        status_frames = 0
        while not b.no_status_frame_within(1.5):
            status_frames += 1
        assert status_frames <= 1
        assert time.monotonic() - started < 5

        resp = b.request({"id": "s", "command": "status", "session_id": "ses_x"})
        assert resp["session"] == {"checkpoints": 0, "id": "ses_x", "tracked_files": 0}
        assert resp["compression"]["session"]["events"] == 0
    finally:
        b.kill()


def test_ping_and_status_carry_no_status_bar_before_inspections(bridge):
    assert "status_bar" not in bridge.request({"id": "p", "command": "ping"})
    assert bridge.request({"id": "e", "command": "echo", "message": "m"}) == {"id": "e", "success": True, "message": "m"}
