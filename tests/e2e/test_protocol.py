"""The bridge protocol seen from a harness: request lines in, one response line each."""

import json
import os
import signal
from pathlib import Path

import pytest

from conftest import Bridge

PARSE_ERROR = {"id": "_parse_error", "success": False, "code": "parse_error"}


def parse_error_under(request_id):
    """A faulty line that is one object with a single string id is answered under that id."""
    return {**PARSE_ERROR, "id": request_id}


# (name, request line, expected members of the answer, text the fault message must contain)
REQUEST_CASES = [
    ("command key", b'{"id":"1","command":"ping"}', {"id": "1", "success": True, "command": "pong"}, None),
    ("method alias", b'{"id":"2","method":"ping"}', {"id": "2", "success": True, "command": "pong"}, None),
    ("escaped id comes back decoded", b'{"id":"\\u0061b","command":"ping"}', {"id": "ab", "success": True}, None),
    ("non-ascii id", '{"id":"é✓","command":"version"}'.encode(), {"id": "é✓", "version": "0.36.1"}, None),
    ("params key is a plain parameter", b'{"id":"3","command":"echo","params":{"message":"x"}}',
     {"id": "3", "success": False, "code": "invalid_request"}, "missing field `message`"),
    ("repeated parameter keeps the last", b'{"id":"4","command":"echo","message":"a","message":"b"}',
     {"id": "4", "success": True, "message": "b"}, None),
    ("null session is no session", b'{"id":"5","command":"ping","session_id":null}', {"id": "5", "success": True}, None),
    ("null lsp_hints", b'{"id":"6","command":"ping","lsp_hints":null}', {"id": "6", "success": True}, None),
    ("numeric id", b'{"id":7,"command":"ping"}', PARSE_ERROR, "expected a string"),
    ("numeric command", b'{"id":"8","command":1}', parse_error_under("8"), "expected a string"),
    ("numeric session", b'{"id":"9","command":"ping","session_id":3}', parse_error_under("9"), "expected a string"),
    ("command twice", b'{"id":"10","command":"ping","command":"ping"}', parse_error_under("10"),
     "duplicate field `command`"),
    ("command and method", b'{"id":"11","command":"ping","method":"ping"}', parse_error_under("11"),
     "duplicate field `command`"),
    ("shell command beside method, id last", b'{"method":"bash","command":"tsc --noEmit","id":"r9"}',
     parse_error_under("r9"), "duplicate field `command`"),
    ("id twice", b'{"id":"12","id":"13","command":"ping"}', PARSE_ERROR, "duplicate field `id`"),
    ("session twice", b'{"id":"1","command":"ping","session_id":"a","session_id":"b"}', parse_error_under("1"),
     "duplicate field `session_id`"),
    ("hints twice", b'{"id":"1","command":"ping","lsp_hints":{},"lsp_hints":{}}', parse_error_under("1"),
     "duplicate field `lsp_hints`"),
    ("missing id", b'{"command":"ping"}', PARSE_ERROR, "missing field `id`"),
    ("missing command", b'{"id":"14"}', parse_error_under("14"), "missing field `command`"),
    ("array line", b'["14","ping"]', PARSE_ERROR, "struct RawRequest"),
    ("string line", b'"ping"', PARSE_ERROR, "struct RawRequest"),
    ("number line", b"42", PARSE_ERROR, "struct RawRequest"),
    ("two objects", b'{"id":"15","command":"ping"}{"id":"16","command":"ping"}', PARSE_ERROR, "trailing characters"),
    ("not json", b"hello", PARSE_ERROR, "at line 1 column"),
    ("truncated object", b'{"id":"17","command":"pi', PARSE_ERROR, "EOF while parsing"),
    ("invalid utf-8", b'{"id":"18","command":"\xff"}', PARSE_ERROR, "valid UTF-8"),
]


@pytest.mark.parametrize("line,expected,fault", [c[1:] for c in REQUEST_CASES], ids=[c[0] for c in REQUEST_CASES])
def test_request_parsing(bridge, line, expected, fault):
    bridge.send_raw(line + b"\n")
    resp = bridge.read()
    for key, value in expected.items():
        assert resp[key] == value, resp
    if fault is not None:
        assert fault in resp["message"], resp
        if resp["code"] == "parse_error":
            assert resp["message"].startswith("failed to parse request: ")
    # The bridge reads on after every kind of fault.
    assert bridge.request({"id": "after", "command": "ping"})["command"] == "pong"


def test_ping_is_exact_and_bridge_exits_zero_at_end_of_input():
    b = Bridge()
    try:
        b.send_raw(b'{"id":"1","command":"ping"}\n')
        assert b.read_line() == b'{"id":"1","success":true,"command":"pong"}\n'
        b.close_stdin()
        assert b.read_line() is None
        assert b.wait() == 0
        err = b.stderr_text()
        assert f"[qor] started, pid {b.proc.pid}\n" in err
        assert err.endswith("[qor] stdin closed, shutting down\n")
    finally:
        b.kill()


def test_wire_form_keeps_head_first_and_body_keys_in_byte_order(bridge):
    # An error body has "code" and "message": they follow "id" and "success" in byte order.
    bridge.send_raw(b'{"id":"k","command":"nope"}\n')
    assert bridge.read_line() == b'{"id":"k","success":false,"code":"unknown_command","message":"unknown command: nope"}\n'
    bridge.send_raw('{"id":"u","command":"echo","message":"\\u00e9\\n\\"q\\"\\u0001"}\n'.encode())
    assert bridge.read_line() == '{"id":"u","success":true,"message":"é\\n\\"q\\"\\u0001"}\n'.encode()


def test_blank_lines_get_no_answer_and_crlf_is_accepted(bridge):
    bridge.send_raw(b"\n   \n\t\r\n")
    assert bridge.no_line_within(0.6)
    bridge.send_raw(b'{"id":"crlf","command":"ping"}\r\n')
    assert bridge.read()["id"] == "crlf"


def test_final_line_without_newline_is_answered():
    b = Bridge()
    try:
        b.send_raw(b'{"id":"last","command":"ping"}')
        b.close_stdin()
        assert json.loads(b.read_line())["id"] == "last"
        assert b.wait() == 0
    finally:
        b.kill()


UNBUILT_OR_UNKNOWN = ["Ping", "PING", "nope"]


@pytest.mark.parametrize("name", UNBUILT_OR_UNKNOWN)
def test_unknown_and_not_yet_available_commands(bridge, name):
    resp = bridge.request({"id": "u", "command": name, "session_id": "s1"})
    assert resp == {"id": "u", "success": False, "code": "unknown_command", "message": f"unknown command: {name}"}
    bridge.wait_for_stderr(f"[qor] [ses_s1] unknown command: {name}\n")


@pytest.mark.parametrize(
    "request_obj,expected",
    [
        ({"id": "e1", "command": "echo", "message": "hello"}, {"id": "e1", "success": True, "message": "hello"}),
        ({"id": "e2", "command": "echo", "message": "hi", "other": 1}, {"id": "e2", "success": True, "message": "hi"}),
        ({"id": "e3", "command": "echo"},
         {"id": "e3", "success": False, "code": "invalid_request", "message": "echo: invalid params: missing field `message`"}),
        ({"id": "e4", "command": "echo", "message": 5},
         {"id": "e4", "success": False, "code": "invalid_request",
          "message": "echo: invalid params: invalid type: integer `5`, expected a string"}),
        ({"id": "v", "command": "version"}, {"id": "v", "success": True, "version": "0.36.1"}),
    ],
)
def test_echo_and_version(bridge, request_obj, expected):
    assert bridge.request(request_obj) == expected


def test_parse_error_log_line_is_capped_and_escaped(bridge):
    long_tail = "x" * 5000
    bridge.send_raw(b'{"id":"1","command":"ping","pad":"' + long_tail.encode() + b'" junk\n')
    assert bridge.read()["id"] == "_parse_error"
    err = bridge.wait_for_stderr("parse error:")
    line = next(l for l in err.splitlines() if "parse error:" in l)
    echoed = line.split(" — input: ", 1)[1]
    assert len(echoed.encode()) <= 200
    # A session id cannot forge a second log line.
    bridge.send({"id": "2", "command": "nope", "session_id": "a\n[qor] forged"})
    bridge.read()
    err = bridge.wait_for_stderr("unknown command: nope")
    assert "\n[qor] forged" not in err
    assert "[ses_a\\n[qor] forged] unknown command: nope" in err


def test_session_tag_rules_in_log_lines(bridge):
    bridge.request({"id": "1", "command": "nope1", "session_id": "ses_abc"})
    bridge.request({"id": "2", "command": "nope2"})
    bridge.request({"id": "3", "command": "nope3", "session_id": "xyz"})
    err = bridge.wait_for_stderr("unknown command: nope3")
    assert "[qor] [ses_abc] unknown command: nope1\n" in err
    # No session in the request: the thread tag of the previous request still shows.
    assert "[qor] [ses_abc] unknown command: nope2\n" in err
    assert "[qor] [ses_xyz] unknown command: nope3\n" in err


@pytest.mark.parametrize("sig,code", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_signals_end_the_bridge_with_128_plus_signal(start_bridge, sig, code):
    b = start_bridge()
    assert b.request({"id": "1", "command": "ping"})["success"] is True
    b.proc.send_signal(sig)
    assert b.wait() == code
    assert "stdin closed" not in b.stderr_text()


def test_closed_stdout_ends_bridge_with_write_error(start_bridge):
    b = start_bridge(stdout_closed=True)
    b.send_raw(b'{"id":"1","command":"ping"}\n')
    assert b.wait() == 0
    err = b.stderr_text()
    assert "[qor] stdout write error: " in err
    assert "[qor] stdin closed, shutting down" in err


def test_log_filter_hides_info_lines(start_bridge):
    b = start_bridge(env={"QOR_LOG": "warn"})
    b.request({"id": "1", "command": "nope"})
    b.close_stdin()
    assert b.wait() == 0
    err = b.stderr_text()
    assert "started, pid" not in err
    assert "[qor] unknown command: nope\n" in err
    assert "stdin closed" not in err


def test_an_idle_bridge_has_loaded_and_started_only_what_answering_needs(bridge):
    """HTTP, TLS and the inspection workers come with their first use, not with every start."""
    assert bridge.request({"id": "1", "command": "ping"})["success"]
    pid = bridge.proc.pid
    maps = Path(f"/proc/{pid}/maps").read_text()
    for library in ("libcurl", "libcrypto", "libssl"):
        assert library not in maps
    threads = [Path(f"/proc/{pid}/task/{t}/comm").read_text().strip() for t in os.listdir(f"/proc/{pid}/task")]
    assert not [t for t in threads if t.startswith("qor-inspect")], threads
