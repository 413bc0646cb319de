"""The first language-server command of a bridge against the real typescript-language-server, which
publishes its diagnostics without a document version and, while it loads its project, answers
from the files it has open. Each test starts its own bridge so that its command meets a cold
server."""

import shutil

import pytest

from conftest import ROOT, Bridge

TOOLS_BIN = ROOT / "tools" / "node_modules" / ".bin"
TIMEOUT = 90


def cold_bridge(tmp_path, files):
    if not (TOOLS_BIN / "typescript-language-server").exists() and not shutil.which("typescript-language-server"):
        pytest.skip("typescript-language-server not installed")
    project = tmp_path / "proj"
    for rel, text in files.items():
        (project / rel).parent.mkdir(parents=True, exist_ok=True)
        (project / rel).write_text(text)
    b = Bridge(env={"QOR_TEST_DISABLE_FILE_WATCHER": "1", "HOME": str(tmp_path / "home")})
    resp = b.request({"id": "c", "command": "configure", "harness": "opencode", "project_root": str(project),
                      "storage_dir": str(tmp_path / "store"), "format_on_edit": False,
                      "lsp_paths_extra": [str(TOOLS_BIN)], "disabled_lsp": ["oxlint", "biome"]}, timeout=TIMEOUT)
    assert resp["success"], resp
    return b, project


def call(b, n, command, **params):
    resp = b.request({"id": f"r{n}", "command": command, "session_id": "ses_cold", **params}, timeout=TIMEOUT)
    assert resp["success"], resp
    return resp


def test_one_file_lists_the_errors_the_server_published_without_a_version(tmp_path):
    b, _ = cold_bridge(tmp_path, {
        "tsconfig.json": '{"compilerOptions": {"strict": true}, "include": ["src"]}\n',
        "src/a.ts": 'export function greet(n: string): string { return "hi " + n; }\n',
        "src/b.ts": 'import { greet } from "./a";\nexport const x: number = greet("w");\n',
    })
    try:
        # The server gets the whole wait to start and publish; then a second look at the unchanged
        # file still counts that publication as the file's current diagnostics.
        for n, wait_ms in ((1, 10000), (2, 100)):
            got = call(b, n, "lsp_diagnostics", file="src/b.ts", wait_ms=wait_ms)
            assert got["complete"] is True, got
            assert "pending_servers" not in got, got
            assert [(d["line"], d["code"], d["severity"]) for d in got["diagnostics"]] == [(2, "2322", "error")], got
            assert got["lsp_servers_used"] == [{"server_id": "typescript", "status": "push_only", "scope": "file"}]
    finally:
        b.kill()


def test_a_rename_on_a_cold_server_waits_for_the_project(tmp_path):
    files = {
        "tsconfig.json": '{"compilerOptions": {"strict": true}, "include": ["*.ts"]}\n',
        "lib.ts": 'export function greet(n: string): string { return "hi " + n; }\n',
        "main.ts": 'import { greet } from "./lib";\nconsole.log(greet("a"), greet("b"));\n',
    }
    # Enough files that loading the project takes the server a while.
    for i in range(300):
        files[f"gen{i}.ts"] = f"export const v{i}: number = {i};\nexport function f{i}(a: number): number {{ return a * v{i}; }}\n"
    b, project = cold_bridge(tmp_path, files)
    try:
        character = files["lib.ts"].index("greet") + 1
        got = call(b, 1, "lsp_rename", file="lib.ts", line=1, character=character, new_name="salute")
        assert [c["file"] for c in got["changes"]] == [str(project / "lib.ts"), str(project / "main.ts")], got
        assert got["total_edits"] == 4, got
        assert (project / "main.ts").read_text() == files["main.ts"].replace("greet", "salute")
    finally:
        b.kill()
