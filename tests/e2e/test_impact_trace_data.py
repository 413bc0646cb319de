"""`impact` and `trace_data` through the real binary, on fixture projects whose call-graph store the
bridge builds on first use (impact) and on the in-memory call graph (trace_data)."""
import sqlite3

import pytest

from callgraph_bridge import call, start_callgraph_bridge
from conftest import Bridge

NOT_CONFIGURED = "trace_data: project not configured \u2014 send 'configure' first"


def store_db(base):
    """The store's one generation file (the harness is "pi")."""
    dbs = list((base / "store" / "pi" / "callgraph").glob("*.sqlite"))
    assert len(dbs) == 1, dbs
    return dbs[0]


# --- impact ---

TS_SITES = {
    "lib.ts": "export function target(value: number, label?: string): number {\n  return value;\n}\n",
    "z.ts": ("import { target } from './lib';\n\nexport function zed(n: number): void {\n"
             "  target(n);\n  target(n + 1, 'x');\n}\n"),
    "a.ts": "import { target } from './lib';\n\nexport function alpha(): void {\n  target(1);\n}\n",
}


def test_impact_three_sites_in_two_files_sorted_by_file_then_line(tmp_path):
    b, _ = start_callgraph_bridge(tmp_path, TS_SITES)
    try:
        assert call(b, "impact", file="lib.ts", symbol="target") == {
            "success": True, "symbol": "target", "file": "lib.ts",
            "signature": "function target(value: number, label?: string): number",
            "parameters": ["value", "label"], "total_affected": 3, "affected_files": 2,
            "depth_limited": False, "truncated": 0,
            "callers": [
                {"caller_symbol": "alpha", "caller_file": "a.ts", "line": 4, "signature": "function alpha(): void",
                 "is_entry_point": True, "call_expression": "target(1);", "parameters": []},
                {"caller_symbol": "zed", "caller_file": "z.ts", "line": 4,
                 "signature": "function zed(n: number): void", "is_entry_point": True,
                 "call_expression": "target(n);", "parameters": ["n"]},
                {"caller_symbol": "zed", "caller_file": "z.ts", "line": 5,
                 "signature": "function zed(n: number): void", "is_entry_point": True,
                 "call_expression": "target(n + 1, 'x');", "parameters": ["n"]},
            ]}
    finally:
        b.kill()


def test_impact_without_callers_still_gives_signature_and_parameters(tmp_path):
    b, _ = start_callgraph_bridge(tmp_path, {"lib.py": "def lonely(a, b=2, *args, **kw):\n    return a\n"})
    try:
        assert call(b, "impact", file="lib.py", symbol="lonely", depth=3) == {
            "success": True, "symbol": "lonely", "file": "lib.py", "signature": "def lonely(a, b=2, *args, **kw):",
            "parameters": ["a", "b", "args", "kw"], "total_affected": 0, "affected_files": 0, "callers": [],
            "depth_limited": False, "truncated": 0,
            # Another file may call it by its bare name, which the store does not link in Python.
            "note": "Python calls by bare name are linked within their own file only: callers in other files may be "
                    "missing"}
    finally:
        b.kill()


# The parameter lists of the target and of the caller come from each node's own language.
SIGNATURES = [
    pytest.param(
        {"svc.py": ("class Service:\n    def handle(self, request, retries=3):\n        return request\n\n\n"
                    "def run(job):\n    Service().handle(job)\n")},
        "svc.py", "handle",
        {"symbol": "Service::handle", "signature": "def handle(self, request, retries=3):",
         "parameters": ["request", "retries"]},
        {"caller_symbol": "run", "signature": "def run(job):", "parameters": ["job"],
         "call_expression": "Service().handle(job)", "line": 7},
        id="python-method-without-self"),
    pytest.param(
        {"go.mod": "module example.com/m\n\ngo 1.21\n",
         "srv.go": ("package main\n\nfunc Target(addr string, port int) error {\n\treturn nil\n}\n\n"
                    "type Server struct{}\n\nfunc (s *Server) Serve(addr string, port int) error {\n"
                    "\treturn Target(addr, port)\n}\n")},
        "srv.go", "Target",
        {"symbol": "Target", "signature": "func Target(addr string, port int) error",
         "parameters": ["addr", "port"]},
        {"caller_symbol": "Server::Serve", "signature": "func (s *Server) Serve(addr string, port int) error",
         "parameters": ["addr", "port"], "call_expression": "return Target(addr, port)", "line": 10},
        id="go-method-without-receiver"),
    pytest.param(
        {"Cargo.toml": "[package]\nname = \"m\"\nversion = \"0.1.0\"\n",
         "src/lib.rs": ("pub fn target(n: usize) -> u32 {\n    n as u32\n}\n\n"
                        "pub fn run<T: Clone>(cfg: &Config, n: usize, f: impl Fn(u8) -> u8) -> u32 {\n"
                        "    target(n)\n}\n\npub struct Config;\n")},
        "src/lib.rs", "target",
        {"symbol": "target", "signature": "pub fn target(n: usize) -> u32", "parameters": ["n"]},
        {"caller_symbol": "run", "signature": "pub fn run<T: Clone>(cfg: &Config, n: usize, f: impl Fn(u8) -> u8) -> u32",
         "parameters": ["cfg", "n", "f"], "call_expression": "target(n)", "line": 6},
        id="rust-generics-and-impl-trait"),
    pytest.param(
        {"lib.ts": "export function sink(value: number, label?: string): void {\n  console.log(label, value);\n}\n",
         "main.ts": ("import { sink } from './lib';\n\nexport function caller(x: number, y = 'a'): void {\n"
                     "  sink(x, y);\n}\n")},
        "lib.ts", "sink",
        {"symbol": "sink", "signature": "function sink(value: number, label?: string): void",
         "parameters": ["value", "label"]},
        {"caller_symbol": "caller", "signature": "function caller(x: number, y = 'a'): void",
         "parameters": ["x", "y"], "call_expression": "sink(x, y);", "line": 4},
        id="typescript-optional-and-default"),
]


@pytest.mark.parametrize("files,file,symbol,target,caller", SIGNATURES)
def test_impact_parameters_by_language(tmp_path, files, file, symbol, target, caller):
    b, _ = start_callgraph_bridge(tmp_path, files)
    try:
        r = call(b, "impact", file=file, symbol=symbol, depth=1)
        assert r["success"] is True, r
        assert {k: r[k] for k in target} == target
        assert len(r["callers"]) == 1, r
        assert {k: r["callers"][0][k] for k in caller} == caller
    finally:
        b.kill()


LINES = {
    "lib.ts": "export function target(v: number): number {\n  return v;\n}\n",
    "crlf.ts": ("import { target } from './lib';\r\n\r\nexport function viaCrlf(): void {\r\n"
                "  target(1);   \r\n}\r\n"),
    "latin.ts": "import { target } from './lib';\n\nexport function viaLatin(): void {\n  target(2); // cafe\n}\n",
    "long.ts": ("import { target } from './lib';\n" + "\n" * 37
                + "export function viaLong(): void {\n  target(3);\n}\n"),
    "top.ts": "import { target } from './lib';\n\ntarget(4);\n",
}


def test_impact_reads_each_calling_line_as_the_file_is_now(tmp_path):
    b, root = start_callgraph_bridge(tmp_path, LINES)
    try:
        first = call(b, "impact", file="lib.ts", symbol="target")
        assert first["total_affected"] == 4, first
        # After the store was built: one caller file stops being UTF-8, one is cut to 30 lines.
        (root / "latin.ts").write_bytes(LINES["latin.ts"].replace("cafe", "caf\xe9").encode("latin-1"))
        (root / "long.ts").write_text("\n" * 30)
        r = call(b, "impact", file="lib.ts", symbol="target")
        by_file = {c["caller_file"]: c for c in r["callers"]}
        assert [c["caller_file"] for c in r["callers"]] == ["crlf.ts", "latin.ts", "long.ts", "top.ts"]
        assert by_file["crlf.ts"]["call_expression"] == "target(1);"
        assert by_file["crlf.ts"]["line"] == 4
        assert "call_expression" not in by_file["latin.ts"]
        assert by_file["long.ts"]["line"] == 40 and "call_expression" not in by_file["long.ts"]
        # Calls outside every function come from the top-level pseudo-symbol, which has no signature.
        assert by_file["top.ts"] == {"caller_symbol": "<top-level>", "caller_file": "top.ts", "line": 3,
                                     "is_entry_point": False, "call_expression": "target(4);", "parameters": []}
    finally:
        b.kill()


def test_impact_edge_on_line_zero_reads_the_first_line(tmp_path):
    b, _ = start_callgraph_bridge(tmp_path, {
        "lib.ts": "export function target(v: number): number {\n  return v;\n}\n",
        "use.ts": "  import { target } from './lib';  \nexport function user(): void {\n  target(1);\n}\n"})
    try:
        assert call(b, "impact", file="lib.ts", symbol="target")["total_affected"] == 1
        with sqlite3.connect(store_db(tmp_path)) as db:
            db.execute("UPDATE edges SET line = 0 WHERE kind = 'call'")
        site = call(b, "impact", file="lib.ts", symbol="target")["callers"][0]
        assert (site["line"], site["call_expression"]) == (0, "import { target } from './lib';")
    finally:
        b.kill()


CHAIN = {
    "chain.ts": ("export function target(): void {}\n"
                 "export function c1(): void { target(); }\n"
                 "export function b1(): void { c1(); }\n"
                 "export function b2(): void { c1(); }\n"
                 "export function a1(): void { b1(); }\n"),
}


@pytest.mark.parametrize("depth,callers,depth_limited,truncated", [
    (0, ["c1"], True, 2),
    (1, ["c1"], True, 2),
    (2, ["c1", "b1", "b2"], True, 1),
    (3, ["c1", "b1", "b2", "a1"], False, 0),
])
def test_impact_depth(tmp_path, depth, callers, depth_limited, truncated):
    b, _ = start_callgraph_bridge(tmp_path, CHAIN)
    try:
        r = call(b, "impact", file="chain.ts", symbol="target", depth=depth)
        assert [c["caller_symbol"] for c in r["callers"]] == callers
        assert (r["total_affected"], r["affected_files"]) == (len(callers), 1)
        assert (r["depth_limited"], r["truncated"]) == (depth_limited, truncated)
    finally:
        b.kill()


def test_impact_gate_answers(tmp_path):
    b, root = start_callgraph_bridge(tmp_path, TS_SITES)
    try:
        assert call(b, "impact", symbol="target") == {
            "success": False, "code": "invalid_request", "message": "impact: missing required param 'file'"}
        assert call(b, "impact", file="lib.ts", symbol=7) == {
            "success": False, "code": "invalid_request", "message": "impact: missing required param 'symbol'"}
        outside = str(tmp_path / "elsewhere.ts")
        assert call(b, "impact", file=outside, symbol="target") == {
            "success": False, "code": "path_outside_project_root",
            "message": f"Callgraph operations require paths inside project_root. Got: {outside} "
                       f"(project_root: {root})"}
        assert call(b, "impact", file="lib.ts", symbol="nothing") == {
            "success": False, "code": "symbol_not_found",
            "message": f"symbol 'nothing' not found in {root / 'lib.ts'}"}
    finally:
        b.kill()


# --- trace_data ---

def test_trace_data_before_configure_is_not_configured_even_for_a_refused_path():
    b = Bridge()
    try:
        for params in ({"file": "a.ts", "symbol": "f", "expression": "x"},
                       {"file": "/etc/passwd", "symbol": "f", "expression": "x"}):
            assert call(b, "trace_data", **params) == {
                "success": False, "code": "not_configured", "message": NOT_CONFIGURED}
    finally:
        b.kill()


@pytest.mark.parametrize("params,missing", [
    ({}, "file"),
    ({"file": 1, "symbol": "f", "expression": "x"}, "file"),
    ({"file": "a.ts", "expression": "x"}, "symbol"),
    ({"file": "a.ts", "symbol": "f", "expression": None}, "expression"),
])
def test_trace_data_missing_parameters_come_before_configuration(params, missing):
    b = Bridge()
    try:
        assert call(b, "trace_data", **params) == {
            "success": False, "code": "invalid_request",
            "message": f"trace_data: missing required param '{missing}'"}
    finally:
        b.kill()


FLOW_TS = {
    "lib.ts": "export function sink(value: number, label?: string): void {\n  return;\n}\n",
    "main.ts": ("import { sink } from './lib';\n\nexport function caller(x: number): void {\n"
                "  const total = x;\n  sink(total, 'n');\n}\n"),
}


def test_trace_data_flows_through_an_assignment_into_a_parameter_in_another_file(tmp_path):
    b, root = start_callgraph_bridge(tmp_path, FLOW_TS)
    try:
        # An absolute path inside the root still names the origin relative to it.
        assert call(b, "trace_data", file=str(root / "main.ts"), symbol="caller", expression="x") == {
            "success": True, "expression": "x", "origin_file": "main.ts", "origin_symbol": "caller",
            "depth_limited": False,
            "hops": [
                {"file": "main.ts", "symbol": "caller", "variable": "total", "line": 4,
                 "flow_type": "assignment", "approximate": False},
                {"file": "lib.ts", "symbol": "sink", "variable": "value", "line": 1,
                 "flow_type": "parameter", "approximate": False},
            ]}
        # Depth 0 stops before the call into the other file.
        r = call(b, "trace_data", file="main.ts", symbol="caller", expression="x", depth=0)
        assert (r["hops"], r["depth_limited"]) == (
            [{"file": "main.ts", "symbol": "caller", "variable": "total", "line": 4,
              "flow_type": "assignment", "approximate": False}], True)
    finally:
        b.kill()


def test_trace_data_python_assignment_and_parameters(tmp_path):
    b, _ = start_callgraph_bridge(tmp_path, {
        "pkg/jobs.py": ("class Worker:\n    def run(self, job):\n        item = job\n        store(item)\n\n\n"
                        "def store(entry, retries=2):\n    return entry\n"),
        "pkg/use.py": "from pkg.jobs import store\n\n\ndef submit(payload):\n    copy = payload\n    store(copy)\n"})
    try:
        # A bare method name resolves to its scoped name; the call stays inside the file.
        assert call(b, "trace_data", file="pkg/jobs.py", symbol="run", expression="job") == {
            "success": True, "expression": "job", "origin_file": "pkg/jobs.py", "origin_symbol": "Worker::run",
            "depth_limited": False,
            "hops": [
                {"file": "pkg/jobs.py", "symbol": "Worker::run", "variable": "item", "line": 3,
                 "flow_type": "assignment", "approximate": False},
                {"file": "pkg/jobs.py", "symbol": "store", "variable": "entry", "line": 7,
                 "flow_type": "parameter", "approximate": False},
            ]}
        # Python imports are not module paths the in-memory graph resolves: the call into the other
        # file is recorded where it is made, as approximate.
        assert call(b, "trace_data", file="pkg/use.py", symbol="submit", expression="payload")["hops"] == [
            {"file": "pkg/use.py", "symbol": "submit", "variable": "copy", "line": 5,
             "flow_type": "assignment", "approximate": False},
            {"file": "pkg/use.py", "symbol": "store", "variable": "copy", "line": 6,
             "flow_type": "parameter", "approximate": True},
        ]
    finally:
        b.kill()


def test_trace_data_echoes_an_expression_it_cannot_follow(tmp_path):
    b, _ = start_callgraph_bridge(tmp_path, FLOW_TS)
    try:
        assert call(b, "trace_data", file="main.ts", symbol="caller", expression="nowhere[0] + 1") == {
            "success": True, "expression": "nowhere[0] + 1", "origin_file": "main.ts", "origin_symbol": "caller",
            "hops": [], "depth_limited": False}
    finally:
        b.kill()


@pytest.mark.parametrize("extra,ok", [({}, True), ({"extra.ts": "export const z = 1;\n"}, False)])
def test_trace_data_project_size_guard(tmp_path, extra, ok):
    files = {**FLOW_TS, "third.ts": "export const y = 2;\n", "notes.txt": "not source\n", **extra}
    b, _ = start_callgraph_bridge(tmp_path, files, max_callgraph_files=3)
    try:
        r = call(b, "trace_data", file="main.ts", symbol="caller", expression="x")
        if ok:
            assert r["success"] is True and len(r["hops"]) == 2, r
        else:
            assert r == {"success": False, "code": "project_too_large", "message": (
                "project has 4 source files, exceeding max_callgraph_files=3. Legacy in-memory call-graph "
                "operations (trace_data, dead_code snapshots, and symbol move analysis) are disabled for this "
                "root. Open a specific subdirectory or raise max_callgraph_files in config.")}
    finally:
        b.kill()


def test_trace_data_origin_errors(tmp_path):
    b, root = start_callgraph_bridge(tmp_path, {
        **FLOW_TS, "dup.ts": "class A { go(v: number) {} }\nclass B { go(v: number) {} }\n"})
    try:
        assert call(b, "trace_data", file="main.ts", symbol="absent", expression="x") == {
            "success": False, "code": "symbol_not_found",
            "message": f"symbol 'absent' not found in {root / 'main.ts'}"}
        assert call(b, "trace_data", file="dup.ts", symbol="go", expression="v") == {
            "success": False, "code": "ambiguous_symbol",
            "message": "symbol 'go' is ambiguous, candidates: [A::go, B::go]"}
        outside = str(tmp_path / "x.ts")
        assert call(b, "trace_data", file=outside, symbol="f", expression="x")["code"] == "path_outside_project_root"
    finally:
        b.kill()
