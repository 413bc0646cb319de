"""The language-server commands against the scripted fake server: the exact answer shapes, every
error text, and the faults real servers cannot be made to show (a rename naming a file outside the
project, overlapping edits, a refusal mid-way). One bridge serves the whole module; each test writes
the answers the fake gives next."""

import json
from pathlib import Path

import pytest

from conftest import ROOT, Bridge

FAKE = ROOT / "tests" / "fixtures" / "lsp" / "fake_server.py"
TIMEOUT = 60
# Two lines, the first with characters of two and four bytes before "name": its UTF-8 offsets and
# UTF-16 columns differ.
A_TEXT = "ñé😀 name = 1\nother name\n"
B_TEXT = "use name\n"


class Fake:
    def __init__(self, tmp, bridge, project, answers):
        self.tmp, self.b, self.project, self.answers = tmp, bridge, project, answers
        self.n = 0

    def answer(self, **methods):
        caps = {"hoverProvider": True, "renameProvider": {"prepareProvider": True},
                "diagnosticProvider": {"interFileDependencies": False, "workspaceDiagnostics": True}}
        table = {"initialize": {"capabilities": caps}}
        table.update({m.replace("__", "/").replace("_", ""): v for m, v in methods.items()})
        self.answers.write_text(json.dumps(table))

    def call(self, command, **params):
        self.n += 1
        return self.b.request({"id": f"r{self.n}", "command": command, "session_id": "ses_t", **params},
                              timeout=TIMEOUT)

    def reset_files(self):
        (self.project / "a.fk").write_text(A_TEXT)
        (self.project / "b.fk").write_text(B_TEXT)

    def uri(self, name):
        return (self.project / name).as_uri()


def textDocument(method):
    return "textDocument__" + method


@pytest.fixture(scope="module")
def fake(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("lspcmd")
    project = tmp / "proj"
    project.mkdir()
    (project / "fake.root").write_text("")
    (project / "notes.txt").write_text("plain\n")
    answers = tmp / "answers.json"
    b = Bridge(env={"QOR_TEST_DISABLE_FILE_WATCHER": "1", "HOME": str(tmp / "home")})
    f = Fake(tmp, b, project, answers)
    f.reset_files()
    f.answer()
    server = {"id": "fake", "extensions": ["fk"], "binary": "/usr/bin/python3",
              "args": [str(FAKE), "script", str(tmp / "wire.log"), str(answers)], "root_markers": ["fake.root"]}
    resp = b.request({"id": "c", "command": "configure", "harness": "opencode", "project_root": str(project),
                      "storage_dir": str(tmp / "store"), "format_on_edit": False, "restrict_to_project_root": True,
                      "lsp_servers": [server]}, timeout=TIMEOUT)
    assert resp["success"], resp
    yield f
    b.kill()


def strip(resp):
    return {k: v for k, v in resp.items() if k not in ("id", "status_bar", "bg_completions")}


def body(resp):
    assert resp["success"], resp
    return {k: v for k, v in strip(resp).items() if k != "success"}


def error(resp):
    assert not resp["success"], resp
    return resp["code"], resp["message"]


def wire(fake, method):
    log = fake.tmp / "wire.log"
    return [m for m in map(json.loads, log.read_text().splitlines()) if m.get("method") == method]


POSITION_COMMANDS = ["lsp_hover", "lsp_goto_definition", "lsp_find_references", "lsp_prepare_rename", "lsp_rename"]
REFUSE_ZERO_COLUMN = {"lsp_find_references", "lsp_prepare_rename", "lsp_rename"}


@pytest.mark.parametrize("command", POSITION_COMMANDS)
@pytest.mark.parametrize("params,code,text", [
    ({"file": "/etc/passwd", "line": 0, "character": 0}, "invalid_request", "'line' must be >= 1"),
    ({"file": "a.fk", "line": "1", "character": 1}, "invalid_request",
     "invalid params: invalid type: string \"1\", expected u32"),
    ({"line": 1, "character": 1}, "invalid_request", "invalid params: missing field `file`"),
    ({"file": "a.fk", "line": 1, "character": -1}, "invalid_request",
     "invalid params: invalid value: integer `-1`, expected u32"),
    ({"file": "notes.txt", "line": 1, "character": 1}, "no_server", "no LSP server available for this file"),
], ids=["line0", "line_string", "no_file", "negative", "no_server"])
def test_position_commands_refuse_bad_requests_with_their_own_name(fake, command, params, code, text):
    extra = {"new_name": "x"} if command == "lsp_rename" else {}
    assert error(fake.call(command, **params, **extra)) == (code, f"{command}: {text}")


@pytest.mark.parametrize("command", POSITION_COMMANDS)
def test_column_zero_is_column_one_for_hover_and_definition_only(fake, command):
    fake.answer()
    extra = {"new_name": "x"} if command == "lsp_rename" else {}
    resp = fake.call(command, file="a.fk", line=1, character=0, **extra)
    if command in REFUSE_ZERO_COLUMN:
        assert error(resp) == ("invalid_request", f"{command}: 'character' must be >= 1")
    else:
        assert resp["success"], resp


def test_a_path_outside_the_project_is_refused_before_any_server_is_asked(fake):
    code, _ = error(fake.call("lsp_hover", file="/etc/hostname", line=1, character=1))
    assert code == "path_outside_root"


HOVERS = [
    ("null", None, {"contents": None}),
    ("empty_string", {"contents": ""}, {"contents": ""}),
    ("list", {"contents": ["a", {"language": "ts", "value": "b"}, {"language": "js", "value": "c"}]},
     {"contents": "a\n\nb\n\nc", "language": "ts"}),
    ("plain_list", {"contents": ["a", "b"]}, {"contents": "a\n\nb"}),
    ("empty_language", {"contents": {"language": "", "value": "v"}}, {"contents": "v", "language": ""}),
    ("markdown_fence", {"contents": {"kind": "markdown", "value": " ``` typescript \ncode\n```"}},
     {"contents": " ``` typescript \ncode\n```", "language": "typescript"}),
    ("markdown_bare_fence", {"contents": {"kind": "markdown", "value": "```\nx\n```"}},
     {"contents": "```\nx\n```"}),
    ("markdown_second_line", {"contents": {"kind": "markdown", "value": "prose\n```ts\nx"}},
     {"contents": "prose\n```ts\nx"}),
    ("plaintext_fence", {"contents": {"kind": "plaintext", "value": "```ts\nx"}}, {"contents": "```ts\nx"}),
    ("range", {"contents": "h", "range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 5}}},
     {"contents": "h", "range": {"start_line": 1, "start_column": 1, "end_line": 1, "end_column": 6}}),
]


@pytest.mark.parametrize("result,expected", [h[1:] for h in HOVERS], ids=[h[0] for h in HOVERS])
def test_hover_renders_every_contents_shape(fake, result, expected):
    fake.answer(**{textDocument("hover"): {"result": result}})
    assert body(fake.call("lsp_hover", file="a.fk", line=1, character=6)) == expected


@pytest.mark.parametrize("command,method,prefix", [
    ("lsp_hover", "hover", "lsp_hover: request failed: "),
    ("lsp_goto_definition", "definition", "lsp_goto_definition: request failed: "),
    ("lsp_find_references", "references", "lsp_find_references: request failed: "),
    ("lsp_rename", "rename", "rename failed: "),
])
def test_an_error_reply_is_reported_with_the_servers_code_and_message(fake, command, method, prefix):
    fake.answer(**{textDocument(method): {"error": {"code": -32603, "message": "boom"}}})
    extra = {"new_name": "x"} if command == "lsp_rename" else {}
    assert error(fake.call(command, file="a.fk", line=1, character=6, **extra)) == (
        "lsp_error", prefix + "server error -32603: boom")


def test_a_hover_of_no_known_shape_is_a_json_error(fake):
    fake.answer(**{textDocument("hover"): {"result": {"contents": {"kind": "html", "value": "x"}}}})
    assert error(fake.call("lsp_hover", file="a.fk", line=1, character=1)) == (
        "lsp_error", "lsp_hover: request failed: JSON error: data did not match any variant of untagged enum "
        "HoverContents")


def loc(uri, l0, c0, l1, c1):
    return {"uri": uri, "range": {"start": {"line": l0, "character": c0}, "end": {"line": l1, "character": c1}}}


def entry(path, line, column, end_line, end_column):
    return {"file": str(path), "line": line, "column": column, "end_line": end_line, "end_column": end_column}


def test_definition_flattens_every_result_shape(fake):
    a = fake.project / "a.fk"
    cases = [
        (None, []),
        ([], []),
        (loc("$URI", 0, 7, 0, 11), [entry(a, 1, 8, 1, 12)]),
        ([loc("$URI", 1, 6, 1, 10), loc("$URI", 1, 6, 1, 10)], [entry(a, 2, 7, 2, 11)] * 2),
        ([{"targetUri": "$URI", "targetRange": {"start": {"line": 10, "character": 0}, "end": {"line": 20, "character": 1}},
           "targetSelectionRange": {"start": {"line": 12, "character": 4}, "end": {"line": 12, "character": 9}}}],
         [entry(a, 13, 5, 13, 10)]),
        ([loc("untitled:Untitled-1", 0, 0, 0, 1)], [entry("untitled:Untitled-1", 1, 1, 1, 2)]),
    ]
    for result, expected in cases:
        fake.answer(**{textDocument("definition"): {"result": result}})
        assert body(fake.call("lsp_goto_definition", file="a.fk", line=1, character=8)) == {"definitions": expected}
    mixed = [loc("$URI", 0, 0, 0, 1), {"targetUri": "$URI", "targetRange": loc("x", 0, 0, 0, 1)["range"],
                                      "targetSelectionRange": loc("x", 0, 0, 0, 1)["range"]}]
    fake.answer(**{textDocument("definition"): {"result": mixed}})
    assert error(fake.call("lsp_goto_definition", file="a.fk", line=1, character=8)) == (
        "lsp_error", "lsp_goto_definition: request failed: JSON error: data did not match any variant of untagged "
        "enum GotoDefinitionResponse")


def test_references_keep_the_servers_order_and_units_and_send_the_declaration_flag(fake):
    b = fake.project / "b.fk"
    refs = [loc(fake.uri("b.fk"), 0, 4, 0, 8), loc("$URI", 0, 7, 0, 11), loc("$URI", 0, 7, 0, 11)]
    fake.answer(**{textDocument("references"): {"result": refs}})
    got = body(fake.call("lsp_find_references", file="a.fk", line=1, character=8, include_declaration=False))
    a = fake.project / "a.fk"
    assert got == {"references": [entry(b, 1, 5, 1, 9), entry(a, 1, 8, 1, 12), entry(a, 1, 8, 1, 12)], "total": 3}
    sent = wire(fake, "textDocument/references")[-1]["params"]
    assert sent["context"] == {"includeDeclaration": False}
    assert sent["position"] == {"line": 0, "character": 7}
    fake.call("lsp_find_references", file="a.fk", line=1, character=8)
    assert wire(fake, "textDocument/references")[-1]["params"]["context"] == {"includeDeclaration": True}

    fake.answer(**{textDocument("references"): {"result": None}})
    assert body(fake.call("lsp_find_references", file="a.fk", line=1, character=8)) == {"references": [], "total": 0}
    code, message = error(fake.call("lsp_find_references", file="a.fk", line=1, character=8, include_declaration=None))
    assert code == "invalid_request" and message.startswith("lsp_find_references: invalid params: ")


CANNOT = {"can_rename": False, "reason": "Cannot rename this element"}
PREPARES = [
    ("null", None, 1, 1, CANNOT),
    ("error", {"error": {"code": -32600, "message": "no"}}, 1, 1, CANNOT),
    ("default_false", {"defaultBehavior": False}, 1, 1, CANNOT),
    ("shapeless", {"nothing": 1}, 1, 1, CANNOT),
    # The range is in UTF-16 units: "name" starts after ñ é 😀 and a blank, 5 units in.
    ("range", {"start": {"line": 0, "character": 5}, "end": {"line": 0, "character": 9}}, 1, 6,
     {"can_rename": True, "placeholder": "name",
      "range": {"start_line": 1, "start_column": 6, "end_line": 1, "end_column": 10}}),
    ("empty_range", {"start": {"line": 0, "character": 5}, "end": {"line": 0, "character": 5}}, 1, 6,
     {"can_rename": True, "placeholder": "",
      "range": {"start_line": 1, "start_column": 6, "end_line": 1, "end_column": 6}}),
    ("placeholder", {"range": {"start": {"line": 1, "character": 6}, "end": {"line": 1, "character": 10}},
                     "placeholder": "given"}, 2, 7,
     {"can_rename": True, "placeholder": "given",
      "range": {"start_line": 2, "start_column": 7, "end_line": 2, "end_column": 11}}),
    # The identifier around the cursor, found in the text, also in UTF-16 columns.
    ("default_true", {"defaultBehavior": True}, 1, 7,
     {"can_rename": True, "placeholder": "name",
      "range": {"start_line": 1, "start_column": 6, "end_line": 1, "end_column": 10}}),
    ("default_blank", {"defaultBehavior": True}, 1, 11, {"can_rename": True}),
    ("default_past_end", {"defaultBehavior": True}, 9, 1, {"can_rename": True}),
]


@pytest.mark.parametrize("result,line,character,expected", [p[1:] for p in PREPARES], ids=[p[0] for p in PREPARES])
def test_prepare_rename_answers_every_shape_in_utf16_columns(fake, result, line, character, expected):
    answer = result if isinstance(result, dict) and "error" in result else {"result": result}
    fake.answer(**{textDocument("prepareRename"): answer})
    assert body(fake.call("lsp_prepare_rename", file="a.fk", line=line, character=character)) == expected


def edit(l0, c0, l1, c1, text):
    return {"range": {"start": {"line": l0, "character": c0}, "end": {"line": l1, "character": c1}}, "newText": text}


def files(fake):
    return (fake.project / "a.fk").read_text(), (fake.project / "b.fk").read_text()


def test_rename_writes_every_file_and_one_undo_takes_all_back(fake):
    fake.reset_files()
    change = {"changes": {
        fake.uri("a.fk"): [edit(0, 5, 0, 9, "title"), edit(1, 6, 1, 10, "title")],
        fake.uri("b.fk"): [edit(0, 4, 0, 8, "title")],
        fake.uri("notes.txt"): [],
    }}
    fake.answer(**{textDocument("rename"): {"result": change}})
    got = body(fake.call("lsp_rename", file="a.fk", line=1, character=6, new_name="title"))
    p = fake.project
    assert got == {"renamed": True, "total_files": 3, "total_edits": 3, "changes": [
        {"file": str(p / "a.fk"), "edits": 2}, {"file": str(p / "b.fk"), "edits": 1},
        {"file": str(p / "notes.txt"), "edits": 0}]}
    assert files(fake) == ("ñé😀 title = 1\nother title\n", "use title\n")
    assert wire(fake, "textDocument/rename")[-1]["params"]["newName"] == "title"
    undone = fake.call("undo")
    assert undone["success"], undone
    assert files(fake) == (A_TEXT, B_TEXT)


def test_edits_at_one_position_apply_in_the_servers_order(fake):
    fake.reset_files()
    change = {"changes": {fake.uri("b.fk"): [edit(0, 0, 0, 0, "A"), edit(0, 0, 0, 0, "B"), edit(0, 4, 0, 8, "x")]}}
    fake.answer(**{textDocument("rename"): {"result": change}})
    body(fake.call("lsp_rename", file="b.fk", line=1, character=5, new_name="x"))
    assert files(fake)[1] == "ABuse x\n"


REFUSED_RENAMES = [
    ("outside_root", lambda f: {"changes": {f.uri("a.fk"): [edit(0, 5, 0, 9, "t")],
                                             "file:///etc/hostname": [edit(0, 0, 0, 1, "t")]}},
     "path_outside_root", None),
    ("overlap", lambda f: {"changes": {f.uri("a.fk"): [edit(0, 5, 0, 9, "t")],
                                        f.uri("b.fk"): [edit(0, 0, 0, 6, "x"), edit(0, 4, 0, 8, "y")]}},
     "lsp_error", "rename failed: not found: workspace edit contained invalid range"),
    ("backwards", lambda f: {"changes": {f.uri("a.fk"): [edit(0, 5, 0, 9, "t")],
                                          f.uri("b.fk"): [edit(0, 4, 0, 2, "x")]}},
     "lsp_error", "rename failed: not found: workspace edit contained invalid range"),
    ("line_out_of_bounds", lambda f: {"changes": {f.uri("a.fk"): [edit(0, 5, 0, 9, "t")],
                                                   f.uri("b.fk"): [edit(5, 0, 5, 1, "x")]}},
     "lsp_error", "rename failed: not found: line 6 is out of bounds for workspace edit"),
    ("file_operation", lambda f: {"documentChanges": [
        {"textDocument": {"uri": f.uri("a.fk"), "version": 1}, "edits": [edit(0, 5, 0, 9, "t")]},
        {"kind": "create", "uri": f.uri("c.fk")}]},
     "lsp_error", "rename failed: workspace edit contains unsupported file operation"),
    ("empty", lambda f: {"changes": {}}, "lsp_error", "rename failed: workspace edit did not contain any text edits"),
    ("null", lambda f: None, "lsp_error", "rename failed: LSP returned no edits"),
    ("bad_uri", lambda f: {"changes": {"https://example.com/x": [edit(0, 0, 0, 1, "t")]}},
     "lsp_error", "rename failed: failed to resolve file path from URI 'https://example.com/x'"),
]


@pytest.mark.parametrize("make,code,message", [r[1:] for r in REFUSED_RENAMES], ids=[r[0] for r in REFUSED_RENAMES])
def test_a_refused_rename_changes_no_file_and_leaves_nothing_to_undo(fake, make, code, message):
    fake.reset_files()
    before = strip(fake.call("undo_preview"))
    fake.answer(**{textDocument("rename"): {"result": make(fake)}})
    got = error(fake.call("lsp_rename", file="a.fk", line=1, character=6, new_name="t"))
    assert got[0] == code
    if message:
        assert got[1] == message
    assert files(fake) == (A_TEXT, B_TEXT)
    assert strip(fake.call("undo_preview")) == before


def test_document_changes_are_used_when_changes_name_no_file_and_a_delete_beside_changes_is_ignored(fake):
    fake.reset_files()
    change = {"documentChanges": [
        {"textDocument": {"uri": fake.uri("b.fk"), "version": 3}, "edits": [edit(0, 4, 0, 8, "v")]}]}
    fake.answer(**{textDocument("rename"): {"result": change}})
    assert body(fake.call("lsp_rename", file="b.fk", line=1, character=5, new_name="v"))["total_edits"] == 1
    fake.reset_files()
    change = {"changes": {fake.uri("b.fk"): [edit(0, 4, 0, 8, "w")]},
              "documentChanges": [{"kind": "delete", "uri": fake.uri("a.fk")}]}
    fake.answer(**{textDocument("rename"): {"result": change}})
    body(fake.call("lsp_rename", file="b.fk", line=1, character=5, new_name="w"))
    assert files(fake) == (A_TEXT, "use w\n")


@pytest.mark.parametrize("params,message", [
    ({"line": 0, "character": 1, "new_name": ""}, "lsp_rename: 'line' must be >= 1"),
    ({"line": 1, "character": 1, "new_name": ""}, "lsp_rename: 'new_name' must not be empty"),
    ({"line": 1, "character": 1}, "lsp_rename: invalid params: missing field `new_name`"),
])
def test_rename_checks_its_name_after_the_position(fake, params, message):
    assert error(fake.call("lsp_rename", file="a.fk", **params)) == ("invalid_request", message)


@pytest.mark.parametrize("params,message", [
    ({"file": "a.fk", "directory": ".", "severity": "bad"}, "provide either 'file' or 'directory', not both"),
    ({"wait_ms": 10001, "severity": "bad"}, "wait_ms must be <= 10000"),
    ({"severity": "Error"}, "invalid severity 'Error' (expected error, warning, information, hint, or all)"),
    ({"wait_ms": 100.0}, "invalid params: invalid type: floating point `100.0`, expected u64"),
])
def test_diagnostics_parameter_checks(fake, params, message):
    assert error(fake.call("lsp_diagnostics", **params)) == ("invalid_request", "lsp_diagnostics: " + message)


def test_diagnostics_of_a_file_no_server_serves_carry_a_note(fake):
    assert body(fake.call("lsp_diagnostics", file="notes.txt", wait_ms=10000, severity=None)) == {
        "complete": True, "diagnostics": [], "files_with_errors": 0, "lsp_servers_used": [], "total": 0,
        "note": "no LSP server is registered for 'notes.txt'"}


def diag(line, message, severity=1):
    return {"range": {"start": {"line": line, "character": 0}, "end": {"line": line, "character": 3}},
            "severity": severity, "message": message, "source": "fake"}


def test_single_file_diagnostics_pull_and_report_the_server(fake):
    fake.reset_files()
    fake.answer(**{textDocument("diagnostic"): {"result": {"kind": "full", "resultId": "1",
                                                           "items": [diag(1, "second"), diag(0, "first", 2)]}}})
    got = body(fake.call("lsp_diagnostics", file="a.fk"))
    a = str(fake.project / "a.fk")
    assert got["complete"] is True and got["lsp_servers_used"] == [
        {"scope": "file", "server_id": "fake", "status": "pull_ok"}]
    assert [(d["file"], d["line"], d["message"], d["severity"]) for d in got["diagnostics"]] == [
        (a, 1, "first", "warning"), (a, 2, "second", "error")]
    assert (got["total"], got["files_with_errors"]) == (2, 1)
    assert body(fake.call("lsp_diagnostics", file="a.fk", severity="warning"))["files_with_errors"] == 0


def test_directory_diagnostics_over_a_mixed_project(fake):
    p = fake.project
    for rel, text in {"src/c.fk": "c\n", "src/d.fk": "d\n", "src/readme.md": "x\n", "node_modules/m/e.fk": "e\n",
                      "dist/f.fk": "f\n", ".hidden.fk": "h\n", "skipped/g.fk": "g\n", ".qorignore": "skipped/\n"}.items():
        (p / rel).parent.mkdir(parents=True, exist_ok=True)
        (p / rel).write_text(text)
    # The server reports src/c.fk through the workspace pull, but not src/d.fk.
    fake.answer(**{"workspace__diagnostic": {"result": {"items": [
        {"kind": "full", "uri": (p / "src" / "c.fk").as_uri(), "version": None, "items": [diag(0, "in c")]},
        {"kind": "unchanged", "uri": (p / "src" / "d.fk").as_uri(), "version": None, "resultId": "u"}]}}})
    fake.call("lsp_hover", file="a.fk", line=1, character=1)  # the server runs
    got = body(fake.call("lsp_diagnostics", directory="src"))
    assert got["lsp_servers_used"] == [{"scope": "workspace", "server_id": "fake", "status": "workspace_pull_ok"}]
    assert [(d["file"], d["message"]) for d in got["diagnostics"]] == [(str(p / "src" / "c.fk"), "in c")]
    assert got["unchecked_files"] == [str(p / "src" / "d.fk")]
    assert got["complete"] is False and "walk_truncated" not in got and "pending_servers" not in got

    whole = body(fake.call("lsp_diagnostics", directory="."))
    # Hidden, ignored and dependency files are never candidates.
    assert not any(x in f for f in whole["unchecked_files"] for x in ("node_modules", ".hidden", "skipped", "/dist/"))
    assert str(p / "src" / "d.fk") in whole["unchecked_files"]

    stored = body(fake.call("lsp_diagnostics"))
    assert stored["complete"] is True and stored["lsp_servers_used"] == []
    assert any(d["message"] == "in c" for d in stored["diagnostics"])


def test_directory_walk_stops_at_200_files(fake):
    many = fake.project / "many"
    many.mkdir()
    for i in range(250):
        (many / f"f{i:03}.fk").write_text("x\n")
    fake.answer(**{"workspace__diagnostic": {"result": {"items": []}}})
    got = body(fake.call("lsp_diagnostics", directory="many"))
    assert got["walk_truncated"] is True and got["complete"] is False
    assert len(got["unchecked_files"]) == 200


@pytest.mark.parametrize("params,message", [
    ({}, "invalid params: missing field `file`"),
    ({"file": 5}, "invalid params: invalid type: integer `5`, expected a string"),
])
def test_inspect_parameter_checks(fake, params, message):
    assert error(fake.call("lsp_inspect", **params)) == ("invalid_request", "lsp_inspect: " + message)


def test_inspect_reports_the_servers_setup_for_a_file(fake):
    fake.reset_files()
    fake.answer(**{textDocument("diagnostic"): {"result": {"kind": "full", "resultId": "9",
                                                           "items": [diag(0, "x"), diag(1, "y")]}}})
    got = body(fake.call("lsp_inspect", file="a.fk"))
    p = fake.project
    assert got["extension"] == "fk" and got["file"] == str(p / "a.fk") and got["project_root"] == str(p)
    assert got["pull_results"] == [{"server_id": "fake", "status": "full (2 diagnostics)", "workspace_root": str(p)}]
    (server,) = got["matching_servers"]
    assert server["id"] == server["kind"] == "fake" and server["spawn_status"] == "ok"
    assert server["binary_path"] == "/usr/bin/python3" and server["binary_source"] == "path"
    assert server["workspace_root"] == str(p)
    assert got["diagnostics_count"] == 2 and [d["message"] for d in got["diagnostics"]] == ["x", "y"]
    none = body(fake.call("lsp_inspect", file="notes.txt"))
    assert none["matching_servers"] == [] and none["pull_results"] == [] and none["extension"] == "txt"


def test_a_server_that_could_not_start_is_named_and_tried_again(tmp_path):
    """A missing binary is named in the refusal and found once installed, with no restart; a
    server that crashed at start is tried again after the next configure."""
    project = tmp_path / "proj"
    project.mkdir()
    (project / "fake.root").write_text("")
    (project / "a.fk").write_text(A_TEXT)
    launcher = project / "node_modules" / ".bin" / "qor-fake-ls"

    def install(mode):
        launcher.parent.mkdir(parents=True, exist_ok=True)
        launcher.write_text(f"#!/bin/sh\nexec /usr/bin/python3 {FAKE} {mode}\n")
        launcher.chmod(0o755)

    b = Bridge(env={"QOR_TEST_DISABLE_FILE_WATCHER": "1", "HOME": str(tmp_path / "home")})
    n = 0

    def call(command, **params):
        nonlocal n
        n += 1
        return b.request({"id": f"r{n}", "command": command, **params}, timeout=TIMEOUT)

    def configure():
        server = {"id": "fake", "extensions": ["fk"], "binary": "qor-fake-ls", "root_markers": ["fake.root"]}
        assert call("configure", harness="opencode", project_root=str(project), storage_dir=str(tmp_path / "store"),
                    format_on_edit=False, lsp_servers=[server])["success"]

    try:
        configure()
        code, message = error(call("lsp_hover", file="a.fk", line=1, character=6))
        assert code == "no_server"
        assert message == ("lsp_hover: no LSP server available for this file: qor-fake-ls is not installed "
                           "(looked in node_modules/.bin, lsp_paths_extra and PATH)")

        install("normal")
        assert call("lsp_hover", file="a.fk", line=1, character=6)["success"]

        # Under a second root the server crashes at start; mended, it waits for a configure.
        other = project / "other"
        other.mkdir()
        (other / "fake.root").write_text("")
        (other / "b.fk").write_text(B_TEXT)
        install("crash_init")
        code, message = error(call("lsp_hover", file="other/b.fk", line=1, character=5))
        assert code == "no_server"
        assert message.startswith("lsp_hover: no LSP server available for this file: qor-fake-ls failed to start, "
                                  "and is tried again after the next configure: "), message
        install("normal")
        assert error(call("lsp_hover", file="other/b.fk", line=1, character=5))[0] == "no_server"
        configure()
        assert call("lsp_hover", file="other/b.fk", line=1, character=5)["success"]
    finally:
        b.kill()


def test_an_override_naming_no_file_is_the_one_place_named(tmp_path):
    """With the binary's override variable set, the refusal names that path and variable rather
    than the places an unset variable would have sent the search."""
    project = tmp_path / "proj"
    project.mkdir()
    (project / "fake.root").write_text("")
    (project / "a.fk").write_text(A_TEXT)
    missing = tmp_path / "no-such-ls"
    b = Bridge(env={"QOR_TEST_DISABLE_FILE_WATCHER": "1", "HOME": str(tmp_path / "home"),
                    "QOR_LSP_FAKE_BINARY": str(missing)})
    try:
        server = {"id": "fake", "extensions": ["fk"], "binary": "python3", "root_markers": ["fake.root"]}
        assert b.request({"id": "c", "command": "configure", "harness": "opencode", "project_root": str(project),
                          "storage_dir": str(tmp_path / "store"), "format_on_edit": False,
                          "lsp_servers": [server]}, timeout=TIMEOUT)["success"]
        code, message = error(b.request({"id": "h", "command": "lsp_hover", "file": "a.fk", "line": 1,
                                         "character": 6}, timeout=TIMEOUT))
        assert code == "no_server"
        assert message == (f"lsp_hover: no LSP server available for this file: python3 is not installed "
                           f"(looked only at '{missing}', the path QOR_LSP_FAKE_BINARY names)")
    finally:
        b.kill()
