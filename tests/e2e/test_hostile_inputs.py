"""Inputs an agent or a cloned repository can supply that once stalled or ended the bridge: paths
that are not regular files, ignore rules that made matching exponential, nesting that made symbol
extraction quadratic, and a storage file with a number too large for the JSON reader. Each case
must be answered (within the client's bounded wait) and leave the bridge answering."""

import json
import os
import subprocess

import pytest

from conftest import Bridge, qor_bin, write_tree


@pytest.fixture
def b(tmp_path):
    br = Bridge(env={"HOME": str(tmp_path / "home"), "QOR_CACHE_DIR": str(tmp_path / "cache")})
    yield br
    br.kill()


def req(b, command, timeout=10.0, **params):
    resp = b.request({"id": "r", "command": command, **params}, timeout=timeout)
    resp.pop("id")
    return resp


def fifo(tmp_path):
    path = tmp_path / "pipe.py"
    os.mkfifo(path)
    return str(path)


def device_link(tmp_path):
    path = tmp_path / "zero.py"
    os.symlink("/dev/zero", path)
    return str(path)


def dev_zero(_tmp_path):
    return "/dev/zero"


# (command, extra parameters, the answer's code)
COMMANDS = [
    ("read", {}, "not_found"),
    ("outline", {}, "file_not_found"),
    ("zoom", {"start_line": 1, "end_line": 2}, "file_not_found"),
    ("zoom", {"symbol": "main"}, "file_not_found"),
]


@pytest.mark.parametrize("make_path", [fifo, dev_zero, device_link])
@pytest.mark.parametrize("command,params,code", COMMANDS)
def test_non_regular_files_are_refused_and_the_bridge_goes_on(b, tmp_path, make_path, command, params, code):
    path = make_path(tmp_path)
    resp = req(b, command, file=path, **params)
    assert (resp["success"], resp["code"]) == (False, code), resp
    if command != "read":
        assert resp["message"].endswith(": not a regular file"), resp
    assert req(b, "ping") == {"success": True, "command": "pong"}


def test_a_regular_file_beside_them_still_reads(b, tmp_path):
    fifo(tmp_path)
    path = tmp_path / "ok.py"
    path.write_text("def main():\n    pass\n")
    assert req(b, "read", file=str(path))["content"] == "1: def main():\n2:     pass\n"
    assert "main" in req(b, "outline", file=str(path))["text"]


def test_repeated_double_star_rules_match_in_linear_time(b, tmp_path):
    # 30 "**/" segments against a 40-deep tree: a backtracking matcher never finishes this walk.
    root = tmp_path / "proj"
    deep = root.joinpath(*[f"d{i}" for i in range(40)])
    deep.mkdir(parents=True)
    (deep / "kept.py").write_text("x = 1\n")
    (deep / "x").write_text("ignored\n")
    write_tree(root, {".gitignore": "**/" * 30 + "x\n", "top.py": "y = 2\n"})
    resp = req(b, "configure", timeout=30.0, harness="opencode", project_root=str(root))
    assert resp["success"] is True, resp
    assert resp["source_file_count"] == 2
    listed = req(b, "outline", timeout=30.0, files=True, directories=[str(root)])
    assert listed["success"] is True, listed
    text = json.dumps(listed)
    assert "kept.py" in text and "/x\"" not in text and "d39/x" not in text
    assert req(b, "ping") == {"success": True, "command": "pong"}


# Deep enough that climbing parents per symbol (cubic in depth) would not finish; the answer itself
# is quadratic (each symbol names its scope chain), so deeper only slows the sanitizer build.
@pytest.mark.parametrize("depth", [2000])
def test_deeply_nested_namespaces_outline(b, tmp_path, depth):
    source = "".join(f"namespace n{i} {{\n" for i in range(depth)) + "int f();\n" + "}\n" * depth
    path = tmp_path / "deep.cpp"
    path.write_text(source)
    resp = req(b, "outline", timeout=60.0, file=str(path))
    assert resp["success"] is True, {k: resp[k] for k in resp if k != "text"}
    lines = resp["text"].splitlines()
    assert lines[0] == "deep.cpp"
    assert lines[1].endswith(f"n0 1:{2 * depth + 1}")
    assert sum(1 for line in lines if " n" in line) == depth
    assert req(b, "ping") == {"success": True, "command": "pong"}


def test_migrate_storage_reports_an_unreadable_trust_list(tmp_path):
    legacy, new, log = tmp_path / "legacy", tmp_path / "new", tmp_path / "log.jsonl"
    legacy.mkdir()
    (legacy / "warned_tools.json").write_text("[]")
    (legacy / "trusted-filter-projects.json").write_text('["/p", 1e999]')
    args = [qor_bin(), "migrate-storage", "--from", str(legacy), "--to", str(new), "--harness", "opencode",
            "--log", str(log)]
    for _ in range(2):  # a rerun meets the same file and must end the same way
        r = subprocess.run(args, capture_output=True, timeout=60)
        assert r.returncode == 5, r.stderr
        records = [json.loads(line) for line in log.read_text().splitlines()]
        failed = [x for x in records if x["step"] == "copy" and x["level"] == "error"]
        assert [x["subtree"] for x in failed][-1:] == ["trusted-filter-projects.json"]
        assert "number out of range" in failed[-1]["error"]
        assert (new / "opencode" / "warned_tools.json").read_text() == "[]"
        assert not list(new.rglob("*.lock")) and not list(legacy.rglob("*.lock"))


# A NUL byte ends a path for the file system, so such a path would name another file than the one
# the request shows (a source file written under a markdown name; a glob component read as its
# prefix, walked for ever). (command, parameters, the parameter named in the refusal)
NUL_PATHS = [
    ("write", {"file": "src/a.ts\0.md", "content": "# markdown\n"}, "file"),
    ("delete_file", {"file": "src/a.ts\0.md"}, "file"),
    ("delete_file", {"files": ["src/b.ts", "src/a.ts\0.md"]}, "files[1]"),
    ("read", {"file": "src/a.ts\0.md"}, "file"),
    ("outline", {"files": ["src/a.ts\0.md"]}, "files[0]"),
    ("outline", {"directories": ["src\0x"]}, "directories[0]"),
    ("edit_match", {"file": "src\0x/**/*.ts", "match": "zzz", "replacement": "y"}, "file"),
    ("edit_match", {"file": "src/a.ts\0.md", "match": "one", "replacement": "two"}, "file"),
    ("batch", {"edits": [{"file": "src/b.ts", "match": "b", "replacement": "c"},
                         {"file": "src/a.ts\0.md", "match": "one", "replacement": "two"}]}, "edits[1].file"),
    ("glob", {"pattern": "src\0x/**/*.ts"}, "pattern"),
    ("grep", {"pattern": "one", "path": "src\0x"}, "path"),
    ("ast_search", {"pattern": "one", "lang": "typescript", "globs": ["src\0x/**"]}, "globs[0]"),
    ("move_file", {"file": "src/a.ts", "destination": "src/c.ts\0.md"}, "destination"),
    ("move_symbol", {"file": "src/a.ts", "symbol": "one", "toFile": "src/c.ts\0.md"}, "toFile"),
    ("checkpoint", {"name": "c", "files": ["src/a.ts\0.md"]}, "files[0]"),
    ("snapshot", {"file": "src/a.ts\0.md"}, "file"),
    ("lsp_find_references", {"file": "src/a.ts\0.md", "line": 1, "character": 17}, "file"),
    ("configure", {"harness": "opencode", "project_root": "/tmp\0x"}, "project_root"),
    # The shell would run the line cut at the NUL, while the permission scan judged all of it.
    ("bash", {"params": {"command": "touch src/nul\0/../../a.ts.bak", "permissions_requested": True}},
     "params.command"),
]


@pytest.mark.parametrize("command,params,place", NUL_PATHS, ids=[f"{c}-{p}" for c, _, p in NUL_PATHS])
def test_a_path_with_a_nul_byte_is_refused_before_anything_runs(b, tmp_path, command, params, place):
    root = write_tree(tmp_path / "proj", {"src/a.ts": "export const one = 1;\n", "src/b.ts": "export const b = 2;\n"})
    assert req(b, "configure", timeout=30.0, harness="opencode", project_root=str(root))["success"]
    resp = req(b, command, **params)
    assert resp == {"success": False, "code": "invalid_request",
                    "message": f"{command}: {place} must not contain a NUL byte"}, resp
    assert (root / "src/a.ts").read_text() == "export const one = 1;\n"
    assert (root / "src/b.ts").read_text() == "export const b = 2;\n"
    assert sorted(p.name for p in (root / "src").iterdir()) == ["a.ts", "b.ts"]
    assert req(b, "ping") == {"success": True, "command": "pong"}


def test_nul_bytes_elsewhere_are_content_not_paths(b, tmp_path):
    root = write_tree(tmp_path / "proj", {"src/a.ts": "export const one = 1;\n"})
    assert req(b, "configure", timeout=30.0, harness="opencode", project_root=str(root))["success"]
    resp = req(b, "write", file="src/n.txt", content="a\0b")
    assert resp["success"], resp
    assert (root / "src/n.txt").read_bytes() == b"a\0b"


def parens(n, inner):
    return "(" * n + inner + ")" * n


@pytest.mark.parametrize("command", ["ast_search", "ast_replace"])
def test_a_structural_pattern_nested_too_deep_is_refused(b, tmp_path, command):
    # 10,000 levels once overflowed the stack destroying the compiled pattern; 499 parentheses (with
    # the meta-variable, 500 levels) is the deepest admitted, and its match recurses as deep on a
    # pool worker.
    root = write_tree(tmp_path / "proj", {"deep.ts": f"f({parens(499, 'a + b')});\n"})
    assert req(b, "configure", timeout=30.0, harness="opencode", project_root=str(root))["success"]
    extra = {"rewrite": "$X", "dry_run": True} if command == "ast_replace" else {}
    refused = req(b, command, timeout=60.0, pattern=parens(10000, "$X"), lang="typescript", **extra)
    assert (refused["success"], refused["code"]) == (False, "invalid_pattern"), refused
    assert "The pattern nests deeper than 500 levels." in refused["message"]
    deepest = req(b, command, timeout=60.0, pattern=parens(499, "$X"), lang="typescript", **extra)
    assert deepest["success"] is True, deepest
    assert deepest.get("total_matches", deepest.get("total_replacements")) == 1, deepest
    assert req(b, "ping") == {"success": True, "command": "pong"}


@pytest.mark.parametrize("restrict", [True, False])
def test_glob_edits_that_once_walked_for_ever_are_answered(b, tmp_path, restrict):
    # Twenty "**" over a 30-deep tree once re-walked every directory for each road to it, and an
    # absolute "/**" walked the whole file system; with the root restriction on nothing outside the
    # root is read at all. The walk of "/" stops at its path limit: on two starved cores that takes
    # minutes, so its wait is long.
    deep = "/".join(f"d{i}" for i in range(30))
    root = write_tree(tmp_path / "proj", {f"{deep}/x": "OLD\n", "d0/d1/x": "OLD\n", "d0/y": "OLD\n"})
    assert req(b, "configure", timeout=30.0, harness="opencode", project_root=str(root),
               restrict_to_project_root=restrict)["success"]
    edited = req(b, "edit_match", timeout=60.0, file="**/" * 20 + "x", match="OLD", replacement="NEW")
    assert edited["success"] is True, edited
    assert sorted(f["file"] for f in edited["files"]) == sorted(str(root / p / "x") for p in (deep, "d0/d1"))
    assert (root / "d0/y").read_text() == "OLD\n"
    anywhere = req(b, "edit_match", timeout=600.0, file="/**/*.no-such-ext", match="OLD", replacement="NEW")
    assert anywhere["success"] is False, anywhere
    if restrict:
        assert anywhere == {"success": False, "code": "path_outside_root",
                            "message": f"path '/' is outside the project root '{root.resolve()}'"}
    else:
        assert (anywhere["code"], anywhere["message"]) in [
            ("invalid_request", "edit_match: glob '/**/*.no-such-ext' stopped after visiting 1000000 paths, the "
                                "most one glob may visit; use a narrower pattern"),
            ("match_not_found", "edit_match: no files matched glob '/**/*.no-such-ext'")], anywhere
    assert req(b, "ping") == {"success": True, "command": "pong"}
