"""bash with rewriting on, through the real bridge: the lines a rule answers give what bash gives
running them (bash itself is the oracle, on a tree without ignore files or hidden files), and a
line whose tool fails runs as a task while the bridge goes on answering."""

import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import Bridge, path_hash, write_tree

TIMEOUT = 30
READ_HINT = "\n\nPrefer `read` tool over bash."
EDIT_HINT = "\n\nPrefer `edit` tool over bash."

TREE = {
    "src/main.rs": "fn main() {\n    // TODO: start\n    let ab = a+b;\n    foo(bar);\n}\n",
    "src/lib.rs": "pub fn foo() {}\n// FIXME later\nconst FOOBAR: u8 = 1; // foo_bar\n",
    "src/util/helpers.rs": "fn helper() { xx(); }\n// todo lower\nfn aab() {}\n",
    "docs/guide.md": "# Guide\nfoo bar baz\n(x) and [y]\nTODO docs\n",
    # Lines whose end a pattern could run across: grep never does.
    "docs/wrap.txt": "go\nback\nxylophone\n",
    "notes.txt": "first line\nsecond: foo\n\nfourth with tab\there\nlast\n",
    "big.txt": "".join(f"line {i} of the big file\n" for i in range(1, 51)),
    "logs/a.log": "one\n",
    "logs/b.log": "one\n",
}


@pytest.fixture
def tree(project):
    write_tree(project, TREE, git=False)
    return project


@pytest.fixture
def bridge_on(tree, storage):
    b = Bridge()
    resp = b.request({"id": "c", "command": "configure", "harness": "opencode", "project_root": str(tree),
                      "storage_dir": str(storage), "experimental_bash_rewrite": True}, timeout=TIMEOUT)
    assert resp["success"], resp
    yield b
    b.kill()


def bash_request(bridge, line, **params):
    return bridge.request({"id": "b1", "command": "bash", "params": {"command": line, **params}}, timeout=TIMEOUT)


def rewritten(bridge, line):
    """The bridge's answer to `line`, which a rule must have taken (no task started)."""
    resp = bash_request(bridge, line)
    assert resp["success"], resp
    assert resp["id"] == "b1"
    assert "task_id" not in resp and "output" in resp, resp
    return resp


def shell(root, line):
    return subprocess.run(["bash", "-c", line], cwd=root, capture_output=True, text=True, timeout=TIMEOUT)


def rel(root, path):
    p = path if os.path.isabs(path) else os.path.join(root, path)
    return os.path.relpath(os.path.normpath(p), root)


def numbered_text(output, hint=READ_HINT):
    """The file text inside the reader's numbered lines."""
    assert output.endswith(hint), output
    body = output[: -len(hint)]
    return "".join(re.sub(r"^\s*\d+: ", "", line, count=1) for line in body.splitlines(keepends=True))


@pytest.mark.parametrize("line", [
    "grep -rn 'TODO\\|FIXME' .",
    "grep -rn 'a+b' .",
    "grep -rn 'a\\+b' src",
    "grep -rni todo src",
    "grep -rnw foo .",
    "grep -rn '\\<foo\\>' .",
    "grep -rn 'x\\{2\\}' .",
    "grep -rn '(x)' docs",
    "grep -rn '^fn [a-h]' src",
    "grep -rn 'o\\sb' .",
    "grep -rn '[^a-z]x' .",
    "rg -n foo",
    "rg -n -i 'todo|fixme' src",
    "rg -nw 'foo' .",
])
def test_grep_and_rg_find_the_lines_bash_finds(tree, bridge_on, line):
    resp = rewritten(bridge_on, line)
    got = {(rel(tree, m["file"]), m["line"]) for m in resp["matches"]}
    run = shell(tree, line)
    assert run.returncode in (0, 1), run.stderr
    want = set()
    for out in run.stdout.splitlines():
        path, number, _ = out.split(":", 2)
        want.add((rel(tree, path), int(number)))
    assert want, "the case finds nothing in bash"
    assert got == want


@pytest.mark.parametrize("line", [
    "find . -name '*.rs'",
    "find src -name '*.rs' -type f",
    "find src/ -type f -name 'helpers.rs'",
    "find . -name '*.log'",
])
def test_find_lists_the_files_bash_lists(tree, bridge_on, line):
    resp = rewritten(bridge_on, line)
    got = {rel(tree, f) for f in resp["files"]}
    run = shell(tree, line)
    assert run.returncode == 0, run.stderr
    assert got == {rel(tree, p) for p in run.stdout.splitlines()}


@pytest.mark.parametrize("line", [
    "cat notes.txt",
    "cat src/main.rs",
    "sed -n '3,7p' big.txt",
    "sed -n '2,+4p' big.txt",
    "sed -n '48,60p' big.txt",
    "sed -n '1,1p' notes.txt",
])
def test_cat_and_sed_show_the_text_bash_shows(tree, bridge_on, line):
    resp = rewritten(bridge_on, line)
    run = shell(tree, line)
    assert run.returncode == 0, run.stderr
    assert numbered_text(resp["output"]) == run.stdout


@pytest.mark.parametrize("line", ["ls", "ls src", "ls -a docs"])
def test_ls_lists_the_names_bash_lists(tree, bridge_on, line):
    resp = rewritten(bridge_on, line)
    assert resp["output"].endswith(READ_HINT)
    got = {name.rstrip("/") for name in resp["output"][: -len(READ_HINT)].splitlines()}
    run = shell(tree, line)
    assert {n for n in run.stdout.splitlines() if n not in (".", "..")} == got


@pytest.mark.parametrize("template", [
    "echo hello  world 'two  spaces' >> {}",
    "cat >> {} << EOF\nfirst\n  indented 'quoted'\nEOF",
])
@pytest.mark.parametrize("target", ["logs/{}.log", "logs/new-{}.txt"])
def test_appends_leave_the_bytes_bash_leaves(tree, bridge_on, template, target):
    ours, theirs = target.format("a"), target.format("b")
    resp = rewritten(bridge_on, template.format(ours))
    assert resp["output"].endswith(EDIT_HINT)
    run = shell(tree, template.format(theirs))
    assert run.returncode == 0, run.stderr
    assert (tree / ours).read_bytes() == (tree / theirs).read_bytes()


@pytest.mark.skipif(shutil.which("gofmt") is None, reason="needs gofmt")
def test_an_append_leaves_the_rest_of_the_file_as_bash_does(tree, bridge_on):
    # A file the formatter of edits would rewrite.
    (tree / "go.mod").write_text("module m\n\ngo 1.21\n")
    for name in ("a.go", "b.go"):
        (tree / name).write_text("package main\nfunc main( ) {\n}\n")
    rewritten(bridge_on, "echo '// note' >> a.go")
    run = shell(tree, "echo '// note' >> b.go")
    assert run.returncode == 0, run.stderr
    assert (tree / "a.go").read_bytes() == (tree / "b.go").read_bytes()


def test_an_append_into_a_missing_directory_fails_as_in_bash(tree, bridge_on, storage):
    resp = bash_request(bridge_on, "echo hello >> src/new/deep/file.txt")
    assert resp["success"] and "task_id" in resp, resp
    exit_file = storage / "opencode" / "bash-tasks" / path_hash("__default__") / f"{resp['task_id']}.exit"
    deadline = time.monotonic() + TIMEOUT
    while not exit_file.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert exit_file.read_text() == "1"
    assert not (tree / "src" / "new").exists()


def release_fifo(fifo, exit_files):
    """Ends every task blocked on the FIFO: a reader held open lets writers through, and opening
    and closing it for writing, until they have all ended, shows readers its end."""
    held = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and not all(f.exists() for f in exit_files):
            try:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
            time.sleep(0.05)
    finally:
        os.close(held)


def test_lines_whose_read_fails_run_as_tasks_and_the_bridge_goes_on(tree, bridge_on, storage):
    fifo = tree / "pipe"
    os.mkfifo(fifo)
    tasks = storage / "opencode" / "bash-tasks" / path_hash("__default__")
    exits = []
    try:
        # The reader refuses a FIFO and a device, and would list a directory where cat fails.
        # An append to the bridge's own output or to a FIFO nobody reads would stop the bridge.
        for line, code in (("cat pipe", "0"), ("cat /dev/null", "0"), ("sed -n '1,2p' pipe", "0"), ("cat src", "1"),
                           ("echo x >> /dev/stdout", "0"), ("echo y >> pipe", "0")):
            resp = bash_request(bridge_on, line)
            assert resp["success"] and resp["status"] == "running", resp
            exits.append((tasks / f"{resp['task_id']}.exit", code))
        bridge_on.wait_for_stderr("bash rewrite rule cat declined: read declined: read: file not found: ")
        # The next line is still answered in-process.
        after = rewritten(bridge_on, "cat notes.txt")
        assert numbered_text(after["output"]) == TREE["notes.txt"]
    finally:
        release_fifo(fifo, [f for f, _ in exits])
    assert [f.read_text() for f, _ in exits] == [code for _, code in exits]


def test_rewriting_off_starts_a_task(tree, storage):
    b = Bridge()
    try:
        resp = b.request({"id": "c", "command": "configure", "harness": "opencode", "project_root": str(tree),
                          "storage_dir": str(storage)}, timeout=TIMEOUT)
        assert resp["success"], resp
        assert "task_id" in bash_request(b, "cat notes.txt")
    finally:
        b.kill()


def test_a_workdir_other_than_the_root_is_left_to_the_shell(tree, bridge_on):
    assert "task_id" in bash_request(bridge_on, "cat main.rs", workdir=str(tree / "src"))
    assert "task_id" not in bash_request(bridge_on, "cat notes.txt", workdir=str(tree))
