"""call_tree, trace_to and trace_to_symbol through the real binary, on stores it builds itself."""
import pytest

from callgraph_bridge import call, start_callgraph_bridge

TREE_TS = """function leaf(): number {
  return 1;
}

function g(): number {
  return leaf();
}

function twice(): number {
  return g() + g();
}

function split(): number {
  const a = g();
  const b = g();
  return a + b;
}

function recur(n: number): number {
  return n <= 0 ? 0 : recur(n - 1);
}

function ping(n: number): number {
  return n <= 0 ? 0 : pong(n - 1);
}

function pong(n: number): number {
  return n <= 0 ? 0 : ping(n - 1);
}

function unknown(): void {
  mystery(1);
}
"""

POKE_PY = """class Widget:
    def frobnicate(self):
        return 1


def poke(thing):
    return thing.frobnicate()


def outer(thing):
    return poke(thing)
"""

GREETER_JAVA = """class Greeter extends Base {
    void greet() {
        helper();
        helper();
        missing();
    }
}
"""

APP_TS = """function target(): number {
  return 1;
}

function mid(): number {
  return target();
}

function deep(): number {
  return mid();
}

function main(): void {
  target();
  deep();
}

export function handler(): void {
  mid();
}
"""

CHAIN_TS = """function bottom(): number {
  return 1;
}

function up1(): number {
  return bottom();
}

function up2(): number {
  return up1();
}

function main(): void {
  up2();
}

function lonely(): number {
  return bottom();
}
"""

LOOP_TS = """function sink(): number {
  return 1;
}

function a(n: number): number {
  return n > 0 ? b(n - 1) : sink();
}

function b(n: number): number {
  return a(n);
}
"""

MAIN_RS = """fn inner() -> u32 {
    1
}

fn helper() -> u32 {
    inner()
}

fn main() {
    helper();
}
"""

USES_SHARED_TS = 'import { shared } from "./lib";\n\nfunction main(): void {\n  shared();\n}\n'

# c0 calls c1 calls ... c12: twelve calls from end to end.
CALLS_TS = "".join(f"function c{i}(): number {{\n  return c{i + 1}();\n}}\n\n" for i in range(12)) + \
    "function c12(): number {\n  return 0;\n}\n"

SERVER_TS = """class Server {
  run(): number {
    return 1;
  }
}

function start(s: Server): number {
  return step(s);
}

function step(s: Server): number {
  return s.run();
}
"""

PROJECT = {
    "ts/tree.ts": TREE_TS,
    "ts/app.ts": APP_TS,
    "ts/chain.ts": CHAIN_TS,
    "ts/loop.ts": LOOP_TS,
    "ts/lib.ts": "export function shared(): number {\n  return 1;\n}\n",
    "ts/one.ts": USES_SHARED_TS,
    "ts/two.ts": USES_SHARED_TS,
    "ts/calls.ts": CALLS_TS,
    "ts/server.ts": SERVER_TS,
    "ts/a.ts": "export function go(): number {\n  return 1;\n}\n",
    "ts/b.ts": "export function go(): number {\n  return 2;\n}\n",
    "ts/hub.ts": 'import { go } from "./a";\n\nfunction hub(): number {\n  return go();\n}\n',
    "py/poke.py": POKE_PY,
    "java/Greeter.java": GREETER_JAVA,
    "rs/Cargo.toml": '[package]\nname = "rs"\nversion = "0.1.0"\nedition = "2021"\n',
    "rs/src/main.rs": MAIN_RS,
}


@pytest.fixture(scope="module")
def walks(tmp_path_factory):
    b, root = start_callgraph_bridge(tmp_path_factory.mktemp("walks"), PROJECT)
    yield b, root
    b.kill()


def node(name, line, signature=None, children=(), file="ts/tree.ts", resolved=True, depth_limited=False,
         truncated=0, by=None):
    """One call_tree node; `by` is the provenance that reached it ("name_match" or "type_match")."""
    out = {"name": name, "file": file, "line": line, "resolved": resolved, "children": list(children),
           "depth_limited": depth_limited, "truncated": truncated}
    if signature is not None:
        out["signature"] = signature
    if by is not None:
        out.update(approximate=by == "name_match", resolved_by=by)
    return out


def ts_fn(name, line, ret="number", params="", **kw):
    return node(name, line, f"function {name}({params}): {ret}", **kw)


LEAF = ts_fn("leaf", 1)
G = ts_fn("g", 5, children=[LEAF])


def ok(body):
    return {"success": True, **body}


CALL_TREE_CASES = {
    "depth 0, two calls on one line count once":
        (("ts/tree.ts", "twice", 0), ok(ts_fn("twice", 9, depth_limited=True, truncated=1))),
    "depth 0, two calls on two lines": (("ts/tree.ts", "split", 0), ok(ts_fn("split", 13, depth_limited=True,
                                                                          truncated=2))),
    "depth 0 of a function that calls nothing": (("ts/tree.ts", "leaf", 0), ok(LEAF)),
    "two calls on one line give one child": (("ts/tree.ts", "twice", 5), ok(ts_fn("twice", 9, children=[G]))),
    "two calls on two lines give two children in source order":
        (("ts/tree.ts", "split", 5), ok(ts_fn("split", 13, children=[G, G]))),
    "the depth limit counts what it leaves out": (
        ("ts/tree.ts", "split", 1),
        ok(ts_fn("split", 13, depth_limited=True, truncated=2,
                 children=[ts_fn("g", 5, depth_limited=True, truncated=1)] * 2))),
    # The store keeps no edge from a function to itself, so direct recursion simply ends.
    "direct recursion": (("ts/tree.ts", "recur", 5), ok(ts_fn("recur", 19, params="n: number"))),
    "mutual recursion is cut where it calls back into the path": (
        ("ts/tree.ts", "ping", 5),
        ok(ts_fn("ping", 23, params="n: number",
                 children=[ts_fn("pong", 27, params="n: number", children=[ts_fn("ping", 23, params="n: number")])]))),
    "an unresolvable call is a leaf with the call's line": (
        ("ts/tree.ts", "unknown", 5),
        ok(ts_fn("unknown", 31, ret="void", children=[node("mystery", 32, resolved=False)]))),
    "a name-matched child shows its definition line": (
        ("py/poke.py", "poke", 5),
        ok(node("poke", 6, "def poke(thing):", file="py/poke.py", children=[
            node("Widget::frobnicate", 2, "def frobnicate(self):", file="py/poke.py", by="name_match")]))),
    # helper() is Base's, a class outside the project: nothing is guessed for it.
    "unresolved calls on two lines stay two leaves": (
        ("java/Greeter.java", "greet", 5),
        ok(node("Greeter::greet", 2, "void greet()", file="java/Greeter.java", children=[
            node("helper", 3, file="java/Greeter.java", resolved=False),
            node("helper", 4, file="java/Greeter.java", resolved=False),
            node("missing", 5, file="java/Greeter.java", resolved=False)]))),
}


@pytest.mark.parametrize("args,want", CALL_TREE_CASES.values(), ids=CALL_TREE_CASES.keys())
def test_call_tree(walks, args, want):
    b, _ = walks
    file, symbol, depth = args
    assert call(b, "call_tree", file=file, symbol=symbol, depth=depth) == want


def hop(symbol, line, signature, file, entry=False, by=None):
    out = {"symbol": symbol, "file": file, "line": line, "signature": signature, "is_entry_point": entry}
    if by is not None:
        out.update(approximate=by == "name_match", resolved_by=by)
    return out


def app(symbol, line, ret="number", entry=False):
    return hop(symbol, line, f"function {symbol}(): {ret}", "ts/app.ts", entry)


def chain(symbol, line, ret="number", entry=False):
    return hop(symbol, line, f"function {symbol}(): {ret}", "ts/chain.ts", entry)


def traced(target, file, paths, entry_points, max_depth_reached=False, truncated_paths=0):
    return ok({"target_symbol": target, "target_file": file, "paths": [{"hops": p} for p in paths],
               "total_paths": len(paths), "entry_points_found": entry_points,
               "max_depth_reached": max_depth_reached, "truncated_paths": truncated_paths})


def shared_path(one_file):
    return [hop("main", 3, "function main(): void", one_file, entry=True),
            hop("shared", 1, "function shared(): number", "ts/lib.ts")]


TRACE_TO_CASES = {
    "handler first, then main's paths fewer hops first": (
        ("ts/app.ts", "target", None),
        traced("target", "ts/app.ts", [
            [app("handler", 18, "void", True), app("mid", 5), app("target", 1)],
            [app("main", 13, "void", True), app("target", 1)],
            [app("main", 13, "void", True), app("deep", 9), app("mid", 5), app("target", 1)],
        ], entry_points=2, truncated_paths=3)),
    "an entry point without callers is its own path": (
        ("ts/app.ts", "main", None), traced("main", "ts/app.ts", [[app("main", 13, "void", True)]], 1)),
    "a chain longer than the depth": (
        ("ts/chain.ts", "bottom", 2),
        traced("bottom", "ts/chain.ts", [], 0, max_depth_reached=True, truncated_paths=1)),
    "depth 0 searches with 10": (
        ("ts/chain.ts", "bottom", 0),
        traced("bottom", "ts/chain.ts", [[chain("main", 13, "void", True), chain("up2", 9), chain("up1", 5),
                                          chain("bottom", 1)]], 1, truncated_paths=2)),
    "mutual recursion ends and never reaches an entry point": (
        ("ts/loop.ts", "sink", None), traced("sink", "ts/loop.ts", [], 0, truncated_paths=1)),
    "two entry points of one name in two files count twice": (
        ("ts/lib.ts", "shared", None),
        traced("shared", "ts/lib.ts", [shared_path("ts/one.ts"), shared_path("ts/two.ts"),
                                       [hop("shared", 1, "function shared(): number", "ts/lib.ts", True)]],
               entry_points=3, truncated_paths=2)),
    "rust main": (
        ("rs/src/main.rs", "inner", None),
        traced("inner", "rs/src/main.rs", [[hop("main", 9, "fn main()", "rs/src/main.rs", True),
                                            hop("helper", 5, "fn helper() -> u32", "rs/src/main.rs"),
                                            hop("inner", 1, "fn inner() -> u32", "rs/src/main.rs")]],
               1, truncated_paths=1)),
}


@pytest.mark.parametrize("args,want", TRACE_TO_CASES.values(), ids=TRACE_TO_CASES.keys())
def test_trace_to(walks, args, want):
    b, _ = walks
    file, symbol, depth = args
    params = {} if depth is None else {"depth": depth}
    assert call(b, "trace_to", file=file, symbol=symbol, **params) == want


def calls_path(last):
    return [{"symbol": f"c{i}", "file": "ts/calls.ts", "line": 1 + 4 * i} for i in range(last + 1)]


def found(path):
    return ok({"path": path, "complete": True})


def not_found(reason):
    return ok({"path": None, "complete": reason == "no_path_found", "reason": reason})


def refused(code, message, candidates=None):
    out = {"success": False, "code": code, "message": message}
    if candidates is not None:
        out["candidates"] = [{"file": f, "line": line} for f, line in candidates]
    return out


GO_CANDIDATES = [("ts/a.ts", 1), ("ts/b.ts", 1)]

TRACE_TO_SYMBOL_CASES = {
    "the start has the target's name": (("ts/calls.ts", "c0", "c0", {}), found(calls_path(0))),
    "depth 1 for a target two calls away": (("ts/calls.ts", "c0", "c2", {"depth": 1}),
                                           not_found("max_depth_exhausted")),
    "depth 2 for a target two calls away": (("ts/calls.ts", "c0", "c2", {"depth": 2}), found(calls_path(2))),
    "depth 0 searches with 10": (("ts/calls.ts", "c0", "c12", {"depth": 0}), not_found("max_depth_exhausted")),
    "depth 40 searches with 16": (("ts/calls.ts", "c0", "c12", {"depth": 40}), found(calls_path(12))),
    "nothing reachable": (("ts/calls.ts", "c5", "c1", {}), not_found("no_path_found")),
    "a plain name reaches a method by its last segment, through a name match": (
        ("ts/server.ts", "start", "run", {}),
        found([{"symbol": "start", "file": "ts/server.ts", "line": 7},
               {"symbol": "step", "file": "ts/server.ts", "line": 11},
               {"symbol": "Server::run", "file": "ts/server.ts", "line": 2, "approximate": True,
                "resolved_by": "name_match"}])),
    "python": (("py/poke.py", "outer", "frobnicate", {}),
               found([{"symbol": "outer", "file": "py/poke.py", "line": 10},
                      {"symbol": "poke", "file": "py/poke.py", "line": 6},
                      {"symbol": "Widget::frobnicate", "file": "py/poke.py", "line": 2, "approximate": True,
                       "resolved_by": "name_match"}])),
    "ambiguous target": (("ts/hub.ts", "hub", "go", {}), refused(
        "ambiguous_target",
        "trace_to_symbol: target symbol 'go' exists in multiple files; pass 'toFile' to disambiguate",
        GO_CANDIDATES)),
    "toFile picks one of the namesakes": (
        ("ts/hub.ts", "hub", "go", {"toFile": "ts/a.ts"}),
        found([{"symbol": "hub", "file": "ts/hub.ts", "line": 3}, {"symbol": "go", "file": "ts/a.ts", "line": 1}])),
    "target not in toFile": (("ts/hub.ts", "hub", "go", {"toFile": "ts/calls.ts"}), refused(
        "target_symbol_not_in_file", "trace_to_symbol: target symbol 'go' is not defined in toFile: ts/calls.ts",
        GO_CANDIDATES)),
    "target nowhere, with toFile": (("ts/hub.ts", "hub", "nothere", {"toFile": "ts/calls.ts"}), refused(
        "target_symbol_not_in_file",
        "trace_to_symbol: target symbol 'nothere' is not defined in toFile: ts/calls.ts", [])),
    "target nowhere": (("ts/hub.ts", "hub", "nothere", {}), refused(
        "target_symbol_not_found", "trace_to_symbol: target symbol 'nothere' not found")),
    "toFile missing inside the root": (("ts/hub.ts", "hub", "go", {"toFile": "ts/gone.ts"}), refused(
        "to_file_not_found", "trace_to_symbol: toFile not found: ts/gone.ts")),
    "missing toSymbol": (("ts/hub.ts", "hub", None, {}), refused(
        "invalid_request", "trace_to_symbol: missing required param 'toSymbol'")),
}


@pytest.mark.parametrize("args,want", TRACE_TO_SYMBOL_CASES.values(), ids=TRACE_TO_SYMBOL_CASES.keys())
def test_trace_to_symbol(walks, args, want):
    b, _ = walks
    file, symbol, to_symbol, extra = args
    params = {"file": file, "symbol": symbol, **extra}
    if to_symbol is not None:
        params["toSymbol"] = to_symbol
    assert call(b, "trace_to_symbol", **params) == want


@pytest.mark.parametrize("command,extra", [("call_tree", {}), ("trace_to", {}),
                                           ("trace_to_symbol", {"toSymbol": "go"})])
def test_unknown_start_symbol_answers_the_shared_error(walks, command, extra):
    b, root = walks
    want = refused("symbol_not_found", f"symbol 'nope' not found in {root.resolve() / 'ts/hub.ts'}")
    assert call(b, command, file="ts/hub.ts", symbol="nope", **extra) == want


@pytest.mark.parametrize("restrict", [True, False])
def test_to_file_outside_the_root_answers_the_same_path_error_whether_it_exists_or_not(tmp_path, restrict):
    b, root = start_callgraph_bridge(tmp_path, {"ts/hub.ts": PROJECT["ts/hub.ts"], "ts/a.ts": PROJECT["ts/a.ts"]},
                                     restrict_to_project_root=restrict)
    try:
        outside = tmp_path / "elsewhere.ts"
        outside.write_text("export function go(): number {\n  return 3;\n}\n")
        answers = [call(b, "trace_to_symbol", file="ts/hub.ts", symbol="hub", toSymbol="go", toFile=str(path))
                   for path in (outside, tmp_path / "missing.ts")]
        codes = [a["code"] for a in answers]
        assert codes == (["path_outside_root"] * 2 if restrict else ["path_outside_project_root"] * 2), answers
        # The messages differ only in the path they repeat.
        assert answers[0]["message"].replace("elsewhere.ts", "X") == answers[1]["message"].replace("missing.ts", "X")
    finally:
        b.kill()


# Small enough to answer in a moment on one core: the bounds are lowered to fit it (they bite at
# full size on 25 layers in bench/answer_bounds_bench.py).
LAYERS, WIDTH = 5, 4
MAX_NODES, MAX_PATHS = 100, 50
BOUNDS = {"QOR_TEST_CALL_TREE_MAX_NODES": str(MAX_NODES), "QOR_TEST_TRACE_TO_MAX_PATHS": str(MAX_PATHS)}


def dense_layers():
    """Each function calls all four of the next layer; the first layer is exported, so entry points."""
    out = []
    for layer in range(LAYERS):
        for i in range(WIDTH):
            calls = "".join(f"  f{layer + 1}_{j}();\n" for j in range(WIDTH)) if layer + 1 < LAYERS else ""
            export = "export " if layer == 0 else ""
            out.append(f"{export}function f{layer}_{i}(): void {{\n{calls}}}\n")
    return {"ts/dense.ts": "\n".join(out)}


def count_nodes(tree):
    return 1 + sum(count_nodes(c) for c in tree["children"])


def dense_answers(b):
    return (call(b, "call_tree", file="ts/dense.ts", symbol="f0_0", depth=100),
            call(b, "trace_to", file="ts/dense.ts", symbol=f"f{LAYERS - 1}_0", depth=100))


def test_dense_layers_end_within_the_bounds_the_same_way_each_time(tmp_path):
    # Unbounded: 341 nodes in the tree, 256 paths to the bottom.
    b, _ = start_callgraph_bridge(tmp_path / "one", dense_layers(), env=BOUNDS)
    try:
        tree, paths = dense_answers(b)
        assert dense_answers(b) == (tree, paths)
    finally:
        b.kill()
    assert tree["success"] is True, tree
    assert MAX_NODES - WIDTH < count_nodes(tree) <= MAX_NODES
    assert tree["depth_limited"] is True and tree["truncated"] > 0
    assert paths["success"] is True, paths
    assert paths["total_paths"] == MAX_PATHS and len(paths["paths"]) == MAX_PATHS
    assert paths["max_depth_reached"] is True and paths["truncated_paths"] > 0
    assert all(len(p["hops"]) == LAYERS and p["hops"][0]["is_entry_point"] for p in paths["paths"])

    pinned, _ = start_callgraph_bridge(tmp_path / "two", dense_layers(), env=BOUNDS, wrapper=("taskset", "-c", "0"))
    try:
        assert dense_answers(pinned) == (tree, paths)
    finally:
        pinned.kill()
