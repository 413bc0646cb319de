"""write and edit_match end to end: exact answers for the edit cases (each fuzzy pass, ambiguity,
occurrences, rollback, formatter time-out, the full check with a real checker, created
directories), and a bridge killed in the middle of a large write."""

import os
import signal
import stat
from pathlib import Path

import pytest

from conftest import ROOT, Bridge, path_hash

TOOLS_BIN = ROOT / "tools" / "node_modules" / ".bin"
# Generous: the sanitizer build and a busy machine slow everything; no test here measures speed.
TIMEOUT = 90


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    return root


def start(tmp_path, project, wrapper=(), **options):
    env = {
        "QOR_TEST_DISABLE_FILE_WATCHER": "1",
        "HOME": str(tmp_path / "home"),
        "PATH": f"{TOOLS_BIN}:{os.environ.get('PATH', '')}",
    }
    b = Bridge(env=env, wrapper=wrapper)
    resp = b.request({"id": "c", "command": "configure", "harness": "opencode", "project_root": str(project),
                      "storage_dir": str(tmp_path / "store"), **options}, timeout=TIMEOUT)
    assert resp["success"], resp
    return b


def body(resp):
    """The response without its id, and with a backup id reduced to whether it is there."""
    out = {k: v for k, v in resp.items() if k != "id"}
    if "backup_id" in out:
        assert out["backup_id"].startswith("backup-")
        out["backup_id"] = True
    return out


BIOME_FINDINGS = [{"line": 1, "column": 1, "severity": "error",
                   "message": "This is an unexpected use of the debugger statement."}]
SLOW_BLACK = "#!/bin/sh\nsleep 30\n"
NO_FMT = {"format_on_edit": False}
PLAIN = {"formatted": False, "format_skipped_reason": "no_formatter_configured", "rolled_back": False}

# (name, files before, configure options, request, expected answer, files after)
CASES = [
    ("exact match",
     {"a.py": "x = 1\ny = 2\n"}, NO_FMT,
     {"command": "edit_match", "file": "a.py", "match": "y = 2", "replacement": "y = 3"},
     {"success": True, "file": "a.py", "replacements": 1, "syntax_valid": True, "backup_id": True, **PLAIN},
     {"a.py": "x = 1\ny = 3\n"}),
    ("pass 2: trailing blanks ignored, line end kept",
     {"a.py": "def f():   \n    return 1\n"}, NO_FMT,
     {"command": "edit_match", "file": "a.py", "match": "def f():\n    return 1", "replacement": "def g():\n    return 2"},
     {"success": True, "file": "a.py", "replacements": 1, "syntax_valid": True, "backup_id": True, **PLAIN},
     {"a.py": "def g():\n    return 2\n"}),
    ("pass 3: leading blanks ignored",
     {"a.py": "if x:\n    y = 1\n"}, NO_FMT,
     {"command": "edit_match", "file": "a.py", "match": "if x:\ny = 1", "replacement": "if x:\n    y = 2"},
     {"success": True, "file": "a.py", "replacements": 1, "syntax_valid": True, "backup_id": True, **PLAIN},
     {"a.py": "if x:\n    y = 2\n"}),
    ("pass 4: typographic quotes folded",
     {"a.py": "s = \u201cit\u2019s\u201d\nt = 1\n"}, NO_FMT,
     {"command": "edit_match", "file": "a.py", "match": "s = \"it's\"", "replacement": "s = 'ok'"},
     {"success": True, "file": "a.py", "replacements": 1, "syntax_valid": True, "backup_id": True, **PLAIN},
     {"a.py": "s = 'ok'\nt = 1\n"}),
    ("ambiguity lists its occurrences",
     {"a.txt": "a = 1\r\nb = 2\r\nc\r\nd\r\ne\r\na = 1\r\n"}, NO_FMT,
     {"command": "edit_match", "file": "a.txt", "match": "a = 1", "replacement": "z"},
     {"success": False, "code": "ambiguous_match",
      "message": "Found 2 matches. Use 'occurrence' (0-indexed) to select one, or 'replaceAll: true' to replace all.",
      "occurrences": [{"index": 0, "line": 1, "context": "a = 1\nb = 2\nc"},
                      {"index": 1, "line": 6, "context": "d\ne\na = 1"}]},
     {"a.txt": "a = 1\r\nb = 2\r\nc\r\nd\r\ne\r\na = 1\r\n"}),
    ("occurrence picks one",
     {"a.txt": "k k k"}, NO_FMT,
     {"command": "edit_match", "file": "a.txt", "match": "k", "replacement": "j", "occurrence": 2},
     {"success": True, "file": "a.txt", "replacements": 1, "backup_id": True, **PLAIN},
     {"a.txt": "k k j"}),
    ("occurrence out of range",
     {"a.txt": "k k"}, NO_FMT,
     {"command": "edit_match", "file": "a.txt", "match": "k", "replacement": "j", "occurrence": -1},
     {"success": False, "code": "invalid_request",
      "message": "edit_match: occurrence -1 out of range, file has 2 occurrence(s)"},
     {"a.txt": "k k"}),
    ("replaceAll is read as replace_all",
     {"a.txt": "k k"}, NO_FMT,
     {"command": "edit_match", "file": "a.txt", "match": "k", "replacement": "j", "replaceAll": True,
      "include_diff": True},
     {"success": True, "file": "a.txt", "replacements": 2, "backup_id": True,
      "diff": {"additions": 1, "deletions": 1}, **PLAIN},
     {"a.txt": "j j"}),
    ("no match",
     {"a.txt": "abc"}, NO_FMT,
     {"command": "edit_match", "file": "a.txt", "match": "xyz", "replacement": "j"},
     {"success": False, "code": "match_not_found", "message": "edit_match: 'xyz' not found in a.txt"},
     {"a.txt": "abc"}),
    ("valid file made invalid is rolled back",
     {"a.py": "x = 1\n"}, NO_FMT,
     {"command": "edit_match", "file": "a.py", "match": "x = 1", "replacement": "def (:"},
     {"success": True, "file": "a.py", "replacements": 1, "syntax_valid": False, "backup_id": True, "no_op": True,
      **PLAIN, "rolled_back": True},
     {"a.py": "x = 1\n"}),
    ("python indentation that python refuses is rolled back",
     {"a.py": "def f():\n    x = 1\n"}, NO_FMT,
     {"command": "edit_match", "file": "a.py", "match": "x = 1", "replacement": "x = 1\n        y = 2"},
     {"success": True, "file": "a.py", "replacements": 1, "syntax_valid": False, "backup_id": True, "no_op": True,
      **PLAIN, "rolled_back": True},
     {"a.py": "def f():\n    x = 1\n"}),
    ("already invalid file is not rolled back",
     {"a.py": "def (:\nx = 1\n"}, NO_FMT,
     {"command": "edit_match", "file": "a.py", "match": "x = 1", "replacement": "x = 2"},
     {"success": True, "file": "a.py", "replacements": 1, "syntax_valid": False, "backup_id": True, **PLAIN},
     {"a.py": "def (:\nx = 2\n"}),
    ("formatter time-out",
     {"a.py": "x = 1\n", "node_modules/.bin/black": SLOW_BLACK},
     {"formatter": {"python": "black"}, "formatter_timeout_secs": 1},
     {"command": "edit_match", "file": "a.py", "match": "1", "replacement": "2"},
     {"success": True, "file": "a.py", "replacements": 1, "syntax_valid": True, "backup_id": True,
      "formatted": False, "format_skipped_reason": "timeout", "rolled_back": False},
     {"a.py": "x = 2\n"}),
    ("real formatter",
     {"a.py": "x = 1\n"}, {"formatter": {"python": "black"}},
     {"command": "edit_match", "file": "a.py", "match": "x = 1", "replacement": "x=[1,2]"},
     {"success": True, "file": "a.py", "replacements": 1, "syntax_valid": True, "backup_id": True,
      "formatted": True, "rolled_back": False},
     {"a.py": "x = [1, 2]\n"}),
    ("full validation with a real checker",
     {"a.ts": "let x = 1;\n"}, {**NO_FMT, "checker": {"typescript": "biome"}},
     {"command": "edit_match", "file": "a.ts", "match": "let x = 1;", "replacement": "debugger;", "validate": "full"},
     {"success": True, "file": "a.ts", "replacements": 1, "syntax_valid": True, "backup_id": True, **PLAIN,
      "validation_errors": BIOME_FINDINGS},
     {"a.ts": "debugger;\n"}),
    ("write creates missing directories",
     {}, NO_FMT,
     {"command": "write", "file": "new/deep/a.py", "content": "x = 1\n"},
     {"success": True, "file": "new/deep/a.py", "created": True, "syntax_valid": True, "backup_id": True, **PLAIN},
     {"new/deep/a.py": "x = 1\n"}),
    ("write without create_dirs fails and keeps nothing",
     {}, NO_FMT,
     {"command": "write", "file": "none/a.py", "content": "x = 1\n", "create_dirs": False},
     {"success": False, "code": "invalid_request",
      "message": "invalid request: failed to write file: No such file or directory (os error 2)"},
     {}),
    ("write of the same text is a no-op",
     {"a.py": "x = 1\n"}, NO_FMT,
     {"command": "write", "file": "a.py", "content": "x = 1\n"},
     {"success": True, "file": "a.py", "created": False, "syntax_valid": True, "backup_id": True, "no_op": True,
      **PLAIN},
     {"a.py": "x = 1\n"}),
]


@pytest.mark.parametrize("name,files,options,request_,expected,after", CASES, ids=[c[0] for c in CASES])
def test_edit_answers(tmp_path, project, name, files, options, request_, expected, after):
    for rel, text in files.items():
        p = project / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(text.encode())
        if "/.bin/" in rel:
            p.chmod(0o755)
    b = start(tmp_path, project, **options)
    try:
        resp = b.request({"id": "e", **request_}, timeout=TIMEOUT)
    finally:
        b.kill()
    assert body(resp) == expected
    for rel, text in after.items():
        assert (project / rel).read_bytes() == text.encode(), rel
    if not after:
        assert [p.name for p in project.iterdir()] == []


def backup_dir(tmp_path, file, session="__default__"):
    return tmp_path / "store" / "opencode" / "backups" / path_hash(session) / path_hash(str(file))


def test_rolled_back_edit_keeps_no_backup_and_a_failed_create_keeps_no_tombstone(tmp_path, project):
    (project / "a.py").write_text("x = 1\n")
    b = start(tmp_path, project, **NO_FMT)
    try:
        resp = b.request({"id": "1", "command": "write", "file": "a.py", "content": "def (:\n"}, timeout=TIMEOUT)
        assert resp["rolled_back"] is True and resp["backup_id"].startswith("backup-")
        assert not backup_dir(tmp_path, project / "a.py").exists()
        resp = b.request({"id": "2", "command": "write", "file": "gone/b.py", "content": "",
                          "create_dirs": False}, timeout=TIMEOUT)
        assert resp["code"] == "invalid_request"
        assert not backup_dir(tmp_path, project / "gone" / "b.py").exists()
        # A kept edit keeps its backup: the old text, ready for undo.
        resp = b.request({"id": "3", "command": "edit_match", "file": "a.py", "match": "1", "replacement": "2"},
                         timeout=TIMEOUT)
        assert resp["success"] and "no_op" not in resp
        assert (backup_dir(tmp_path, project / "a.py") / "0.bak").read_text() == "x = 1\n"
    finally:
        b.kill()


def test_hard_linked_file_keeps_its_inode_and_mode(tmp_path, project):
    f = project / "a.sh"
    f.write_text("echo 1\n")
    f.chmod(0o751)
    os.link(f, project / "other.sh")
    ino = f.stat().st_ino
    b = start(tmp_path, project, **NO_FMT)
    try:
        resp = b.request({"id": "1", "command": "edit_match", "file": "a.sh", "match": "1", "replacement": "2"},
                         timeout=TIMEOUT)
        assert resp["success"], resp
    finally:
        b.kill()
    assert f.stat().st_ino == ino
    assert (project / "other.sh").read_text() == "echo 2\n"
    assert stat.S_IMODE(f.stat().st_mode) == 0o751


def test_kill_in_the_middle_of_a_large_write_leaves_a_whole_file_and_the_backup(tmp_path, project):
    f = project / "big.txt"
    old = "old line\n" * 100000
    f.write_text(old)
    new = "new line\n" * 3_000_000  # 27 MB
    # The kernel kills the bridge (SIGXFSZ) the moment its write of the temporary sibling passes
    # 10 MB: the kill falls inside that write on any machine, however busy, where polling for the
    # temporary file could miss a write that ended first. Nothing else the bridge writes is that big.
    limit = 10_000_000
    b = start(tmp_path, project, wrapper=("prlimit", f"--fsize={limit}", "--core=0", "--"), **NO_FMT)
    try:
        b.send({"id": "w", "command": "write", "file": "big.txt", "content": new})
        assert b.proc.wait(timeout=TIMEOUT) == -signal.SIGXFSZ
    finally:
        b.kill()
    temporaries = [n for n in os.listdir(project) if n.startswith(".big.txt.qor-")]
    assert [(project / n).stat().st_size for n in temporaries] == [limit], "killed inside the temporary's write"
    assert f.read_text() == old
    assert (backup_dir(tmp_path, f) / "0.bak").read_text() == old
