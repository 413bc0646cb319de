"""npm and bun through the real bridge with output compression on: npm ci without a lock file
shows npm's error code and reason (npm 11 prints them as "npm error" lines), a bun test run that
fails only through an unhandled error shows that error, and a passing run shows its summary."""

import json
import os
from pathlib import Path

from test_bash_background import bash, started
from test_bash_completions import completed_frame

ROOT = Path(__file__).resolve().parents[2]
BUN_DIR = ROOT / "tools" / "node_modules" / "@oven" / "bun-linux-x64" / "bin"


def env_for(tmp: Path):
    return dict(os.environ, PATH=f"{BUN_DIR}:{os.environ['PATH']}", npm_config_cache=str(tmp / "npm-cache"),
                npm_config_update_notifier="false", NO_COLOR="1")


def test_npm_ci_without_a_lock_keeps_the_error(project, storage, tmp_path):
    app = project / "app"
    app.mkdir()
    (app / "package.json").write_text(json.dumps({"name": "app", "version": "1.0.0"}))
    b = started(project, storage, env=env_for(tmp_path), experimental_bash_compress=True)
    try:
        done = completed_frame(b, bash(b, "cd app && npm ci")["task_id"])
        assert done["exit_code"] != 0
        lines = done["output_preview"].splitlines()
        assert lines[0] == "npm error code EUSAGE", lines[:5]
        assert "npm error The `npm ci` command can only install with an existing package-lock.json or" in lines
    finally:
        b.kill()


def test_bun_test_errors_and_summaries(project, storage, tmp_path):
    for name, files in {
        "broken": {"ok.test.ts": 'test("works", () => { expect(1).toBe(1); });\n',
                   "broken.test.ts": 'import { x } from "./missing-module";\ntest("uses x", () => { expect(x).toBe(1); });\n'},
        "passing": {"a.test.ts": 'test("one", () => { expect(1).toBe(1); });\ntest("two", () => { expect(2).toBe(2); });\n'},
    }.items():
        d = project / name
        d.mkdir()
        (d / "package.json").write_text(json.dumps({"name": name}))
        for file, body in files.items():
            (d / file).write_text('import { expect, test } from "bun:test";\n' + body)
    b = started(project, storage, env=env_for(tmp_path), experimental_bash_compress=True)
    try:
        broken = completed_frame(b, bash(b, "cd broken && bun test")["task_id"])
        assert broken["exit_code"] != 0
        lines = broken["output_preview"].splitlines()
        assert lines[0] == "bun test", lines
        assert lines[1].startswith("error: Cannot find module './missing-module' from "), lines

        passing = completed_frame(b, bash(b, "cd passing && bun test")["task_id"])
        assert passing["exit_code"] == 0
        assert passing["output_preview"].splitlines() == [
            "bun test", " 2 pass", " 0 fail", " 2 expect() calls", "Ran 2 tests across 1 file."]
    finally:
        b.kill()
