"""The configure warnings probe end to end: the "configure_warnings" frame that follows a configure,
with PATH holding only the tools a case installs and the well-known install directories off."""

import json
import os
import shutil
import stat
import subprocess

from conftest import Bridge, qor_bin, write_tree


def tool(dir_, name, body="exit 0"):
    p = dir_ / name
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_text("#!/bin/sh\n" + body + "\n")
    p.chmod(p.stat().st_mode | stat.S_IXUSR)
    return p


def bridge_with_path(tmp_path, tools=()):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    os.symlink(shutil.which("git"), bin_dir / "git")
    for name in tools:
        tool(bin_dir, name)
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    env = {"PATH": str(bin_dir), "HOME": str(home), "QOR_CACHE_DIR": str(tmp_path / "cache"),
           "QOR_DISABLE_WELL_KNOWN_LOOKUP": "1", "QOR_TEST_DISABLE_FILE_WATCHER": "1"}
    return Bridge(env=env)


def gated_ruff(root, gate):
    """A ruff in the project that answers its version only once `gate` exists (the probe gives up
    after 5 s and then counts it as missing)."""
    tool(root / "node_modules" / ".bin", "ruff",
         f"while [ ! -e '{gate}' ]; do /bin/sleep 0.05; done; echo 'ruff 0.6.0'")


def read_raw_frame(b, kind):
    """The next frame line of `kind`, as raw text; other frames are passed over."""
    while True:
        line = b.read_line(timeout=20)
        assert line is not None, b.stderr_text()
        msg = json.loads(line)
        if msg.get("type") == kind:
            return line.decode()
        assert "type" in msg and "id" not in msg, msg


def test_frame_key_order_and_one_warning_for_the_typescript_family(tmp_path):
    root = write_tree(tmp_path / "proj", {".prettierrc": "{}", "a.ts": "", "b.tsx": "", "c.js": "",
                                          "tsconfig.json": "{}", "main.py": "", "ruff.toml": ""})
    b = bridge_with_path(tmp_path, tools=["ruff"])  # a ruff that prints no version cannot format
    try:
        b.send({"id": "c", "command": "configure", "harness": "pi", "project_root": str(root),
                "session_id": "ses_w", "validate_on_edit": "syntax", "max_callgraph_files": 5,
                "lsp_auto_install_binaries": ["typescript-language-server"]})
        resp = json.loads(b.read_line())
        assert resp["id"] == "c" and resp["warnings_pending"] is True, resp
        line = read_raw_frame(b, "configure_warnings")

        def w(kind, lang, name, source, hint):
            return {"hint": f"{name} is configured in {source} but was not found on PATH or in common install "
                            f"locations. {hint}", "kind": kind, "language": lang, "tool": name}
        ruff_hint = "Install: `pip install ruff` or your Python package manager equivalent."
        warnings = [
            w("checker_not_installed", "python", "ruff", "ruff config", ruff_hint),
            w("checker_not_installed", "typescript", "tsc", "tsconfig.json",
              "Run `npm install -D typescript` or install globally."),
            w("formatter_not_installed", "python", "ruff", "ruff config", ruff_hint),
            w("formatter_not_installed", "typescript", "prettier", "Prettier config",
              "Run `npm install -D prettier` or install globally."),
            {"binary": "typescript-language-server", "hint": "Install: `npm install -g typescript-language-server "
             "typescript`", "kind": "lsp_binary_missing", "server": "typescript-language-server"},
        ]
        want = ('{"type":"configure_warnings","session_id":"ses_w","project_root":' + json.dumps(str(root.resolve()))
                + ',"source_file_count":5,"source_file_count_exceeds_max":false,"max_callgraph_files":5,"warnings":'
                + json.dumps(warnings, separators=(",", ":"), ensure_ascii=False) + "}\n")
        assert line == want
    finally:
        b.kill()


def test_installed_tools_give_an_empty_list_and_the_answer_does_not_wait(tmp_path):
    root = write_tree(tmp_path / "proj", {".prettierrc": "{}", "a.ts": "", "go.mod": "", "m.go": ""})
    (root / "ruff.toml").write_text("")
    (root / "x.py").write_text("")
    gate = tmp_path / "gate"
    gated_ruff(root, gate)
    b = bridge_with_path(tmp_path, tools=["prettier", "gofmt", "gopls"])
    try:
        b.send({"id": "c", "command": "configure", "harness": "pi", "project_root": str(root)})
        first = json.loads(b.read_line())
        assert first["id"] == "c" and first["warnings_pending"] is True
        # Had configure waited for the probe, ruff's version query would have timed out behind the
        # closed gate and ruff would be reported missing.
        gate.write_text("")
        frame = json.loads(read_raw_frame(b, "configure_warnings"))
        assert frame["warnings"] == [] and frame["session_id"] is None
    finally:
        b.kill()


def test_warnings_of_a_superseded_configure_are_dropped(tmp_path):
    slow = write_tree(tmp_path / "slow", {"ruff.toml": "", "a.py": "", ".prettierrc": "{}", "a.ts": ""})
    gate = tmp_path / "gate"
    gated_ruff(slow, gate)
    fast = write_tree(tmp_path / "fast", {"Cargo.toml": "", "main.rs": ""})
    b = bridge_with_path(tmp_path, tools=["rust-analyzer"])
    try:
        for i, root in enumerate((slow, fast)):
            r = b.request({"id": f"c{i}", "command": "configure", "harness": "pi", "project_root": str(root)})
            assert r["success"] is True
        gate.write_text("")  # the first probe finishes only now, after the second configure
        frame = json.loads(read_raw_frame(b, "configure_warnings"))
        assert frame["project_root"] == str(fast.resolve())
        assert [x["tool"] for x in frame["warnings"]] == ["rustfmt"]
        b.wait_for_stderr("dropping stale configure_warnings for generation 1 (current 2)", timeout=20)
        assert b.request({"id": "p", "command": "ping"})["success"] is True
        assert not any(f.get("type") == "configure_warnings" for f in b.frames)
    finally:
        b.kill()


def test_the_missing_server_of_a_typescript_project_is_named_until_installed(tmp_path):
    """No auto-install list: the TypeScript server is still reported for a project of .ts files,
    and a Python file with no project marker around it brings no Python server into the list."""
    root = write_tree(tmp_path / "proj", {"package.json": "{}", "tsconfig.json": "{}", "src/a.ts": "",
                                          "tools/x.py": ""})
    b = bridge_with_path(tmp_path)
    try:
        def warnings():
            r = b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(root)})
            assert r["warnings_pending"] is True, r
            return json.loads(read_raw_frame(b, "configure_warnings"))["warnings"]

        assert warnings() == [{
            "binary": "typescript-language-server", "kind": "lsp_binary_missing",
            "server": "typescript-language-server",
            "hint": "typescript-language-server serves the project's .ts files but was not found (looked in "
                    "node_modules/.bin, lsp_paths_extra and PATH). Install: `npm install -g "
                    "typescript-language-server typescript`"}]
        tool(root / "node_modules" / ".bin", "typescript-language-server")
        assert warnings() == []
    finally:
        b.kill()


def test_no_probe_for_the_home_directory(tmp_path):
    root = write_tree(tmp_path / "home", {".prettierrc": "{}", "a.ts": ""})
    b = bridge_with_path(tmp_path)
    try:
        r = b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(root)})
        assert r["warnings_pending"] is False
    finally:
        b.kill()


def test_exit_while_the_probe_runs_is_clean(tmp_path):
    """Input ending right after configure: the process exits while the probe thread still reads the
    language-server table, which must outlive the exit handlers."""
    (tmp_path / "p").mkdir()
    write_tree(tmp_path / "p", {"src/a.ts": "export const a = 1;\n"})
    line = json.dumps({"id": "1", "command": "configure", "harness": "pi", "project_root": str(tmp_path / "p")})
    env = dict(os.environ, QOR_CACHE_DIR=str(tmp_path / "cache"), QOR_STORAGE_DIR=str(tmp_path / "store"),
               QOR_TEST_DISABLE_FILE_WATCHER="1")
    for _ in range(3):
        done = subprocess.run([qor_bin()], input=line + "\n", capture_output=True, text=True, env=env, timeout=60)
        assert done.returncode == 0, done.stderr[-2000:]
        assert "AddressSanitizer" not in done.stderr
