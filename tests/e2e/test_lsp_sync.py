"""Language servers after an edit, end to end: the servers hear of every write and an edit asked
for "diagnostics" answers with their verdict on the new text — real typescript-language-server and
clangd, and the scripted fake for what real servers cannot show on demand (a server that never
answers, one that crashes and is started again)."""

import json
import os
import shutil
import time
from pathlib import Path

import pytest

from conftest import ROOT, Bridge

TOOLS_BIN = ROOT / "tools" / "node_modules" / ".bin"
FAKE = ROOT / "tests" / "fixtures" / "lsp" / "fake_server.py"
TIMEOUT = 60


def start(tmp_path, project, **options):
    env = {"QOR_TEST_DISABLE_FILE_WATCHER": "1", "HOME": str(tmp_path / "home")}
    b = Bridge(env=env)
    resp = b.request({"id": "c", "command": "configure", "harness": "opencode", "project_root": str(project),
                      "storage_dir": str(tmp_path / "store"), "format_on_edit": False,
                      "lsp_paths_extra": [str(TOOLS_BIN)], "disabled_lsp": ["oxlint", "biome"], **options},
                     timeout=TIMEOUT)
    assert resp["success"], resp
    return b


def fake_server(mode, log, server_id="fake"):
    return {"id": server_id, "extensions": ["fk"], "binary": "/usr/bin/python3",
            "args": [str(FAKE), mode, str(log)], "root_markers": ["fake.root"]}


def fake_project(tmp_path):
    project = tmp_path / "proj"
    project.mkdir()
    (project / "fake.root").write_text("")
    (project / "a.fk").write_text("one\n")
    return project


def wire(log):
    return [json.loads(line) for line in Path(log).read_text().splitlines()] if Path(log).exists() else []


def edit(b, file, match, replacement, **extra):
    return b.request({"id": "e", "command": "edit_match", "file": file, "match": match, "replacement": replacement,
                      **extra}, timeout=TIMEOUT)


REAL = [
    pytest.param("typescript-language-server", "tsconfig.json", "{}", "a.ts",
                 "export const n = 1;\nexport const m: number = n;\n", "m: number", "m: string",
                 "Type 'number' is not assignable to type 'string'.", id="typescript"),
    pytest.param("clangd", "compile_flags.txt", "-std=c++20", "main.cpp",
                 "int f() {\n  return 1;\n}\n", "return 1", "return missing_name", "missing_name", id="clangd"),
]


@pytest.mark.parametrize("binary,marker,marker_text,name,text,match,replacement,message", REAL)
def test_real_server_error_reaches_the_edit_answer(tmp_path, binary, marker, marker_text, name, text, match,
                                                    replacement, message):
    if not (TOOLS_BIN / binary).exists() and not shutil.which(binary):
        pytest.skip(f"{binary} not installed")
    project = tmp_path / "proj"
    project.mkdir()
    (project / marker).write_text(marker_text)
    (project / name).write_text(text)
    b = start(tmp_path, project)
    # A cold server may take longer than one wait to load the project: warm it with a harmless edit.
    for _ in range(6):
        warm = edit(b, name, match, match, diagnostics=True, wait_ms=10000)
        if warm.get("lsp_complete"):
            break
    resp = edit(b, name, match, replacement, diagnostics=True, wait_ms=10000)
    assert resp["success"], resp
    assert resp["lsp_complete"] is True, resp
    errors = [d for d in resp["lsp_diagnostics"] if d["severity"] == "error"]
    assert errors, resp
    assert message in errors[0]["message"]
    assert errors[0]["file"] == str((project / name).resolve())
    assert errors[0]["line"] == 2
    assert set(errors[0]) == {"file", "line", "column", "end_line", "end_column", "severity", "message", "code",
                              "source"}

    # The fix is answered with the servers' verdict on the fixed text: nothing.
    resp = edit(b, name, replacement, match, diagnostics=True, wait_ms=10000)
    assert resp["success"], resp
    assert resp["lsp_complete"] is True
    assert [d for d in resp["lsp_diagnostics"] if d["severity"] == "error"] == []
    status = b.request({"id": "s", "command": "status"})
    assert status["lsp_servers"] == 1
    b.close_stdin()
    assert b.wait() == 0


def test_fake_server_versions_and_pending(tmp_path):
    project = fake_project(tmp_path)
    publish_log, silent_log = tmp_path / "publish.log", tmp_path / "silent.log"
    b = start(tmp_path, project, lsp_servers=[fake_server("publish", publish_log),
                                              fake_server("normal", silent_log, "quiet")])

    # Without "diagnostics" the servers are told and nothing is waited for.
    resp = edit(b, "a.fk", "one", "two")
    assert resp["success"] and "lsp_diagnostics" not in resp, resp
    # One server publishes for the new version, the other never does.
    resp = edit(b, "a.fk", "two", "BAD", diagnostics=True, wait_ms=500)
    assert resp["lsp_complete"] is False
    assert resp["lsp_pending_servers"] == ["quiet"]
    assert [(d["line"], d["message"], d["source"]) for d in resp["lsp_diagnostics"]] == [(1, "bad line 1", "fake")]

    for log in (publish_log, silent_log):
        docs = [m for m in wire(log) if m.get("method", "").startswith("textDocument/did")]
        assert [(m["method"], m["params"]["textDocument"]["version"]) for m in docs] == [
            ("textDocument/didOpen", 0), ("textDocument/didChange", 1)]
        assert docs[0]["params"]["textDocument"]["text"] == "two\n"
        assert docs[1]["params"]["contentChanges"] == [{"text": "BAD\n"}]
    b.close_stdin()
    assert b.wait() == 0


def test_crashed_server_is_started_again_by_the_next_edit(tmp_path):
    project = fake_project(tmp_path)
    log = tmp_path / "crash.log"
    b = start(tmp_path, project, lsp_servers=[fake_server("crash_on_change", log)])
    assert edit(b, "a.fk", "one", "two")["success"]       # didOpen
    resp = edit(b, "a.fk", "two", "three", diagnostics=True, wait_ms=5000)  # didChange: the fake dies
    assert resp["lsp_exited_servers"] == ["fake"], resp
    assert resp["lsp_complete"] is False
    assert b.request({"id": "s", "command": "status"})["lsp_servers"] == 0
    assert edit(b, "a.fk", "three", "four")["success"]    # a new server, a fresh didOpen
    # The edit answers once the open is sent; the new server logs it when it reads it.
    deadline = time.monotonic() + TIMEOUT
    while True:
        opens = [m for m in wire(log) if m.get("method") == "textDocument/didOpen"]
        if len(opens) >= 2 or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert [m["params"]["textDocument"]["text"] for m in opens] == ["two\n", "four\n"]
    assert b.request({"id": "s2", "command": "status"})["lsp_servers"] == 1
    b.close_stdin()
    assert b.wait() == 0
