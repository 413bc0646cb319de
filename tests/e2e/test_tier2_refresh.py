"""The background Tier-2 refresh end to end: a configured bridge warms the dead_code,
unused_exports and duplicates inspections on its own, the status bar shows their counts, and an
edit to the project is picked up by a later refresh. The schedule's minutes run in hundredths
(QOR_TEST_TIER2_TIME_SCALE), so the warm refresh comes 0.9 s after configure and the next one no
sooner than 3 s after it."""

import time

from conftest import Bridge, write_tree

WARM = ('tier2 refresh scheduled: reason=configure_warm, '
        'categories=["dead_code", "unused_exports", "duplicates"]')
DEBOUNCE = ('tier2 refresh scheduled: reason=debounce, '
            'categories=["dead_code", "unused_exports", "duplicates"]')

FILES = {
    "src/lib.ts": "export function used(): number {\n  return 1;\n}\n\nexport function spare(): number {\n  return 2;\n}\n",
    "src/main.ts": 'import { used } from "./lib";\n\nexport function main(): number {\n  return used();\n}\n',
    "package.json": '{"name": "p", "version": "1.0.0", "main": "src/main.ts"}\n',
}


def start(tmp_path, scale="0.01"):
    root = write_tree(tmp_path / "proj", FILES)
    home = tmp_path / "home"
    home.mkdir()
    env = {"HOME": str(home), "QOR_CACHE_DIR": str(tmp_path / "cache")}
    if scale is not None:
        env["QOR_TEST_TIER2_TIME_SCALE"] = scale
    b = Bridge(env=env)
    resp = b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(root),
                      "storage_dir": str(tmp_path / "store")})
    assert resp["success"], resp
    return b, root


def status_bar_when(b, ready, timeout=60.0):
    """Asks for the status until its status bar satisfies `ready`; returns the bar."""
    deadline = time.monotonic() + timeout
    n = 0
    while True:
        n += 1
        bar = b.request({"id": f"s{n}", "command": "status"})["status_bar"]
        if bar is not None and ready(bar):
            return bar
        assert time.monotonic() < deadline, f"status bar {bar}; stderr:\n{b.stderr_text()}"
        time.sleep(0.05)


def test_warm_refresh_fills_the_status_bar_and_an_edit_is_refreshed(tmp_path):
    b, root = start(tmp_path)
    try:
        b.wait_for_stderr(WARM, timeout=30)
        bar = status_bar_when(b, lambda s: not s["tier2_stale"])
        for key in ("dead_code", "unused_exports", "duplicates"):
            assert isinstance(bar[key], int) and bar[key] >= 0, bar
        before = bar["unused_exports"]

        # One more export nobody imports.
        with open(root / "src/lib.ts", "a") as f:
            f.write("\nexport function another(): number {\n  return 3;\n}\n")
        # The change marks the counts stale until the refresh after it has run (at least the
        # scaled quiet period).
        status_bar_when(b, lambda s: s["tier2_stale"])
        b.wait_for_stderr(DEBOUNCE, timeout=30)
        bar = status_bar_when(b, lambda s: not s["tier2_stale"] and s["unused_exports"] > before)
        assert bar["unused_exports"] == before + 1, bar
        # One warm refresh and one after the edit, nothing else.
        assert b.stderr_text().count("tier2 refresh scheduled") == 2, b.stderr_text()
    finally:
        b.kill()


def test_nothing_is_scheduled_with_inspections_off(tmp_path):
    root = write_tree(tmp_path / "proj", FILES)
    home = tmp_path / "home"
    home.mkdir()
    b = Bridge(env={"HOME": str(home), "QOR_CACHE_DIR": str(tmp_path / "cache"), "QOR_TEST_TIER2_TIME_SCALE": "0.01"})
    try:
        resp = b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(root),
                          "storage_dir": str(tmp_path / "store"), "inspect": {"enabled": False}})
        assert resp["success"], resp
        # Well past the scaled warm delay: ticks ran, nothing was sent.
        time.sleep(2.0)
        assert b.request({"id": "s", "command": "status"})["status_bar"] is None
        assert "tier2 refresh" not in b.stderr_text()
        assert not (tmp_path / "store" / "pi" / "inspect").exists()
    finally:
        b.kill()
