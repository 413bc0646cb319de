"""grep and glob end to end: exact answers on a small project holding CRLF, non-UTF-8, binary and
byte-order-marked files; refusals; path scopes; several roots reported once; glob order, grouping
and truncation notes."""

import os

import pytest

from conftest import write_tree


@pytest.fixture
def bridge_env(tmp_path, start_bridge):
    return start_bridge(env={"HOME": str(tmp_path / "home"), "QOR_CACHE_DIR": str(tmp_path / "cache")})


def req(b, command, **params):
    """The response body with its "id" taken out. Generous wait: configure and the walks start git,
    which is slow on a loaded machine."""
    resp = b.request({"id": "r", "command": command, **params}, timeout=60)
    return {k: v for k, v in resp.items() if k != "id"}


def touch(path, when):
    os.utime(path, (when, when))


@pytest.fixture
def project(tmp_path, bridge_env):
    root = tmp_path / "proj"
    write_tree(root, {"sub/deep.rs": "fn needle() {}\n", "a.txt": "alpha needle one\nno\nneedle needle twice\n"})
    (root / "crlf.txt").write_bytes(b"needle crlf\r\r\nplain\r\n")
    (root / "latin1.txt").write_bytes(b"needle \xe9\n")
    (root / "bin.dat").write_bytes(b"needle\x00\x01")
    (root / "bom.txt").write_bytes(b"\xef\xbb\xbfneedle bom\x00\n")
    for name, when in [("a.txt", 3000), ("sub/deep.rs", 2500), ("crlf.txt", 2000), ("latin1.txt", 4000),
                       ("bin.dat", 5000), ("bom.txt", 1000)]:
        touch(root / name, when)
    root = root.resolve()
    assert req(bridge_env, "configure", harness="pi", project_root=str(root))["success"]
    return bridge_env, root


def test_grep_answers_exactly(project):
    b, root = project
    r = req(b, "grep", pattern="needle")
    assert r["success"], r
    r.pop("search_ms")
    assert r == {
        "success": True,
        "complete": True,
        "files_searched": 4,
        "files_with_matches": 4,
        "index_status": "Fallback",
        "no_files_matched_scope": False,
        "total_matches": 5,
        "truncated": False,
        "matches": [
            {"column": 7, "file": str(root / "a.txt"), "line": 1, "line_text": "alpha needle one", "match_text": "needle"},
            {"column": 1, "file": str(root / "a.txt"), "line": 3, "line_text": "needle needle twice",
             "match_text": "needle"},
            {"column": 4, "file": str(root / "sub/deep.rs"), "line": 1, "line_text": "fn needle() {}",
             "match_text": "needle"},
            {"column": 1, "file": str(root / "crlf.txt"), "line": 1, "line_text": "needle crlf", "match_text": "needle"},
            {"column": 2, "file": str(root / "bom.txt"), "line": 1, "line_text": "\ufeffneedle bom\x00",
             "match_text": "needle"},
        ],
        "text": "Found 5 match across 4 file [index: fallback]\n\n"
                "a.txt\n1: alpha needle one\n3: needle needle twice\n\n"
                "sub/deep.rs\n1: fn needle() {}\n\n"
                "crlf.txt\n1: needle crlf\n\n"
                "bom.txt\n1: \ufeffneedle bom\x00",
    }


def test_grep_limits_cut_newest_first_and_count_to_the_cap(project):
    b, root = project
    r = req(b, "grep", pattern="NEEDLE", case_sensitive=False, max_results=1)
    assert [(m["file"], m["line"]) for m in r["matches"]] == [(str(root / "a.txt"), 1)]
    assert (r["total_matches"], r["files_searched"], r["truncated"]) == (2, 1, True)
    assert req(b, "grep", pattern="NEEDLE", case_sensitive="false")["total_matches"] == 0
    assert req(b, "grep", pattern="needle", max_results=2.5)["total_matches"] == 5
    zero = req(b, "grep", pattern="needle", max_results=0)
    assert (zero["matches"], zero["truncated"]) == ([], True)


def test_grep_scopes_and_roots(project):
    b, root = project
    only_rs = req(b, "grep", pattern="needle", include="*.rs,*.toml")
    assert [m["file"] for m in only_rs["matches"]] == [str(root / "sub/deep.rs")]
    no_txt = req(b, "grep", pattern="needle", include=["**/*", 3], exclude="*.txt")
    assert no_txt["total_matches"] == 1
    # The same file reached through two roots is reported and counted once.
    both = req(b, "grep", pattern="needle", path=["sub", "sub/deep.rs"])
    assert (both["total_matches"], both["files_with_matches"], len(both["matches"])) == (1, 1, 1)
    spaced = req(b, "grep", pattern="needle", path="sub crlf.txt")
    assert spaced["total_matches"] == 2
    single = req(b, "grep", pattern="needle", path="a.txt", include="*.rs")
    assert single["total_matches"] == 2  # a single-file root ignores the include patterns
    (root / "empty").mkdir()
    empty = req(b, "grep", pattern="needle", path="empty")
    assert (empty["no_files_matched_scope"], empty["text"]) == (True, "Found 0 match across 0 file [index: fallback]")
    # The probe ignores the request's globs, and counts only files the walk rules admit.
    outside_globs = req(b, "grep", pattern="needle", include="*.nothing")
    assert (outside_globs["total_matches"], outside_globs["no_files_matched_scope"]) == (0, False)
    (root / "heavy/node_modules").mkdir(parents=True)
    (root / "heavy/node_modules/x.js").write_text("needle\n")
    heavy = req(b, "grep", pattern="needle", path="heavy")
    assert (heavy["total_matches"], heavy["no_files_matched_scope"]) == (0, True)


@pytest.mark.parametrize(
    "params, code, message, extra",
    [
        ({}, "invalid_request", "grep: missing required param 'pattern'", {}),
        ({"pattern": 5}, "invalid_request", "grep: missing required param 'pattern'", {}),
        ({"pattern": "(?<=x)y"}, "invalid_pattern",
         "Pattern uses regex syntax not supported by QOR's engine: lookaround. To match these characters as text, "
         "escape each with a backslash (`\\(\\?=`, `c\\+\\+`); otherwise rewrite without lookaround.",
         {"feature": "lookaround", "pattern": "(?<=x)y"}),
        ({"pattern": "x", "include": "[a"}, "invalid_request", "grep: invalid include/exclude glob: error parsing glob "
         "'[a': unclosed character class; missing ']'", {}),
        ({"pattern": "x", "path": True}, "invalid_request", "grep: path must be a string, array of strings, or null", {}),
        ({"pattern": "x", "path": [5]}, "invalid_request", "grep: path array entries must be strings", {}),
    ],
)
def test_grep_refusals(project, params, code, message, extra):
    b, _ = project
    r = req(b, "grep", **params)
    assert r == {"success": False, "code": code, "message": message, **extra}


def test_grep_advice_for_unsupported_syntax_can_be_followed(tmp_path, bridge_env):
    b, root = bridge_env, tmp_path / "cpp"
    write_tree(root, {"notes.txt": "a c++ b\nlook (?=here)\n"})
    assert req(b, "configure", harness="pi", project_root=str(root.resolve()))["success"]
    refused = req(b, "grep", pattern="c++")
    assert (refused["code"], refused["feature"]) == ("invalid_pattern", "possessive quantifier")
    for escaped, line in [("c\\+\\+", "a c++ b"), ("\\(\\?=here", "look (?=here)")]:
        found = req(b, "grep", pattern=escaped, path="notes.txt")
        assert found["success"] and found["total_matches"] == 1, found
        assert line in found["text"], found


def test_grep_invalid_regex_and_missing_path(project):
    b, root = project
    bad = req(b, "grep", pattern="(")
    assert bad["code"] == "invalid_pattern" and bad["message"].startswith("invalid regex: ") and bad["pattern"] == "("
    missing = req(b, "grep", pattern="x", path="nope")
    assert missing["message"] == f"grep: search path does not exist: {root / 'nope'}"
    split = req(b, "grep", pattern="x", path="sub nope")
    assert split["code"] == "path_not_found"
    assert split["message"].startswith(f"path does not exist: {root / 'nope'} (interpreted as one of 2 ")


def test_glob_orders_groups_and_truncates(tmp_path, bridge_env):
    root = tmp_path / "g"
    files = {}
    counts = [8, 2, 2, 2, 2, 2, 2, 2, 3]  # 25 files in 9 directories
    for d, n in enumerate(counts):
        for i in range(n):
            files[f"d{d}/f{i}.rs"] = "x"
    write_tree(root, files, git=False)
    for k, rel in enumerate(sorted(files)):
        touch(root / rel, 1000 + k)
    root = root.resolve()
    assert req(bridge_env, "configure", harness="pi", project_root=str(root))["success"]
    r = req(bridge_env, "glob", pattern="*.rs")
    assert (r["total"], r["truncated"], r["no_files_matched_scope"]) == (25, False, False)
    assert r["files"][0] == str(root / "d8/f2.rs")  # newest first
    assert r["text"] == (
        "25 files matching *.rs\n\n"
        "d0/ (8 files)\n  f7.rs, f6.rs, f5.rs, f4.rs, f3.rs, ...\n\n"
        "d1/ (2 files)\n  f1.rs, f0.rs\n\nd2/ (2 files)\n  f1.rs, f0.rs\n\nd3/ (2 files)\n  f1.rs, f0.rs\n\n"
        "d4/ (2 files)\n  f1.rs, f0.rs\n\nd5/ (2 files)\n  f1.rs, f0.rs\n\n"
        "... and 7 more files in 3 directories"
    )
    one = req(bridge_env, "glob", pattern="d8/f0.rs")
    assert one["text"] == "1 file matching d8/f0.rs\n\nd8/f0.rs"
    both = req(bridge_env, "glob", pattern="*.rs", path="d1 d1/f0.rs")
    assert both["total"] == 2


def test_glob_truncation_and_refusals(tmp_path, bridge_env):
    root = tmp_path / "many"
    write_tree(root, {f"f{i:03}.txt": "x" for i in range(101)}, git=False)
    root = root.resolve()
    assert req(bridge_env, "configure", harness="pi", project_root=str(root))["success"]
    r = req(bridge_env, "glob", pattern="*.txt")
    assert (r["total"], r["truncated"], len(r["files"])) == (101, True, 100)
    assert r["text"].endswith(
        "\n\n(Results are truncated: showing first 100 results. Consider using a more specific path or pattern.)")
    assert req(bridge_env, "glob", pattern=3)["message"] == "glob: missing required param 'pattern'"
    bad = req(bridge_env, "glob", pattern="[a")
    assert bad["message"].startswith("glob: invalid pattern: error parsing glob '[a': ")
    assert req(bridge_env, "glob", pattern="*", path="nope")["message"] == \
        f"glob: search path does not exist: {root / 'nope'}"
