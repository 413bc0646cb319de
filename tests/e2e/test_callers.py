"""`callers` through the real binary, on stores the bridge builds from small fixture projects.

Also the call-graph gate every store-backed command shares (parameters, the path check, the
store's states and errors): its answers are one function, so `callers` stands for them here.
"""
import json
import os
import subprocess

import pytest

from callgraph_bridge import TIMEOUT, call, start_callgraph_bridge
from conftest import Bridge

# lib.ts: target, an ambiguous run, twice, and ping <-> pong. a/x.ts, b.ts and b/a.ts call target
# (b/a.ts's ba also calls ax and bmain on lines of their own); top.ts calls ba; b.ts calls twice
# twice on one line (bmain) and once each on two lines (btwo). use.ts calls a method it only knows
# by name.
TS = {
    "lib.ts": (
        "export function target(): number {\n"
        "  return 1;\n"
        "}\n"
        "export function run(): void {}\n"
        "export class Server {\n"
        "  run(): void {}\n"
        "}\n"
        "export function twice(): number {\n"
        "  return 1;\n"
        "}\n"
        "export function ping(n: number): number {\n"
        "  return n > 0 ? pong(n - 1) : 0;\n"
        "}\n"
        "export function pong(n: number): number {\n"
        "  return ping(n);\n"
        "}\n"
    ),
    "a/x.ts": 'import { target } from "../lib";\nexport function ax(): number {\n  return target();\n}\n',
    "b.ts": (
        'import { target, twice } from "./lib";\n'
        "export function bmain(): number {\n"
        "  return target() + twice() + twice();\n"
        "}\n"
        "export function btwo(): number {\n"
        "  const a = twice();\n"
        "  const b = twice();\n"
        "  return a + b;\n"
        "}\n"
    ),
    "b/a.ts": (
        'import { target } from "../lib";\n'
        'import { ax } from "../a/x";\n'
        'import { bmain } from "../b";\n'
        "export function ba(): number {\n"
        "  const t = target();\n"
        "  const x = ax();\n"
        "  return t + x + bmain();\n"
        "}\n"
    ),
    "top.ts": 'import { ba } from "./b/a";\nexport function top(): number {\n  return ba();\n}\n',
    "svc.ts": "export class Mailer {\n  deliverLetter(): void {}\n}\n",
    "use.ts": "export function notify(m) {\n  m.deliverLetter();\n}\n",
}
TS_FILES = len(TS)


def site(symbol, line, provenance=None):
    s = {"symbol": symbol, "line": line}
    if provenance == "name_match":
        s.update(approximate=True, resolved_by="name_match")
    elif provenance == "type_match":
        s.update(approximate=False, resolved_by="type_match")
    return s


def body(symbol, file, groups, total, limited, truncated, files=TS_FILES, note=None):
    out = {"success": True, "symbol": symbol, "file": file,
           "callers": [{"file": f, "callers": sites} for f, sites in groups],
           "total_callers": total, "scanned_files": files, "depth_limited": limited, "truncated": truncated}
    if note:
        out["note"] = note
    return out


def unlinked(language):
    return f"{language} calls by bare name are linked within their own file only: callers in other files may be missing"


@pytest.fixture
def bridges():
    """Starts bridges (a call-graph bridge by default) and kills them after the test."""
    started = []

    def start(base=None, files=None, **kwargs):
        if files is None:
            b = Bridge(**kwargs)
            started.append(b)
            return b
        b, root = start_callgraph_bridge(base, files, **kwargs)
        started.append(b)
        return b, root

    yield start
    for b in started:
        b.kill()


@pytest.fixture(scope="module")
def ts(tmp_path_factory):
    b, root = start_callgraph_bridge(tmp_path_factory.mktemp("ts"), TS)
    yield b, root
    b.kill()


def store_file(base):
    """The generation the project's pointer file names."""
    directory = base / "store" / "pi" / "callgraph"
    pointer = next(directory.glob("*.current"))
    return directory / pointer.read_text().strip()


def sqlite(path, sql):
    subprocess.run(["sqlite3", str(path), sql], check=True, capture_output=True)


# --- callers' answers ---

DEPTH_ONE = body("target", "lib.ts", [("a/x.ts", [site("ax", 3)]), ("b.ts", [site("bmain", 3)]),
                                      ("b/a.ts", [site("ba", 5)])], 3, True, 3)


def test_direct_callers_grouped_in_byte_order_of_the_file_with_what_lies_beyond(ts):
    b, _ = ts
    # a/x.ts < b.ts < b/a.ts; ax, bmain and ba each have one caller one level further out.
    assert call(b, "callers", file="lib.ts", symbol="target") == DEPTH_ONE


# Depth-first pre-order in the store's order of calling nodes (bmain, ax, ba by node id), so ba's
# three sites come in the order of the chains that reached them, not by line.
DEPTH_TWO_GROUPS = [("a/x.ts", [site("ax", 3)]), ("b.ts", [site("bmain", 3)]),
                    ("b/a.ts", [site("ba", 7), site("ba", 6), site("ba", 5)]), ("top.ts", [site("top", 3)])]


def test_a_node_reached_along_two_chains_is_expanded_once_but_counted_on_each(ts):
    b, _ = ts
    # ba calls target directly and through ax and bmain. At depth 2 ba's own caller (top) is
    # counted beyond the limit once for each chain that ends at ba; at depth 3 ba is expanded on the
    # first chain only, so top is listed once and nothing lies beyond.
    assert call(b, "callers", file="lib.ts", symbol="target", depth=2) == body(
        "target", "lib.ts", DEPTH_TWO_GROUPS, 6, True, 2)
    assert call(b, "callers", file="lib.ts", symbol="target", depth=3) == body(
        "target", "lib.ts", DEPTH_TWO_GROUPS, 6, False, 0)


def test_one_site_per_line(ts):
    b, _ = ts
    # bmain's two calls on line 3 are one site; btwo's calls on lines 6 and 7 are two. bmain's own
    # caller is counted beyond the depth once for each of its two call rows.
    assert call(b, "callers", file="lib.ts", symbol="twice") == body(
        "twice", "lib.ts", [("b.ts", [site("bmain", 3), site("btwo", 6), site("btwo", 7)])], 3, True, 2)


def test_mutual_recursion_counts_the_target_again_beyond_the_depth(ts):
    b, _ = ts
    assert call(b, "callers", file="lib.ts", symbol="ping") == body(
        "ping", "lib.ts", [("lib.ts", [site("pong", 15)])], 1, True, 1)


def test_a_method_known_only_by_name_is_an_approximate_caller(ts):
    b, _ = ts
    assert call(b, "callers", file="svc.ts", symbol="deliverLetter") == body(
        "Mailer::deliverLetter", "svc.ts", [("use.ts", [site("notify", 2, "name_match")])], 1, False, 0)


def test_a_symbol_without_callers(ts):
    b, _ = ts
    assert call(b, "callers", file="lib.ts", symbol="Server::run") == body("Server::run", "lib.ts", [], 0, False, 0)


def test_target_resolution(ts):
    b, root = ts
    cases = [
        (dict(file="lib.ts", symbol="run"),
         {"code": "ambiguous_symbol", "message": "symbol 'run' is ambiguous, candidates: [Server::run, run]"}),
        (dict(file="lib.ts", symbol="missing"),
         {"code": "symbol_not_found", "message": f"symbol 'missing' not found in {root}/lib.ts"}),
        # A file that does not exist passes the path check under a canonical root and fails here.
        (dict(file="src/nope.ts", symbol="x"),
         {"code": "symbol_not_found", "message": f"symbol 'x' not found in {root}/src/nope.ts"}),
        (dict(file=f"{root}/./b/../lib.ts", symbol="nothing"),
         {"code": "symbol_not_found", "message": f"symbol 'nothing' not found in {root}/lib.ts"}),
    ]
    for params, want in cases:
        assert call(b, "callers", **params) == {"success": False, **want}, params
    assert call(b, "callers", file=f"{root}/lib.ts", symbol="target") == DEPTH_ONE


def test_the_call_is_logged_with_its_sites_and_time(ts):
    b, root = ts
    call(b, "callers", file="b.ts", symbol="btwo")
    call(b, "callers", file="lib.ts", symbol="absent")
    b.wait_for_stderr(f"[qor] callers: 'btwo' in {root}/b.ts \u2192 0 sites in ")
    log = b.wait_for_stderr(f"ms: callgraph extraction error: symbol 'absent' not found in {root}/lib.ts\n")
    assert "[qor] callers: 'absent' failed after " in log


# --- the gate ---

GATE = [
    ({}, "invalid_request", "callers: missing required param 'file'"),
    ({"file": 42, "symbol": "target"}, "invalid_request", "callers: missing required param 'file'"),
    ({"file": "lib.ts"}, "invalid_request", "callers: missing required param 'symbol'"),
    ({"file": "lib.ts", "symbol": 7}, "invalid_request", "callers: missing required param 'symbol'"),
    ({"file": "out/x.ts", "symbol": "x"}, "path_outside_project_root",
     "Callgraph operations require paths inside project_root. Got: out/x.ts (project_root: {root})"),
]


def test_gate_refusals(ts):
    b, root = ts
    if not (root / "out").exists():
        (root.parent / "outside").mkdir(exist_ok=True)
        (root.parent / "outside" / "x.ts").write_text("export function x() {}\n")
        os.symlink(root.parent / "outside", root / "out")
    for params, code, message in GATE:
        got = call(b, "callers", **params)
        assert got == {"success": False, "code": code, "message": message.format(root=root)}, params


@pytest.mark.parametrize("depth", [None, 0, -3, 2.5, 5.0, "4", True])
def test_depths_that_walk_as_one(ts, depth):
    b, _ = ts
    params = {"file": "lib.ts", "symbol": "target"}
    if depth is not None:
        params["depth"] = depth
    assert call(b, "callers", **params) == DEPTH_ONE


def test_depth_is_capped_at_a_hundred(ts):
    b, _ = ts
    capped = call(b, "callers", file="lib.ts", symbol="target", depth=250)
    assert capped == call(b, "callers", file="lib.ts", symbol="target", depth=100)
    assert capped["total_callers"] == 6


def test_parameters_may_come_in_a_params_object(ts):
    b, _ = ts
    assert call(b, "callers", params={"file": "lib.ts", "symbol": "target"}) == DEPTH_ONE


def test_a_link_out_of_the_root_is_refused_first_by_the_root_restriction(bridges, tmp_path):
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "x.ts").write_text("export function x() {}\n")
    b, root = bridges(tmp_path, {"a.ts": "export function a() {}\n"}, restrict_to_project_root=True)
    os.symlink(tmp_path / "outside", root / "out")
    assert call(b, "callers", file="out/x.ts", symbol="x") == {
        "success": False, "code": "path_outside_root",
        "message": f"path 'out/x.ts' is outside the project root '{root}'"}


def test_no_project_root_answers_not_configured(bridges, tmp_path):
    b = bridges(env={"HOME": str(tmp_path), "QOR_CACHE_DIR": str(tmp_path / "cache")})
    r = b.request({"id": "r", "command": "callers", "file": "/anywhere/x.ts", "symbol": "x"}, timeout=TIMEOUT)
    assert r == {"id": "r", "success": False, "code": "not_configured",
                 "message": "callers: project not configured \u2014 send 'configure' first"}


def test_a_running_build_answers_building_whatever_the_symbol(bridges, tmp_path):
    b, _ = bridges(tmp_path, TS, wait_ms=0)
    assert call(b, "callers", file="lib.ts", symbol="no_such_symbol") == {
        "success": False, "code": "callgraph_building",
        "message": "callers: callgraph store is building in the background; retry shortly"}


def test_a_worktree_without_a_store_is_unavailable(bridges, tmp_path):
    main = tmp_path / "main"
    main.mkdir()
    (main / "a.ts").write_text("export function a() {}\n")
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"]
    subprocess.run([*git, "init", "-q", str(main)], check=True)
    subprocess.run([*git, "-C", str(main), "add", "."], check=True)
    subprocess.run([*git, "-C", str(main), "commit", "-qm", "init"], check=True)
    subprocess.run([*git, "-C", str(main), "worktree", "add", "-q", str(tmp_path / "wt")], check=True)
    b = bridges(env={"HOME": str(tmp_path / "home"), "QOR_CACHE_DIR": str(tmp_path / "cache"),
                     "QOR_CALLGRAPH_BUILD_WAIT_MS": "60000"})
    r = b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(tmp_path / "wt"),
                   "storage_dir": str(tmp_path / "store")}, timeout=TIMEOUT)
    assert r["success"] is True, r
    assert call(b, "callers", file="a.ts", symbol="a") == {
        "success": False, "code": "callgraph_unavailable",
        "message": "callers: persisted callgraph store is unavailable in this read-only worktree; run a "
                   "callgraph operation in the main checkout to build it first"}


@pytest.mark.parametrize("breakage, code, message", [
    ("UPDATE meta SET v = '0' WHERE k = 'ready';", "callgraph_unavailable",
     "callers: persisted callgraph store unavailable: database is missing, stale, or mid-build"),
    ("DELETE FROM meta WHERE k = 'ready';", "callgraph_unavailable",
     "callers: persisted callgraph store unavailable: database is missing, stale, or mid-build"),
    ("DROP TABLE edges;", "callgraph_store_error",
     "callers: persisted callgraph store error: sqlite error: no such table: edges"),
])
def test_a_store_broken_under_the_bridge(bridges, tmp_path, breakage, code, message):
    b, _ = bridges(tmp_path, TS)
    assert call(b, "callers", file="lib.ts", symbol="target")["success"] is True
    sqlite(store_file(tmp_path), breakage)
    assert call(b, "callers", file="lib.ts", symbol="target") == {"success": False, "code": code, "message": message}
    b.wait_for_stderr("[qor] callers: 'target' failed after ")


def test_a_store_that_cannot_be_created_is_a_store_error(bridges, tmp_path):
    (tmp_path / "store" / "pi").mkdir(parents=True)
    (tmp_path / "store" / "pi" / "callgraph").write_text("not a directory")
    b, _ = bridges(tmp_path, TS)
    assert call(b, "callers", file="lib.ts", symbol="target") == {
        "success": False, "code": "callgraph_store_error",
        "message": "callers: persisted callgraph store error: I/O error: Not a directory"}


# --- other languages ---

LANGUAGES = {
    "python": (
        {"lib.py": "def helper():\n    return 1\n\n\ndef ping(n):\n    return pong(n - 1)\n\n\ndef pong(n):\n"
                   "    return ping(n)\n\n\ndef main():\n    helper()\n    return helper()\n"},
        [(dict(file="lib.py", symbol="helper"),
          body("helper", "lib.py", [("lib.py", [site("main", 14), site("main", 15)])], 2, False, 0, 1,
               note=unlinked("Python"))),
         (dict(file="lib.py", symbol="ping"),
          body("ping", "lib.py", [("lib.py", [site("pong", 10)])], 1, True, 1, 1, note=unlinked("Python")))],
    ),
    "rust": (
        {"Cargo.toml": '[package]\nname = "demo"\nversion = "0.1.0"\nedition = "2021"\n',
         "src/main.rs": "mod util;\n\nfn main() {\n    util::helper();\n    run();\n}\n\nfn run() {\n"
                        "    let s = util::Server {};\n    s.start();\n}\n",
         "src/util.rs": "pub fn helper() -> u32 {\n    1\n}\n\npub struct Server {}\n\nimpl Server {\n"
                        "    pub fn start(&self) {\n        helper();\n    }\n}\n"},
        [(dict(file="src/util.rs", symbol="helper"),
          body("helper", "src/util.rs", [("src/main.rs", [site("main", 4)]), ("src/util.rs", [site("Server::start", 9)])],
               2, True, 1, 2)),
         (dict(file="src/util.rs", symbol="start", depth=2),
          body("Server::start", "src/util.rs",
               [("src/main.rs", [site("run", 10, "name_match"), site("main", 5)])], 2, False, 0, 2))],
    ),
    "java": (
        {"Repo.java": "public class Repo {\n    public void save() {\n    }\n}\n",
         "Service.java": "public class Service {\n    private Repo repo = new Repo();\n\n    public void store() {\n"
                         "        repo.save();\n    }\n\n    public void keep(Repo r) {\n        r.save();\n    }\n}\n"},
        # Each call is the method's that holds it, not its class's as well; the sites of one file
        # come in store order.
        [(dict(file="Repo.java", symbol="save"),
          body("Repo::save", "Repo.java",
               [("Service.java", [site("Service::keep", 9, "name_match"), site("Service::store", 5, "type_match")])],
               2, False, 0, 2))],
    ),
    "c": (
        {"main.c": "int add(int a, int b) {\n    return a + b;\n}\n\nstatic int twice(int x) {\n"
                   "    return add(x, x);\n}\n\nint main(void) {\n    return add(1, 2) + twice(3);\n}\n"},
        [(dict(file="main.c", symbol="add"),
          body("add", "main.c", [("main.c", [site("main", 10), site("twice", 6)])], 2, True, 1, 1, note=unlinked("C"))),
         # No other file can call a static function.
         (dict(file="main.c", symbol="twice"), body("twice", "main.c", [("main.c", [site("main", 10)])], 1, False, 0, 1))],
    ),
}


@pytest.mark.parametrize("language", sorted(LANGUAGES))
def test_callers_in_other_languages(bridges, tmp_path, language):
    files, cases = LANGUAGES[language]
    b, _ = bridges(tmp_path, files)
    for params, want in cases:
        assert call(b, "callers", **params) == want, json.dumps(params)


def test_a_call_is_named_by_the_innermost_function_or_method(bridges, tmp_path):
    files = {
        "lib.ts": "export function drop(n: number): void {}\n",
        "subject.ts": (
            'import { drop } from "./lib";\n'
            "class Base {\n"
            "  unsubscribe(): void {}\n"
            "}\n"
            "export class Subject extends Base {\n"
            "  protected _inner(n: number): void {\n"
            "    hold(() => { drop(n); });\n"
            "  }\n"
            "  handle = (n: number): void => {\n"
            "    drop(n);\n"
            "  };\n"
            "  override unsubscribe(): void {\n"
            "    drop(0);\n"
            "  }\n"
            "  size = drop(2);\n"
            "}\n"
            "function hold(f: () => void): void {\n"
            "  f();\n"
            "}\n"
        ),
    }
    b, _ = bridges(tmp_path, files)
    got = call(b, "callers", file="lib.ts", symbol="drop")
    assert got["success"] is True and got["total_callers"] == 4, got
    [group] = got["callers"]
    assert group["file"] == "subject.ts"
    assert sorted((s["symbol"], s["line"]) for s in group["callers"]) == [
        ("Subject", 15), ("Subject::_inner", 7), ("Subject::handle", 10), ("Subject::unsubscribe", 13)]


# A C function is called from another file by its bare name, which the store does not link: the
# answers that walk its callers say that some may be missing.
C_FILES = {
    "util.h": "int add(int a, int b);\n",
    "util.c": ("int add(int a, int b) {\n    return a + b;\n}\n\nstatic int twice(int x) {\n"
               "    return add(x, x);\n}\n\nint use(void) {\n    return twice(2);\n}\n"),
    "main.c": '#include "util.h"\n\nint main(void) {\n    return add(1, 2);\n}\n',
}


def test_answers_about_c_callers_say_that_other_files_are_not_linked(bridges, tmp_path):
    b, _ = bridges(tmp_path, C_FILES)
    assert call(b, "callers", file="util.c", symbol="add") == body(
        "add", "util.c", [("util.c", [site("twice", 6)])], 1, True, 1, 3, note=unlinked("C"))
    for command, depth in (("impact", 1), ("trace_to", 5)):
        got = call(b, command, file="util.c", symbol="add", depth=depth)
        assert got["success"] is True and got["note"] == unlinked("C"), got
    assert "note" not in call(b, "callers", file="util.c", symbol="twice")
