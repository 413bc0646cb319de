"""grep and glob answered from a ready trigram index must say exactly what the walk says: a table of
patterns run against one tree by a bridge without the index (the walking road) and by one whose
index is ready; then the index kept fresh under grep as files are created, changed, renamed and
deleted, and reused from cache.bin by the next bridge."""

import contextlib
import os
import time

import pytest

from conftest import Bridge

TREE = {
    "src/semi.c": b"int foo;\n",
    "src/foobar.c": b"call foobar();\n",
    "src/upper.txt": b"FOO BAR Baz\nfoo bar baz\n",
    "docs/kelvin.txt": "temperature in \u212aelvin\n".encode(),  # KELVIN SIGN folds to k
    "docs/longs.txt": "cla\u017f\u017f names\n".encode(),  # LATIN SMALL LETTER LONG S folds to s
    "docs/resume.txt": "R\u00e9sum\u00e9 and R\u00c9SUM\u00c9\n".encode(),
    "docs/cafe.txt": "CAF\u00c9 au lait\n".encode(),
    "latin1.txt": b"caf\xe9 cr\xe8me needle\n",  # not UTF-8
    "crlf.txt": b"line one\r\nline two needle\r\r\nlast\r\n",
    "src/getter.rs": b"fn get_user_by_id() {}\nfn get_account_by_id() {}\n",
    "src/main.rs": b"fn   main() {}\n",
    ".github/ci.yml": b"run: make needle\n",
    "bin.dat": b"needle\x00\x01",
    "big.txt": b"z" * 400 + b" needle_in_big\n",  # above the index's size limit below
    "ignored/skip.txt": b"needle ignored\n",
    "node_modules/m.js": b"needle heavy\n",
    ".gitignore": b"ignored/\n",
    "many.txt": b"needle\n" * 12,
    "empty.txt": b"",
    "sub/dir/deep.py": b"def needle_fn():\n    return 'Needle'\n",
}
MAX_FILE_SIZE = 256

CASES = [
    # (id, grep parameters)
    ("literal", {"pattern": "needle"}),
    ("short-literal-group", {"pattern": "foo|foobar"}),
    ("short-literal-group-reversed", {"pattern": "foobar|foo"}),
    ("literal-with-semicolon", {"pattern": "foo;"}),
    ("ci-literal", {"pattern": "FOO", "case_sensitive": False}),
    ("ci-regex", {"pattern": "fo+ bar", "case_sensitive": False}),
    ("ci-kelvin-fold", {"pattern": "KELVIN|qqq", "case_sensitive": False}),
    ("ci-long-s-fold", {"pattern": "cla(s)+", "case_sensitive": False}),
    ("ci-literal-ascii-only", {"pattern": "KELVIN", "case_sensitive": False}),
    ("ci-unicode", {"pattern": "r\u00e9sum\u00e9", "case_sensitive": False}),
    ("unicode", {"pattern": "R\u00e9sum\u00e9"}),
    ("ci-escaped-non-ascii", {"pattern": "caf\\xe9 au", "case_sensitive": False}),
    ("class", {"pattern": "[fF]oo"}),
    ("alternation-in-concat", {"pattern": "get_(user|account)_by_id"}),
    ("anchors", {"pattern": "^fn\\s+main\\b"}),
    ("latin1", {"pattern": "caf. cr"}),
    ("trailing-cr", {"pattern": "two needle"}),
    ("end-anchor-after-crs", {"pattern": "needle\\r+$"}),
    ("unindexed-big-file", {"pattern": "needle_in_big"}),
    ("binary", {"pattern": "needle\\x00"}),
    ("hidden-file", {"pattern": "make needle"}),
    ("two-letters", {"pattern": "ne"}),
    ("absent", {"pattern": "zqxjv_absent"}),
    ("include-exclude", {"pattern": "needle", "include": "*.txt,**/*.py", "exclude": "many.txt"}),
    ("sub-root", {"pattern": "needle", "path": "sub"}),
    ("two-roots", {"pattern": "needle", "path": ["sub", "src"]}),
    ("cut-at-limit", {"pattern": "needle", "max_results": 3}),
    ("limit-zero", {"pattern": "needle", "case_sensitive": False, "max_results": 0}),
]


def write_files(root, files):
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)


def start(tmp_path, root, index):
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    b = Bridge(env={"HOME": str(home), "QOR_CACHE_DIR": str(tmp_path / "cache")})
    resp = b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(root),
                      "search_index": index, "search_index_max_file_size": MAX_FILE_SIZE}, timeout=60)
    assert resp["success"], resp
    return b


def call(b, command, **params):
    resp = b.request({"id": "r", "command": command, **params}, timeout=60)
    assert resp["success"], resp
    return resp


def wait_until(b, predicate, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        assert time.monotonic() < deadline, f"{what}; stderr:\n{b.stderr_text()}"
        time.sleep(0.1)


def wait_ready(b):
    return wait_until(b, lambda: call(b, "status")["search_index"].get("status") == "ready", "index never ready")


def answer(resp):
    """What must not depend on the road: everything but timing, the index state and how many files
    were read."""
    same = {k: v for k, v in resp.items() if k not in ("id", "search_ms", "index_status", "files_searched")}
    header, _, body = same.pop("text").partition("\n")
    same["text_header"] = header.split(" [index:")[0]
    same["text_body"] = body
    return same


@contextlib.contextmanager
def both_roads(tmp, root, files, time_of):
    """A git project of `files`, the n-th in path order modified at time_of(n), and a bridge on each
    road: (walking, indexed with its index ready)."""
    write_files(root, files)
    os.system(f"git init -q {root}")
    for n, rel in enumerate(sorted(files)):
        os.utime(root / rel, (time_of(n), time_of(n)))
    root = root.resolve()
    walking = start(tmp, root, index=False)
    indexed = start(tmp, root, index=True)
    try:
        wait_ready(indexed)
        yield walking, indexed
    finally:
        walking.kill()
        indexed.kill()


@pytest.fixture(scope="module")
def roads(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("roads")
    root = (tmp / "proj")
    root.mkdir()
    # Distinct times for most files, a shared one for a few, so both orders are exercised.
    with both_roads(tmp, root, TREE, lambda n: 1_700_000_000 + (n if n % 4 else 0)) as (walking, indexed):
        yield walking, indexed, root.resolve()


@pytest.mark.parametrize("params", [p for _, p in CASES], ids=[name for name, _ in CASES])
def test_index_answers_what_the_walk_answers(roads, params):
    walking, indexed, _ = roads
    walked = call(walking, "grep", **params)
    looked_up = call(indexed, "grep", **params)
    assert walked["index_status"] == "Fallback"
    assert looked_up["index_status"] == "Ready"
    assert answer(looked_up) == answer(walked)


def test_the_index_reads_fewer_files(roads):
    walking, indexed, root = roads
    walked = call(walking, "grep", pattern="foo|foobar")
    looked_up = call(indexed, "grep", pattern="foo|foobar")
    assert {m["file"] for m in looked_up["matches"]} == {str(root / f) for f in ("src/semi.c", "src/foobar.c",
                                                                                 "src/upper.txt")}
    assert looked_up["files_searched"] < walked["files_searched"]


@pytest.mark.parametrize("params", [{"pattern": "**/*.txt"}, {"pattern": "*.rs", "path": "src"},
                                    {"pattern": "**/*"}, {"pattern": "*.yml"}],
                         ids=["txt", "sub-root", "everything", "hidden"])
def test_glob_from_the_index_answers_what_the_walk_answers(roads, params):
    walking, indexed, _ = roads
    walked = call(walking, "glob", **params)
    looked_up = call(indexed, "glob", **params)
    walked.pop("id")
    looked_up.pop("id")
    assert looked_up == walked
    assert walked["total"] > 0


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    """More files than glob lists (100), most sharing a time with others, spread over folders so
    that path order and walk order differ, and more matches than a capped grep keeps."""
    tmp = tmp_path_factory.mktemp("many")
    root = tmp / "proj"
    files = {}
    for n in range(160):
        rel = f"d{n % 7}/{'sub/' if n % 3 else ''}f{n:03}.h"
        files[rel] = (f"EXPORT_SYMBOL_GPL(f{n});\nint x;\nEXPORT_SYMBOL_GPL(g{n});\n"
                      f"rcu_read_{'lock' if n % 2 else 'unlock'}_sched();\n").encode()
    files["d1/f-1.h"] = b"EXPORT_SYMBOL_GPL(dash);\n"  # '-' sorts before '/' in bytes, after it in paths
    with both_roads(tmp, root, files, lambda n: 1_700_000_000 + n // 40) as bridges:
        yield bridges


@pytest.mark.parametrize("command,params", [
    ("glob", {"pattern": "**/*.h"}),
    ("glob", {"pattern": "*.h", "path": "d1"}),
    ("grep", {"pattern": "EXPORT_SYMBOL_GPL", "max_results": 30}),
    ("grep", {"pattern": "rcu_read_[a-z]+_sched"}),
    ("grep", {"pattern": "export_symbol_gpl\\(g1", "case_sensitive": False}),
], ids=["glob-truncated", "glob-sub-root", "grep-capped", "grep-regex", "grep-ci"])
def test_many_files_in_shared_times_come_in_the_same_order(many, command, params):
    walking, indexed = many
    walked = call(walking, command, **params)
    looked_up = call(indexed, command, **params)
    if command == "glob":
        walked.pop("id")
        looked_up.pop("id")
        assert looked_up == walked
    else:
        assert answer(looked_up) == answer(walked)
        assert walked["total_matches"] > 0


def files_with(b, pattern, **params):
    return sorted(m["file"] for m in call(b, "grep", pattern=pattern, **params)["matches"])


def test_grep_sees_each_change_once_the_index_absorbed_it(tmp_path):
    root = tmp_path / "proj"
    write_files(root, {"src/a.txt": b"token_original\n", "src/keep.txt": b"kept\n"})
    os.system(f"git init -q {root}")
    root = root.resolve()
    b = start(tmp_path, root, index=True)
    try:
        wait_ready(b)
        a, new, renamed = root / "src/a.txt", root / "src/new.txt", root / "src/renamed.txt"

        # A file the index has not absorbed yet is not read: finding it proves the refresh.
        new.write_text("token_created\n")
        wait_until(b, lambda: files_with(b, "token_created") == [str(new)], "created file never found")

        a.write_text("token_modified\n")
        wait_until(b, lambda: files_with(b, "token_modified") == [str(a)], "modified content never found")
        assert files_with(b, "token_original") == []

        new.rename(renamed)
        wait_until(b, lambda: files_with(b, "token_created") == [str(renamed)], "renamed file never found")
        # A deleted file can no longer match; only the file table shows that the index dropped it.
        def listed():
            return sorted(call(b, "glob", pattern="**/*.txt")["files"])
        wait_until(b, lambda: listed() == sorted(map(str, [a, root / "src/keep.txt", renamed])), "old name listed")

        a.unlink()
        wait_until(b, lambda: listed() == sorted(map(str, [root / "src/keep.txt", renamed])), "deleted file listed")
        resp = call(b, "grep", pattern="token_")
        assert resp["index_status"] == "Ready"
        assert [m["file"] for m in resp["matches"]] == [str(renamed)]
    finally:
        b.kill()


def test_restarted_bridge_answers_from_the_refreshed_cache(tmp_path):
    root = tmp_path / "proj"
    write_files(root, {"a.txt": b"alpha needle\n", "b.txt": b"beta needle\n", "c.txt": b"gamma\n"})
    os.system(f"git init -q {root}")
    root = root.resolve()
    first = start(tmp_path, root, index=True)
    try:
        wait_ready(first)
        first.close_stdin()
        assert first.wait() == 0
    finally:
        first.kill()
    # Between the runs: one file changed, one deleted, one created.
    (root / "c.txt").write_text("gamma needle\n")
    (root / "b.txt").unlink()
    (root / "d.txt").write_text("delta needle\n")
    second = Bridge(env={"HOME": str(tmp_path / "home"), "QOR_CACHE_DIR": str(tmp_path / "cache")})
    try:
        resp = second.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(root),
                               "search_index": True, "search_index_max_file_size": MAX_FILE_SIZE}, timeout=60)
        assert resp["search_index_cache_reused"] is True
        # Ready at once: no build runs, so the first search already comes from the index.
        resp = call(second, "grep", pattern="needle")
        assert resp["index_status"] == "Ready"
        assert sorted(m["file"] for m in resp["matches"]) == sorted(map(str, [root / "a.txt", root / "c.txt",
                                                                               root / "d.txt"]))
    finally:
        second.kill()
