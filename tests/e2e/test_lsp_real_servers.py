"""Hover, definition, references and rename against the real typescript-language-server and clangd,
on small files whose lines hold characters outside the BMP and two-byte letters before the symbol:
every column in and out counts UTF-16 code units. One bridge, both servers, one project.

Then the first command of a bridge of its own against a cold typescript-language-server, which
publishes its diagnostics without a document version and, while it loads its project, answers from
the files it has open."""

import shutil
import time

import pytest

from conftest import ROOT, Bridge, write_tree

TOOLS_BIN = ROOT / "tools" / "node_modules" / ".bin"
TIMEOUT = 90

FILES = {
    "tsconfig.json": '{"compilerOptions": {"strict": true}, "include": ["*.ts"]}\n',
    "lib.ts": 'const s = "😀é"; export function greet(n: string): string { return s + n; }\n',
    "main.ts": 'import { greet } from "./lib";\nconst ü = "ß😀"; console.log(greet(ü), greet("x"));\n',
    "compile_flags.txt": "-std=c++20\n",
    "main.cpp": 'const char* s = "😀é"; int answer() { return 42; }\n'
                'int main() { const char* t = "ñ😀"; (void)t; (void)s; return answer(); }\n',
}


def installed(binary):
    return (TOOLS_BIN / binary).exists() or shutil.which(binary)


def col(line, token, nth=0):
    """The 1-based UTF-16 column of the `nth` occurrence of `token` in `line`."""
    at = -1
    for _ in range(nth + 1):
        at = line.index(token, at + 1)
    return len(line[:at].encode("utf-16-le")) // 2 + 1


def line_of(name, n):
    return FILES[name].splitlines()[n - 1]


def start_real(tmp, files):
    """A bridge configured on a project of `files` under `tmp`, its servers from the tools."""
    project = write_tree(tmp / "proj", files, git=False)
    b = Bridge(env={"QOR_TEST_DISABLE_FILE_WATCHER": "1", "HOME": str(tmp / "home")})
    resp = b.request({"id": "c", "command": "configure", "harness": "opencode", "project_root": str(project),
                      "storage_dir": str(tmp / "store"), "format_on_edit": False,
                      "lsp_paths_extra": [str(TOOLS_BIN)], "disabled_lsp": ["oxlint", "biome"]}, timeout=TIMEOUT)
    assert resp["success"], resp
    b.project = project
    b.n = 0
    return b


@pytest.fixture(scope="module")
def real(tmp_path_factory):
    if not installed("typescript-language-server") or not installed("clangd"):
        pytest.skip("typescript-language-server or clangd not installed")
    b = start_real(tmp_path_factory.mktemp("lspreal"), FILES)
    yield b
    b.kill()


@pytest.fixture
def cold(tmp_path):
    """Starts a bridge of its own for the test; its first command meets a cold server."""
    if not installed("typescript-language-server"):
        pytest.skip("typescript-language-server not installed")
    started = []

    def start(files):
        started.append(start_real(tmp_path, files))
        return started[-1]

    yield start
    for b in started:
        b.kill()


def call(b, command, **params):
    b.n += 1
    resp = b.request({"id": f"r{b.n}", "command": command, "session_id": "ses_real", **params}, timeout=TIMEOUT)
    assert resp["success"], resp
    return resp


def settled(b, command, ready, **params):
    """A cold server answers from the files it has loaded so far: ask again until it has them all."""
    for _ in range(20):
        resp = call(b, command, **params)
        if ready(resp):
            return resp
        time.sleep(0.5)
    return resp


USES = [
    pytest.param("main.ts", 2, "greet", "lib.ts", 1, "greet", id="typescript"),
    pytest.param("main.cpp", 2, "answer", "main.cpp", 1, "answer", id="clangd"),
]
# Where a definition is asked: typescript answers a use with the import that brought the name in,
# so the question goes to the import itself.
DEFINITION_FROM = {"main.ts": 1, "main.cpp": 2}


@pytest.mark.parametrize("file,line,token,def_file,def_line,def_token", USES)
def test_hover_and_definition_land_on_utf16_columns(real, file, line, token, def_file, def_line, def_token):
    character = col(line_of(file, line), token)
    hover = settled(real, "lsp_hover", lambda r: r["contents"], file=file, line=line, character=character)
    assert token in hover["contents"]
    assert hover["range"]["start_column"] == character
    assert hover["range"]["end_column"] == character + len(token)

    line = DEFINITION_FROM[file]
    character = col(line_of(file, line), token)
    start = col(line_of(def_file, def_line), def_token)
    expected = {"file": str(real.project / def_file), "line": def_line, "column": start, "end_line": def_line,
                "end_column": start + len(def_token)}
    got = settled(real, "lsp_goto_definition", lambda r: expected in r["definitions"], file=file, line=line,
                  character=character)
    assert expected in got["definitions"]


@pytest.mark.parametrize("file,line,token,def_file,def_line,def_token", USES)
def test_references_list_every_use_in_utf16_columns(real, file, line, token, def_file, def_line, def_token):
    character = col(line_of(file, line), token)
    expected = set()
    for name in {file, def_file}:
        for n, text in enumerate(FILES[name].splitlines(), 1):
            for k in range(text.count(token)):
                c = col(text, token, k)
                expected.add((str(real.project / name), n, c, c + len(token)))
    got = settled(real, "lsp_find_references", lambda r: r["total"] >= len(expected), file=file, line=line,
                  character=character)
    places = {(r["file"], r["line"], r["column"], r["end_column"]) for r in got["references"]}
    assert places == expected
    assert got["total"] == len(got["references"])


def test_prepare_rename_and_a_cross_file_rename_that_one_undo_takes_back(real):
    p = real.project
    character = col(line_of("lib.ts", 1), "greet")
    prep = settled(real, "lsp_prepare_rename", lambda r: r["can_rename"], file="lib.ts", line=1, character=character)
    assert prep["can_rename"] is True and prep["placeholder"] == "greet"
    assert prep["range"]["start_column"] == character
    # The server answers a rename from the files it has loaded so far: wait until it sees main.ts's use.
    settled(real, "lsp_find_references", lambda r: any(x["file"] == str(p / "main.ts") for x in r["references"]),
            file="lib.ts", line=1, character=character)

    got = call(real, "lsp_rename", file="lib.ts", line=1, character=character, new_name="salute")
    assert got["renamed"] is True and got["total_files"] == 2 and got["total_edits"] == 4, got
    assert [c["file"] for c in got["changes"]] == [str(p / "lib.ts"), str(p / "main.ts")]
    assert (p / "lib.ts").read_text() == FILES["lib.ts"].replace("greet", "salute")
    assert (p / "main.ts").read_text() == FILES["main.ts"].replace("greet", "salute")

    call(real, "undo")
    assert (p / "lib.ts").read_text() == FILES["lib.ts"]
    assert (p / "main.ts").read_text() == FILES["main.ts"]


def test_one_file_lists_the_errors_the_server_published_without_a_version(cold):
    b = cold({
        "tsconfig.json": '{"compilerOptions": {"strict": true}, "include": ["src"]}\n',
        "src/a.ts": 'export function greet(n: string): string { return "hi " + n; }\n',
        "src/b.ts": 'import { greet } from "./a";\nexport const x: number = greet("w");\n',
    })
    # The server gets whole waits to start and publish (on a loaded machine starting it can take
    # longer than one); then a second look at the unchanged file still counts that publication as
    # the file's current diagnostics.
    for _ in range(3):
        first = call(b, "lsp_diagnostics", file="src/b.ts", wait_ms=10000)
        if first["complete"]:
            break
    second = call(b, "lsp_diagnostics", file="src/b.ts", wait_ms=100)
    for got in (first, second):
        assert got["complete"] is True, got
        assert "pending_servers" not in got, got
        assert [(d["line"], d["code"], d["severity"]) for d in got["diagnostics"]] == [(2, "2322", "error")], got
        assert got["lsp_servers_used"] == [{"server_id": "typescript", "status": "push_only", "scope": "file"}]


def test_a_rename_on_a_cold_server_waits_for_the_project(cold):
    files = {
        "tsconfig.json": '{"compilerOptions": {"strict": true}, "include": ["*.ts"]}\n',
        "lib.ts": 'export function greet(n: string): string { return "hi " + n; }\n',
        "main.ts": 'import { greet } from "./lib";\nconsole.log(greet("a"), greet("b"));\n',
    }
    # Enough files that loading the project takes the server a while.
    for i in range(1000):
        files[f"gen{i}.ts"] = "".join(f"export function f{i}_{k}(a: number): number {{ return a * {k}; }}\n"
                                      for k in range(20))
    b = cold(files)
    p = b.project
    character = files["lib.ts"].index("greet") + 1
    got = call(b, "lsp_rename", file="lib.ts", line=1, character=character, new_name="salute")
    assert [c["file"] for c in got["changes"]] == [str(p / "lib.ts"), str(p / "main.ts")], got
    assert got["total_edits"] == 4, got
    assert (p / "main.ts").read_text() == files["main.ts"].replace("greet", "salute")


TWO_TYPE_ERRORS = {
    "tsconfig.json": '{"compilerOptions": {"strict": true}, "include": ["*.ts"]}\n',
    "bad.ts": 'export const n: number = "one";\nexport const s: string = 2;\n',
}


@pytest.mark.parametrize("bridge_no", [1, 2])
def test_a_cold_server_never_makes_the_diagnostics_section_complete_and_empty(cold, bridge_no):
    b = cold(TWO_TYPE_ERRORS)
    report = call(b, "inspect", scope="bad.ts", sections="diagnostics")
    summary = next(v["diagnostics"] for v in report.values() if isinstance(v, dict) and "errors" in
                   v.get("diagnostics", {}))
    if "diagnostics" not in report["scanner_state"]["pending_categories"]:
        assert summary["errors"] == 2, report
