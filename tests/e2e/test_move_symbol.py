"""move_symbol through the real binary on small TypeScript projects: tsc type-checks them and node
runs them before and after every move. A failing write (a file-size limit on the bridge) rolls
every file back; a restore that cannot write (the bridge as another user, a file it may write but
not chmod in a directory it may not write) is reported as such."""

import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import ROOT, Bridge, write_tree

TIMEOUT = 90
TSC = ROOT / "tools" / "node_modules" / ".bin" / "tsc"
NO_HISTORY = {"code": "no_undo_history", "message": "no undo history for: operation"}
TSCONFIG = ('{"compilerOptions": {"target": "es2020", "module": "commonjs", "strict": true, '
            '"experimentalDecorators": true, "types": [], "outDir": "out"}, "include": ["src"]}')
LIMIT_BLOCKS = 1024  # ulimit -f: 512-byte blocks


def start(base: Path, root: Path, wrapper=(), format_on_edit=False):
    env = {"HOME": str(base / "home"), "QOR_CACHE_DIR": str(base / "cache"), "QOR_TEST_DISABLE_FILE_WATCHER": "1"}
    b = Bridge(env=env, wrapper=wrapper)
    r = b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(root),
                   "storage_dir": str(base / "store"), "format_on_edit": format_on_edit}, timeout=TIMEOUT)
    assert r["success"] is True, r
    return b


def call(b, command, **params):
    r = b.request({"id": "r", "command": command, **params}, timeout=TIMEOUT)
    return {k: v for k, v in r.items() if k != "id"}


def move(b, file, symbol, destination, **extra):
    return call(b, "move_symbol", file=file, symbol=symbol, destination=destination, **extra)


def contents(root: Path):
    return {str(p.relative_to(root)): p.read_text() for p in sorted(root.rglob("*"))
            if p.is_file() and ".git" not in p.parts and "out" not in p.relative_to(root).parts}


def checks_and_runs(root: Path) -> str:
    """tsc --noEmit passes; compiled, src/main.js prints what it prints."""
    tsc = subprocess.run([str(TSC), "--noEmit", "-p", str(root)], capture_output=True, text=True, timeout=180)
    assert tsc.returncode == 0, tsc.stdout + tsc.stderr
    shutil.rmtree(root / "out", ignore_errors=True)
    build = subprocess.run([str(TSC), "-p", str(root)], capture_output=True, text=True, timeout=180)
    assert build.returncode == 0, build.stdout + build.stderr
    run = subprocess.run(["node", str(root / "out" / "main.js")], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    shutil.rmtree(root / "out", ignore_errors=True)
    return run.stdout


def project(base: Path, files: dict, git=True) -> Path:
    root = base / "proj"
    write_tree(root, {"tsconfig.json": TSCONFIG, **files}, git=git)
    return root.resolve()


@pytest.fixture(autouse=True)
def needs_tsc():
    if not TSC.exists():
        pytest.skip("run scripts/bootstrap to install tsc")


# (case, source text, symbol, destination text expected)
DESTINATIONS = [
    ("a doc comment stays above one export",
     "/** Doc */\nexport function fmt(): string {\n  return 'f';\n}\n", "fmt",
     "/** Doc */\nexport function fmt(): string {\n  return 'f';\n}\n"),
    ("a decorator stays before the export",
     "function Injectable() {\n  return (c: any) => c;\n}\n\n@Injectable()\nexport class S {\n  v = 's';\n}\n",
     "S",
     "import { Injectable } from './a';\n\n@Injectable()\nexport class S {\n  v = 's';\n}\n"),
    ("a declaration not exported is exported in its new home, and the source imports it",
     "function f(): string {\n  return 'f';\n}\n\nexport const g = (): string => f() + 'g';\n", "f",
     "export function f(): string {\n  return 'f';\n}\n"),
]


@pytest.mark.parametrize("case, source, symbol, expected", DESTINATIONS, ids=[d[0] for d in DESTINATIONS])
def test_the_destination_holds_the_declaration_as_written(tmp_path, case, source, symbol, expected):
    if symbol == "S":
        # The decorator the class uses must be exported to travel with it.
        source = source.replace("function Injectable", "export function Injectable")
    uses = {"fmt": "import { fmt } from './a';\nconsole.log(fmt());\n",
            "S": "import { S } from './a';\nconsole.log(new S().v);\n",
            "f": "import { g } from './a';\nconsole.log(g());\n"}[symbol]
    root = project(tmp_path, {"src/a.ts": source, "src/main.ts": uses})
    before = checks_and_runs(root)
    b = start(tmp_path, root)
    try:
        got = move(b, "src/a.ts", symbol, "src/b.ts")
        assert got["success"] is True, got
        assert (root / "src/b.ts").read_text() == expected
        assert checks_and_runs(root) == before
        if symbol == "f":
            assert "import { f } from './b';" in (root / "src/a.ts").read_text()
            assert got["consumers_updated"] == 1
        # Undo takes the whole move back, the created destination included.
        undone = call(b, "undo")
        assert undone["success"] is True, undone
        assert (root / "src/a.ts").read_text() == source
        assert not (root / "src/b.ts").exists()
    finally:
        b.kill()


def test_after_a_restart_undo_takes_the_move_back_and_warns_only_of_a_file_changed_by_hand(tmp_path):
    # What the move wrote is recorded beside its backups, so that after a restart undo tells the
    # move's own writes from a later change by someone else.
    files = {"src/a.ts": "export function fmt(): string {\n  return 'f';\n}\n",
             "src/main.ts": "import { fmt } from './a';\nimport { c } from './c';\nconsole.log(fmt() + c);\n",
             "src/c.ts": "import { fmt } from './a';\nexport const c = fmt();\n"}
    root = project(tmp_path, files)
    before = contents(root)
    b = start(tmp_path, root)
    try:
        assert move(b, "src/a.ts", "fmt", "src/b.ts")["success"] is True
    finally:
        b.kill()
    changed = root / "src/c.ts"
    changed.write_text(changed.read_text() + "// by hand\n")
    b = start(tmp_path, root)
    try:
        undone = call(b, "undo")
        assert undone["success"] is True, undone
        external = [w for w in undone["warnings"] if w.endswith("file was modified externally since last backup")]
        assert external == [f"{changed}: file was modified externally since last backup"], undone
        assert contents(root) == before
    finally:
        b.kill()


def test_a_successful_move_answers_every_file_written(tmp_path):
    root = project(tmp_path, {
        "src/a.ts": "export function one(): number {\n  return 1;\n}\n\nexport const two = 2;\n",
        "src/main.ts": "import { one, two } from './a';\nimport { three } from './lib/c';\nconsole.log(one() + two + three);\n",
        "src/lib/c.ts": "import { one } from '../a';\nexport const three = one() + 2;\n",
        "src/lib/b.ts": "export const keep = 1;\n",
        "node_modules/x/a.ts": "import { one } from '../../src/a';\n",
        "dist/a.ts": "import { one } from '../src/a';\n",
    })
    before = checks_and_runs(root)
    b = start(tmp_path, root)
    try:
        got = move(b, "src/a.ts", "one", "src/lib/b.ts")
        assert got["success"] is True, got
        assert got["ok"] is True and got["checkpoint_name"] == "move_symbol:one"
        assert [r["file"] for r in got["results"]] == ["src/a.ts", "src/lib/b.ts", str(root / "src/lib/c.ts"),
                                                      str(root / "src/main.ts")]
        assert got["files_modified"] == 4 and got["consumers_updated"] == 2
        assert len(got["backup_ids"]) == 4
        assert (root / "src/lib/b.ts").read_text() == (
            "export const keep = 1;\n\nexport function one(): number {\n  return 1;\n}\n")
        assert (root / "src/lib/c.ts").read_text().startswith("import { one } from './b';")
        assert (root / "node_modules/x/a.ts").read_text() == "import { one } from '../../src/a';\n"
        assert (root / "dist/a.ts").read_text() == "import { one } from '../src/a';\n"
        assert checks_and_runs(root) == before
    finally:
        b.kill()


# (case, the source, its symbol, the barrel before, the barrel after); src/main.ts imports
# through the barrel, and the symbol goes to src/dest.ts.
BARRELS = [
    ("a named re-export rewritten beside a star re-export of the same module",
     "export function moved(): string {\n  return 'm';\n}\n\nexport function other(): string {\n  return 'o';\n}\n",
     "moved",
     "export { moved, other } from './source';\nexport * from './source';\n",
     "export { other } from './source';\nexport { moved } from './dest';\nexport * from './source';\n"),
    ("a default export re-exported under another name",
     "export default function render(): string {\n  return 'm';\n}\n\nexport function other(): string {\n"
     "  return 'o';\n}\n",
     "render",
     "export { default as moved } from './source';\nexport { other } from './source';\n",
     "export { default as moved } from './dest';\nexport { other } from './source';\n"),
]


@pytest.mark.parametrize("case, source, symbol, barrel, expected", BARRELS, ids=[c[0] for c in BARRELS])
def test_a_barrel_re_exports_the_symbol_from_its_new_home(tmp_path, case, source, symbol, barrel, expected):
    root = project(tmp_path, {"src/source.ts": source, "src/index.ts": barrel,
                              "src/main.ts": "import { moved, other } from './index';\nconsole.log(moved(), other());\n"})
    before = checks_and_runs(root)
    b = start(tmp_path, root)
    try:
        got = move(b, "src/source.ts", symbol, "src/dest.ts")
        assert got["success"] is True, got
        assert (root / "src/index.ts").read_text() == expected
        assert checks_and_runs(root) == before
    finally:
        b.kill()


# (case, files, params, code, message start)
REFUSALS = [
    ("a declaration binding several names", {"src/a.ts": "export const a = 1, b = 2;\n"},
     {"file": "src/a.ts", "symbol": "a", "destination": "src/b.ts"}, "invalid_request",
     "move_symbol: the declaration of 'a' also binds b"),
    ("a destination declaring the name already",
     {"src/a.ts": "export const a = 1;\n", "src/b.ts": "export const a = 2;\n"},
     {"file": "src/a.ts", "symbol": "a", "destination": "src/b.ts"}, "invalid_request",
     "move_symbol: cannot move 'a': "),
    ("a consumer reading the symbol through a namespace import",
     {"src/a.ts": "export const a = 1;\n", "src/m.ts": "import * as u from './a';\nconsole.log(u.a);\n"},
     {"file": "src/a.ts", "symbol": "a", "destination": "src/b.ts"}, "invalid_request",
     "move_symbol: cannot move 'a': "),
    ("a symbol only re-exported by the file named",
     {"src/a.ts": "export { z } from './z';\n", "src/z.ts": "export const z = 1;\n"},
     {"file": "src/a.ts", "symbol": "z", "destination": "src/b.ts"}, "invalid_request",
     "move_symbol: 'z' is not defined in src/a.ts but re-exported from"),
    ("a method", {"src/a.ts": "export class K {\n  m() {}\n}\n"},
     {"file": "src/a.ts", "symbol": "m", "destination": "src/b.ts"}, "invalid_request",
     "move_symbol: cannot move non-top-level symbol 'm' (kind: Method, scope: [K])"),
    ("a Python destination", {"src/a.ts": "export const a = 1;\n"},
     {"file": "src/a.ts", "symbol": "a", "destination": "src/b.py"}, "unsupported_language",
     "move_symbol currently supports TypeScript/JavaScript only; got Python"),
    ("the same file through a dot segment", {"src/a.ts": "export const a = 1;\n"},
     {"file": "src/a.ts", "symbol": "a", "destination": "src/./a.ts"}, "invalid_request",
     "move_symbol: source and destination are the same file"),
    ("a missing symbol parameter", {"src/a.ts": "export const a = 1;\n"},
     {"file": "src/a.ts", "destination": "src/b.ts"}, "invalid_request",
     "move_symbol: missing required param 'symbol'"),
]


@pytest.mark.parametrize("case, files, params, code, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_write_nothing(tmp_path, case, files, params, code, message):
    root = project(tmp_path, files)
    before = contents(root)
    b = start(tmp_path, root)
    try:
        got = call(b, "move_symbol", **params)
        assert got["success"] is False and got["code"] == code, got
        assert got["message"].startswith(message), got
        assert contents(root) == before
        r = call(b, "undo_preview")
        assert {k: r.get(k) for k in ("code", "message")} == NO_HISTORY, r
    finally:
        b.kill()


def test_same_file_through_a_link_is_refused(tmp_path):
    root = project(tmp_path, {"src/a.ts": "export const a = 1;\n"})
    (root / "src/link.ts").symlink_to(root / "src/a.ts")
    b = start(tmp_path, root)
    try:
        got = move(b, "src/a.ts", "a", "src/link.ts")
        assert got["message"] == "move_symbol: source and destination are the same file", got
    finally:
        b.kill()


@pytest.mark.parametrize("existing", [True, False], ids=["existing b.js", "new b.js"])
def test_a_destination_that_would_not_parse_fails_the_move(tmp_path, existing):
    files = {"src/a.ts": "export function f(a: number) {\n  return a;\n}\n\nexport const k = 1;\n",
             "src/main.ts": "import { k } from './a';\nconsole.log(k);\n"}
    if existing:
        files["src/b.js"] = "exports.x = 1;\n"
    root = project(tmp_path, files)
    before = contents(root)
    b = start(tmp_path, root)
    try:
        got = move(b, "src/a.ts", "f", "src/b.js")
        assert got["success"] is False and got["code"] == "move_symbol_failed", got
        assert got["failed_file"] == "src/b.js"
        actions = [{"file": "src/a.ts", "action": "restored"}]
        if not existing:
            actions.append({"file": "src/b.js", "action": "deleted"})
        assert got["rolled_back"] == actions
        assert contents(root) == before
        r = call(b, "undo_preview")
        assert {k: r.get(k) for k in ("code", "message")} == NO_HISTORY, r
    finally:
        b.kill()


# (case, files, the move's file, symbol and destination): moves that succeed and moves that fail
# at a check, on projects that call for no formatter.
SAME_EITHER_WAY = [
    ("consumers rewritten", {"src/a.ts": "export function f(): number {\n  return 1;\n}\n\nexport const k = f();\n",
                             "src/b.ts": "import { f } from './a';\nexport const b = f();\n",
                             "src/c.ts": "import { f, k } from './a';\nexport const c = f() + k;\n"},
     "src/a.ts", "f", "src/d.ts"),
    ("an existing destination made unparseable", {"src/a.ts": "export function f(a: number) {\n  return a;\n}\n",
                                                  "src/b.js": "exports.x = 1;\n",
                                                  "src/c.ts": "import { f } from './a';\nf(1);\n"},
     "src/a.ts", "f", "src/b.js"),
    ("a created destination that does not parse", {"src/a.ts": "export function f(a: number) {\n  return a;\n}\n",
                                                   "src/c.ts": "import { f } from './a';\nf(1);\n"},
     "src/a.ts", "f", "src/b.js"),
]


@pytest.mark.parametrize("case,files,file,symbol,destination", SAME_EITHER_WAY, ids=[c[0] for c in SAME_EITHER_WAY])
def test_the_answer_and_the_files_are_the_same_whether_or_not_formatting_is_on(tmp_path, case, files, file, symbol,
                                                                               destination):
    seen = []
    for on in (False, True):
        base = tmp_path / ("on" if on else "off")
        root = project(base, files)
        b = start(base, root, format_on_edit=on)
        try:
            got = move(b, file, symbol, destination)
        finally:
            b.kill()
        seen.append((json.loads(json.dumps(got).replace(str(root), "<root>")), contents(root)))
    assert seen[0] == seen[1]


def consumers_project(base, third_text):
    files = {"src/a.ts": "export function fmt(n: number): string {\n  return '<' + n + '>';\n}\n",
             LONG_DEST: "export const other = 0;\n",
             "src/c1.ts": "import { fmt } from './a';\nexport const c1 = fmt(1);\n",
             "src/c2.ts": "import { fmt } from './a';\nexport const c2 = fmt(2);\n",
             "src/c3.ts": third_text,
             "src/main.ts": "import { c1 } from './c1';\nimport { c2 } from './c2';\nconsole.log(c1 + c2);\n"}
    return project(base, files)


# A destination whose name is long: every specifier pointed at it grows by some 200 bytes.
LONG_DEST = "src/" + "d" * 200 + ".ts"


def growing_third():
    """Old text well below the limit (its backup fits in every store), new text well past it."""
    lines = "".join(f"export {{ fmt as f{i} }} from './a';\n" for i in range(3000))
    assert len(lines) < LIMIT_BLOCKS * 512 / 4 and len(lines) + 3000 * 200 > LIMIT_BLOCKS * 512
    return lines


def ulimit_wrapper(blocks=LIMIT_BLOCKS):
    return ("sh", "-c", f'trap "" XFSZ; ulimit -f {blocks}; exec "$0" "$@"')


def as_nobody(base: Path):
    for p in [base, *base.rglob("*")]:
        os.chown(p, 65534, 65534, follow_symlinks=False)
    return ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")


@pytest.fixture
def shared_base():
    """A scratch directory an unprivileged user may enter (pytest's own are private to root)."""
    base = Path(tempfile.mkdtemp(prefix="qor-move-symbol-"))
    os.chmod(base, 0o755)
    yield base
    shutil.rmtree(base, ignore_errors=True)


def test_the_third_consumer_failing_restores_every_file_written(tmp_path):
    root = consumers_project(tmp_path, growing_third())
    before = contents(root)
    output = checks_and_runs(root)
    b = start(tmp_path, root, ulimit_wrapper())
    try:
        got = move(b, "src/a.ts", "fmt", LONG_DEST)
        assert got["success"] is False, got
        assert got["code"] == "move_symbol_failed", got
        assert got["failed_file"] == str(root / "src/c3.ts")
        assert got["message"].startswith("failed to write consumer: "), got
        assert got["rolled_back"] == [{"file": "src/a.ts", "action": "restored"},
                                      {"file": LONG_DEST, "action": "restored"},
                                      {"file": str(root / "src/c1.ts"), "action": "restored"},
                                      {"file": str(root / "src/c2.ts"), "action": "restored"}]
        assert contents(root) == before
        assert checks_and_runs(root) == output
        r = call(b, "undo_preview")
        assert {k: r.get(k) for k in ("code", "message")} == NO_HISTORY, r
    finally:
        b.kill()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the bridge as another user")
def test_a_backup_failing_after_the_checkpoint_leaves_no_backup(shared_base):
    # The destination, backed up after the source, cannot be read by the bridge's user.
    root = consumers_project(shared_base, "export const c3 = 3;\n")
    wrapper = as_nobody(shared_base)
    os.chown(root / LONG_DEST, 0, 0)
    os.chmod(root / LONG_DEST, 0o600)
    before = contents(root)
    b = start(shared_base, root, wrapper)
    try:
        got = move(b, "src/a.ts", "fmt", LONG_DEST)
        assert got["success"] is False and got["code"] == "io_error", got
        assert contents(root) == before
        r = call(b, "undo_preview")
        assert {k: r.get(k) for k in ("code", "message")} == NO_HISTORY, r
    finally:
        b.kill()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the bridge as another user")
def test_a_restore_that_fails_says_so_and_keeps_the_backups(shared_base):
    root = consumers_project(shared_base, growing_third())
    # The first consumer lives in a directory the bridge's user may not write, owned by root but
    # writable by all: it is written in place, and cannot get its mode back when restored.
    (root / "src/a_locked").mkdir()
    (root / "src/a_locked/c1.ts").write_text((root / "src/c1.ts").read_text().replace("'./a'", "'../a'"))
    (root / "src/c1.ts").unlink()
    (root / "src/main.ts").write_text((root / "src/main.ts").read_text().replace("'./c1'", "'./a_locked/c1'"))
    wrapper = as_nobody(shared_base)
    os.chown(root / "src/a_locked", 0, 0)
    os.chown(root / "src/a_locked/c1.ts", 0, 0)
    os.chmod(root / "src/a_locked", 0o755)
    os.chmod(root / "src/a_locked/c1.ts", 0o666)
    b = start(shared_base, root, (*wrapper, *ulimit_wrapper()))
    try:
        got = move(b, "src/a.ts", "fmt", LONG_DEST)
        assert got["success"] is False and got["code"] == "move_symbol_failed", got
        assert got["failed_file"] == str(root / "src/c3.ts")
        assert "; restore failed: " in got["message"], got
        assert got["rolled_back"] == [{"file": "src/a.ts", "action": "restore_failed"},
                                      {"file": LONG_DEST, "action": "restore_failed"},
                                      {"file": str(root / "src/a_locked/c1.ts"), "action": "restore_failed"},
                                      {"file": str(root / "src/c2.ts"), "action": "restore_failed"}]
        history = call(b, "undo_preview")
        assert history.get("success") is True, history
    finally:
        b.kill()


def test_ignored_files_stay_and_a_javascript_destination_is_accepted(tmp_path):
    root = project(tmp_path, {
        ".gitignore": "gen/\n",
        ".qorignore": "skip.ts\n",
        "src/a.ts": "export const a = 1;\n",
        "src/use.ts": "import { a } from './a';\nexport const u = a;\n",
        "src/gen/g.ts": "import { a } from '../a';\n",
        "src/skip.ts": "import { a } from './a';\n",
        "src/.hidden/h.ts": "import { a } from '../a';\n",
    })
    b = start(tmp_path, root)
    try:
        got = move(b, "src/a.ts", "a", "src/b.js")
        assert got["success"] is True, got
        assert (root / "src/b.js").read_text() == "export const a = 1;\n"
        assert (root / "src/use.ts").read_text().startswith("import { a } from './b';")
        assert (root / "src/.hidden/h.ts").read_text() == "import { a } from '../b';\n"
        assert (root / "src/gen/g.ts").read_text() == "import { a } from '../a';\n"
        assert (root / "src/skip.ts").read_text() == "import { a } from './a';\n"
    finally:
        b.kill()


def test_a_project_past_the_file_limit_is_refused(tmp_path):
    root = project(tmp_path, {"src/a.ts": "export const a = 1;\n", "src/c.ts": "export const c = 1;\n",
                              "src/d.ts": "export const d = 1;\n"})
    before = contents(root)
    env = {"HOME": str(tmp_path / "home"), "QOR_CACHE_DIR": str(tmp_path / "cache"),
           "QOR_TEST_DISABLE_FILE_WATCHER": "1"}
    b = Bridge(env=env)
    try:
        r = b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(root),
                       "storage_dir": str(tmp_path / "store"), "max_callgraph_files": 2}, timeout=TIMEOUT)
        assert r["success"] is True, r
        got = move(b, "src/a.ts", "a", "src/b.ts")
        assert got["code"] == "project_too_large", got
        assert contents(root) == before
    finally:
        b.kill()
