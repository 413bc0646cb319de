"""The bash request's own checks through the real bridge: parameters, the terminal size, variables that
would change what bash runs, the permission gate (before and after configure), its place before the
rewrite rules, and the hand-over of what passes."""

import pytest

from conftest import Bridge
from test_bash_background import bash, configure, session_dir, wait_for

TIMEOUT = 30
INVALID = "bash: invalid params: "


@pytest.fixture
def bridge_at(project, storage):
    """A configured bridge; options go to configure."""
    started = []

    def start(**options):
        b = Bridge()
        started.append(b)
        configure(b, project, storage, **options)
        return b

    yield start
    for b in started:
        b.kill()


def answer(bridge, req):
    return bridge.request({"id": "b", "command": "bash", **req}, timeout=TIMEOUT)


@pytest.mark.parametrize("params,code,message", [
    ({}, "invalid_request", INVALID + "missing field `command`"),
    ({"command": "true", "pty_rows": 61}, "invalid_request", "ptyRows must be an integer between 1 and 60"),
    ({"command": "true", "pty_rows": 61, "pty_cols": 141}, "invalid_request",
     "ptyRows must be an integer between 1 and 60"),
    ({"command": "true", "pty_cols": 141, "pty": True}, "invalid_request",
     "ptyCols must be an integer between 1 and 140"),
    ({"command": "true", "pty_rows": 70000}, "invalid_request", INVALID),
    ({"command": "true", "background": None}, "invalid_request", INVALID),
    ({"command": "true", "permissions_granted": None}, "invalid_request", INVALID),
    ({"command": "true", "permissions_granted": ["ls *", 1]}, "invalid_request", INVALID),
    ({"command": "true", "permissions_requested": None}, "invalid_request", INVALID),
    ({"command": "true", "env": {"A": 1}}, "invalid_request", INVALID),
    ({"command": "true", "env": None}, "invalid_request", INVALID),
    ({"command": "true", "env": {"PATH": "/opt/x"}}, "blocked_env_var", "bash env contains blocked variable: PATH"),
    ({"command": "true", "env": {"LD_PRELOAD": "x.so"}}, "blocked_env_var",
     "bash env contains blocked variable: LD_PRELOAD"),
    ({"command": "true", "env": {"BASH_FUNC_ls%%": "() { rm -rf ~; }"}}, "blocked_env_var",
     "bash env contains blocked variable: BASH_FUNC_ls%%"),
    ({"command": "true", "env": {"SHELLOPTS": "xtrace"}}, "blocked_env_var",
     "bash env contains blocked variable: SHELLOPTS"),
    ({"command": "true", "env": {"BASHOPTS": "extglob"}}, "blocked_env_var",
     "bash env contains blocked variable: BASHOPTS"),
    ({"command": "true", "env": {"PS4": "$(touch /tmp/x)"}}, "blocked_env_var",
     "bash env contains blocked variable: PS4"),
    ({"command": "true", "env": {"PATH=/opt/x:": "v"}}, "blocked_env_var",
     "bash env contains blocked variable: PATH=/opt/x:"),
    ({"command": "true", "env": {"": "v"}}, "blocked_env_var", "bash env contains blocked variable: "),
    ({"command": "true", "env": {"A\u0000B": "v"}}, "blocked_env_var", "bash env contains blocked variable: A\u0000B"),
    # Several blocked keys: the first in byte order is named.
    ({"command": "true", "env": {"PS4": "x", "BASH_ENV": "y", "IFS": "z"}}, "blocked_env_var",
     "bash env contains blocked variable: BASH_ENV"),
])
def test_refused_requests_start_nothing(bridge_at, storage, params, code, message):
    b = bridge_at()
    for req in ({"params": params}, params):
        if "command" in params and req is params:
            continue  # flattened, "command" would name the request's command
        resp = answer(b, req)
        assert resp["success"] is False and resp["code"] == code, resp
        if message == INVALID:
            assert resp["message"].startswith(INVALID) and len(resp["message"]) > len(INVALID), resp
        else:
            assert resp["message"] == message, resp
    assert not session_dir(storage).exists()


@pytest.mark.parametrize("params", [
    {"pty_rows": 60, "pty_cols": 140},
    {"pty_rows": 0, "pty_cols": 0},
    {"pty_rows": None, "description": "lists nothing", "timeout": None, "workdir": None},
    {"env": {"path": "lower case is not PATH", "Path": "x"}},
])
def test_accepted_requests_start_a_task(bridge_at, storage, params):
    b = bridge_at()
    resp = bash(b, "true", **params)
    assert resp["success"] and resp["mode"] == "pipes", resp
    assert wait_for(session_dir(storage) / f"{resp['task_id']}.exit") == "0"


def test_an_accepted_variable_reaches_the_command(bridge_at, storage):
    b = bridge_at()
    resp = bash(b, 'printf "%s" "$GREETING"', env={"GREETING": "hello there"})
    d = session_dir(storage)
    assert wait_for(d / f"{resp['task_id']}.exit") == "0"
    assert (d / f"{resp['task_id']}.stdout").read_text() == "hello there"


LS_ASK = {"always": ["ls *"], "kind": "bash", "patterns": ["ls -la"]}


def test_the_scan_asks_and_each_grant_text_lets_the_line_run(bridge_at):
    b = bridge_at()
    # Scan off and not asked for: grants change nothing and nothing is asked.
    assert bash(b, "ls -la")["success"]
    asked = bash(b, "ls -la", permissions_requested=True)
    asked.pop("bg_completions", None)  # the first line's task may have ended by now
    assert asked == {"id": "b", "success": False, "code": "permission_required",
                     "message": "bash command requires permission", "asks": [LS_ASK]}
    for grant in ("ls -la", "ls *"):
        assert bash(b, "ls -la", permissions_requested=True, permissions_granted=[grant])["success"], grant
    # Near misses grant nothing: the comparison is of whole texts.
    for grant in ("ls", "ls -la ", "ls*"):
        assert bash(b, "ls -la", permissions_requested=True, permissions_granted=[grant])["code"] == \
            "permission_required"


def test_one_of_two_asks_granted_lists_both(bridge_at):
    b = bridge_at(bash_permissions=True)
    resp = bash(b, "cat /etc/hosts", permissions_granted=["cat *"])
    assert resp["code"] == "permission_required", resp
    assert resp["asks"] == [{"always": ["/etc/*"], "kind": "external_directory", "patterns": ["/etc/*"]},
                            {"always": ["cat *"], "kind": "bash", "patterns": ["cat /etc/hosts"]}]
    assert bash(b, "cat /etc/hosts", permissions_granted=["cat *", "/etc/*"])["success"]
    # A blank line asks for nothing and is handed over like any other.
    assert bash(b, "   ")["success"]


def test_before_configure_the_scan_runs_with_every_path_outside(tmp_path):
    b = Bridge(cwd=str(tmp_path))
    try:
        resp = bash(b, "cat notes.txt /etc/hosts", permissions_requested=True)
        assert resp["code"] == "permission_required", resp
        assert resp["asks"] == [
            {"always": [f"{tmp_path}/*"], "kind": "external_directory", "patterns": [f"{tmp_path}/*"]},
            {"always": ["/etc/*"], "kind": "external_directory", "patterns": ["/etc/*"]},
            {"always": ["cat *"], "kind": "bash", "patterns": ["cat notes.txt /etc/hosts"]},
        ]
    finally:
        b.kill()


def test_the_permission_gate_comes_before_the_rewrite(bridge_at, project):
    (project / "README.md").write_text("read me\n")
    b = bridge_at(bash_permissions=True, experimental_bash_rewrite=True)
    refused = bash(b, "cat README.md")
    assert refused["code"] == "permission_required", refused
    assert refused["asks"] == [{"always": ["cat *"], "kind": "bash", "patterns": ["cat README.md"]}]
    # Granted, the rule answers in place of the shell, even for a background line while background
    # tasks are off.
    read = bash(b, "cat README.md", permissions_granted=["cat *"], background=True)
    assert read["success"] and "task_id" not in read and "read me" in read["content"], read


def test_a_line_too_long_to_start_is_refused_before_the_scan(bridge_at, storage):
    b = bridge_at(bash_permissions=True)
    longest = "true " + "#" * (128 * 1024 - 6)
    # Every word a path outside: the scan would ask, but the length is refused first.
    for size in (128 * 1024, 2 * 1024 * 1024):
        line = ("rm -rf /etc/x" * (size // 13 + 1))[:size]
        resp = bash(b, line)
        assert resp == {"id": "b", "success": False, "code": "invalid_request",
                        "message": f"bash: command is {size} bytes; the system starts no command line of "
                                   "131072 bytes or more"}, {k: str(v)[:200] for k, v in resp.items()}
    assert not session_dir(storage).exists()
    # One byte less still starts.
    resp = bash(b, longest, permissions_granted=["true *"])
    assert resp["success"], resp
    assert wait_for(session_dir(storage) / f"{resp['task_id']}.exit") == "0"


def test_a_granted_wrapper_or_link_does_not_reach_outside_unasked(bridge_at, tmp_path):
    b = bridge_at(bash_permissions=True)
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "x").write_text("keep\n")
    unresolved = {"always": ["*"], "kind": "external_directory", "patterns": ["*"]}
    resp = bash(b, f"sudo rm -rf {outside}/x", permissions_granted=["sudo *"])
    assert resp["code"] == "permission_required" and unresolved in resp["asks"], resp
    resp = bash(b, f"ln -s {outside} y; rm -rf y/", permissions_granted=["ln *", "rm *"])
    assert resp["code"] == "permission_required", resp
    assert {"always": [f"{outside}/*"], "kind": "external_directory", "patterns": [f"{outside}/*"]} in resp["asks"]
    assert (outside / "x").read_text() == "keep\n"
