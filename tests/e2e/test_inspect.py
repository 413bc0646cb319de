"""inspect and inspect_tier2_run through the real bridge: parameter refusals in their order, the
report of a project whose Tier-2 categories run for real (pending, then fresh, then stale after an
edit, fresh again after a touch), the status bar, scopes, and a read-only worktree."""

import json
import os
import subprocess
import time

import pytest

from conftest import Bridge

TIMEOUT = 60
# Background scans finish within this on a loaded machine.
SCAN_SECONDS = 120
# inspect waits only briefly for its own runs and check before answering from what is stored; here
# it waits for them, so that each answer speaks for the files as the test left them.
ENV = {"QOR_TEST_DISABLE_FILE_WATCHER": "1", "QOR_TEST_INSPECT_WAIT_MS": "60000"}
TIER2 = ["dead_code", "unused_exports", "duplicates"]
NOT_CONFIGURED = "inspect: configure must run before qor_inspect so the harness-scoped cache path is known"

DUPLICATED = """
def {name}(items):
    total = 0
    for item in items:
        if item > 10:
            total += item * 2
        else:
            total -= item
    return total
"""

FILES = {
    "src/used.ts": "export function used() { return 1; }\n",
    "src/lonely.ts": "export function lonely() { return 2; }\nexport function helper() { return 3; }\n",
    "src/main.ts": "import { used } from './used';\nconsole.log(used());\n",
    "tools/a.py": "# TODO: tidy this\n" + DUPLICATED.format(name="first"),
    "tools/b.py": DUPLICATED.format(name="second"),
    "package.json": '{"name": "p", "main": "src/main.ts"}\n',
}


def make_project(root):
    for rel, text in FILES.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"]
    subprocess.run([*git, "init", "-q", str(root)], check=True)
    subprocess.run([*git, "-C", str(root), "add", "."], check=True)
    subprocess.run([*git, "-C", str(root), "commit", "-qm", "init"], check=True)
    return root


def configure(b, root, storage, **options):
    resp = b.request({"id": "c", "command": "configure", "harness": "opencode", "project_root": str(root),
                      "storage_dir": str(storage), **options}, timeout=TIMEOUT)
    assert resp["success"], resp
    return resp


def inspect(b, **params):
    return b.request({"id": "i", "command": "inspect", **params}, timeout=TIMEOUT)


def wait_until_fresh(b, categories=TIER2, **params):
    """Inspects until `categories` are ready. A read that meets the cache file while the first run is
    still creating it fails; that passes with the run."""
    deadline = time.monotonic() + SCAN_SECONDS
    while True:
        resp = inspect(b, **params)
        state = resp["scanner_state"]
        failed = [f["category"] for f in state["failed_categories"]]
        behind = [c for c in categories if c in state["pending_categories"] + state["stale_categories"] + failed]
        if not behind:
            return resp
        assert time.monotonic() < deadline, resp
        time.sleep(0.5)


def ran_tier2(start_bridge, tmp_path, **options):
    """A bridge on a new project whose Tier-2 categories have run once; the bridge and the fresh report."""
    b = start_bridge(env=ENV)
    configure(b, make_project(tmp_path / "proj"), tmp_path / "store", **options)
    b.request({"id": "t", "command": "inspect_tier2_run"}, timeout=TIMEOUT)
    return b, wait_until_fresh(b)


BEFORE_CONFIGURE = [
    ("topk_zero_first", "inspect", {"topK": 0, "scope": 5}, "invalid_request", "inspect: topK must be greater than 0"),
    ("topk_string", "inspect", {"topK": "5"}, "invalid_request", "inspect: topK must be a positive integer"),
    ("sections_number", "inspect", {"sections": 3}, "invalid_request",
     "inspect: sections must be a string or string array"),
    ("scope_number", "inspect", {"scope": 5}, "not_configured", NOT_CONFIGURED),
    ("plain", "inspect", {}, "not_configured", NOT_CONFIGURED),
    ("run_disabled", "inspect_tier2_run", {"categories": "complexity"}, "invalid_request",
     "inspect: category 'complexity' is registered but disabled in v0.33"),
    ("run", "inspect_tier2_run", {}, "not_configured", NOT_CONFIGURED),
]


@pytest.mark.parametrize("command,params,code,message", [c[1:] for c in BEFORE_CONFIGURE],
                         ids=[c[0] for c in BEFORE_CONFIGURE])
def test_refusals_before_configure(bridge, command, params, code, message):
    resp = bridge.request({"id": "r", "command": command, **params}, timeout=TIMEOUT)
    assert resp == {"id": "r", "success": False, "code": code, "message": message}


def test_tier2_pending_then_fresh_then_stale_after_an_edit(start_bridge, tmp_path):
    root = make_project(tmp_path / "proj")
    b = start_bridge(env=ENV)
    configure(b, root, tmp_path / "store")

    first = inspect(b, sections=["todos", "metrics"])
    assert first["success"] is True
    state = first["scanner_state"]
    assert [c for c in state["pending_categories"] if c in TIER2] == TIER2
    assert state["tier2_last_run"] is None
    assert state["disabled_categories"] == ["complexity", "circular_deps", "outdated_deps", "vulnerabilities",
                                            "test_coverage_gaps", "api_surface"]
    assert first["summary"]["dead_code"] == {"status": "pending"}
    assert first["summary"]["todos"]["count"] == 1
    assert first["details"]["metrics"]["files"] == 6  # package.json is a Json source
    assert "  tools/a.py:1 TODO tidy this" in first["text"].split("\n"), first["text"]
    assert "note: dead_code pending, unused_exports pending, duplicates pending" in first["text"]

    run = b.request({"id": "t", "command": "inspect_tier2_run"}, timeout=TIMEOUT)
    assert run["success"] is True and run["errors"] == []
    assert sorted(run["queued_categories"] + run["in_flight_categories"]) == sorted(TIER2)

    fresh = wait_until_fresh(b, sections="all", topK=1)
    assert isinstance(fresh["scanner_state"]["tier2_last_run"], int)
    assert fresh["summary"]["unused_exports"]["count"] >= 1
    assert fresh["summary"]["duplicates"]["count"] >= 1
    assert len(fresh["details"]["unused_exports"]) == 1
    assert "Duplicates: " in fresh["text"] and "Unused exports: " in fresh["text"]
    assert fresh["status_bar"]["unused_exports"] == fresh["summary"]["unused_exports"]["count"]
    assert fresh["status_bar"]["todos"] == 1 and fresh["status_bar"]["tier2_stale"] is False

    # Touched without a change of content: still fresh.
    st = os.stat(root / "src/lonely.ts")
    os.utime(root / "src/lonely.ts", ns=(st.st_atime_ns, st.st_mtime_ns + 5_000_000_000))
    assert inspect(b)["scanner_state"]["stale_categories"] == []

    # An edit: stale, with the last report's counts.
    (root / "src/lonely.ts").write_text("export function lonely() { return 22; }\n")
    stale = inspect(b)
    assert stale["scanner_state"]["stale_categories"] == TIER2, stale["scanner_state"]
    assert stale["summary"]["unused_exports"]["stale"] is True
    assert stale["summary"]["unused_exports"]["count"] == fresh["summary"]["unused_exports"]["count"]
    assert stale["text"].startswith("note: dead_code stale, unused_exports stale, duplicates stale\n")
    assert stale["status_bar"]["tier2_stale"] is True


def test_a_new_file_makes_tier2_stale(start_bridge, tmp_path):
    root = make_project(tmp_path / "proj")
    b = start_bridge(env=ENV)
    configure(b, root, tmp_path / "store")
    assert b.request({"id": "t", "command": "inspect_tier2_run", "categories": "duplicates"},
                     timeout=TIMEOUT)["queued_categories"] == ["duplicates"]
    wait_until_fresh(b, ["duplicates"])
    (root / "src/new.ts").write_text("export const n = 1;\n")
    after = inspect(b)
    assert "duplicates" in after["scanner_state"]["stale_categories"], after


RUN_LISTS = [
    ("all", "all", TIER2),
    ("todos", "todos", []),
    ("code_order", ["duplicates", "dead_code"], ["dead_code", "duplicates"]),
]


@pytest.mark.parametrize("categories,expected", [c[1:] for c in RUN_LISTS], ids=[c[0] for c in RUN_LISTS])
def test_tier2_run_lists(start_bridge, tmp_path, categories, expected):
    root = make_project(tmp_path / "proj")
    b = start_bridge(env=ENV)
    configure(b, root, tmp_path / "store")
    resp = b.request({"id": "t", "command": "inspect_tier2_run", "categories": categories}, timeout=TIMEOUT)
    assert resp["success"] is True and resp["errors"] == []
    assert resp["queued_categories"] == expected
    assert resp["in_flight_categories"] == []


def test_scope_forms_and_refusals(start_bridge, tmp_path):
    root = make_project(tmp_path / "proj")
    b = start_bridge(env=ENV)
    configure(b, root, tmp_path / "store", restrict_to_project_root=True)
    outside = inspect(b, scope=["tools", "/etc"])
    assert outside["success"] is False and outside["code"] == "path_outside_root", outside
    bad = inspect(b, scope=["tools", 3])
    assert bad == {"id": "i", "success": False, "code": "invalid_request",
                   "message": "inspect: scope array entries must be strings"}
    assert inspect(b, scope={"a": 1})["message"] == "inspect: scope must be a string or string array"
    # One directory written three ways: one scope, the to-dos of its files only.
    for written in (["tools"], ["./tools"], ["tools/", "./tools"]):
        scoped = inspect(b, scope=written, sections="todos")
        assert scoped["success"] is True, scoped
        assert [i["file"] for i in scoped["details"]["todos"]] == ["tools/a.py"]
    elsewhere = inspect(b, scope="src", sections="todos")
    assert elsewhere["details"]["todos"] == [] and elsewhere["summary"]["todos"]["count"] == 0


def test_read_only_worktree_schedules_nothing(start_bridge, tmp_path):
    main = make_project(tmp_path / "main")
    subprocess.run(["git", "-C", str(main), "worktree", "add", "-q", str(tmp_path / "wt")], check=True)
    b = start_bridge(env=ENV)
    configure(b, tmp_path / "wt", tmp_path / "store")
    resp = b.request({"id": "t", "command": "inspect_tier2_run"}, timeout=TIMEOUT)
    assert resp["success"] is True
    assert [resp[k] for k in ("queued_categories", "in_flight_categories", "errors")] == [[], [], []]
    assert resp["skipped_categories"] == [{"category": c, "reason": "worktree_bridge_read_only"} for c in TIER2]
    empty = b.request({"id": "t", "command": "inspect_tier2_run", "categories": "todos"}, timeout=TIMEOUT)
    assert [empty[k] for k in ("queued_categories", "in_flight_categories", "errors", "skipped_categories")] == \
        [[], [], [], []]
    report = inspect(b)
    assert report["success"] is True
    assert [c for c in report["scanner_state"]["pending_categories"] if c in TIER2] == TIER2


def test_an_unreadable_cache_is_set_aside_and_rebuilt(start_bridge, tmp_path):
    b, fresh = ran_tier2(start_bridge, tmp_path)
    counts = {c: fresh["status_bar"][c] for c in TIER2}
    [db] = (tmp_path / "store" / "opencode" / "inspect").glob("*.sqlite")
    garbage = db.with_name("garbage")
    garbage.write_bytes(b"not a database at all" * 100)
    for side in (db.with_name(db.name + "-wal"), db.with_name(db.name + "-shm")):
        side.unlink(missing_ok=True)
    os.replace(garbage, db)
    broken = inspect(b)
    assert broken["scanner_state"]["failed_categories"] == [], broken["scanner_state"]
    assert [c for c in broken["scanner_state"]["pending_categories"] if c in TIER2] == TIER2
    assert broken["summary"]["todos"]["count"] == 1
    assert db.with_name(db.name + ".damaged").read_bytes() == b"not a database at all" * 100
    b.request({"id": "t", "command": "inspect_tier2_run"}, timeout=TIMEOUT)
    rebuilt = wait_until_fresh(b)
    assert {c: rebuilt["status_bar"][c] for c in TIER2} == counts
    assert {c: rebuilt["summary"][c]["count"] for c in TIER2} == {c: fresh["summary"][c]["count"] for c in TIER2}


def test_a_directory_where_the_cache_file_belongs_is_set_aside(start_bridge, tmp_path):
    root = make_project(tmp_path / "proj")
    first = start_bridge(env=ENV)
    configure(first, root, tmp_path / "store")
    inspect(first)
    [db] = (tmp_path / "store" / "opencode" / "inspect").glob("*.sqlite")
    first.close_stdin()
    first.wait()
    for made in db.parent.glob(db.name + "*"):
        made.unlink()
    (db / "kept").mkdir(parents=True)

    b = start_bridge(env=ENV)
    configure(b, root, tmp_path / "store")
    report = inspect(b, sections=["todos", "metrics"])
    assert report["scanner_state"]["failed_categories"] == [], report["scanner_state"]
    assert report["summary"]["todos"]["count"] == 1
    assert report["details"]["metrics"]["files"] == 6
    assert db.is_file() and (db.with_name(db.name + ".damaged") / "kept").is_dir()
    run = b.request({"id": "t", "command": "inspect_tier2_run"}, timeout=TIMEOUT)
    # The first answer found them pending and asked for a refresh, which may have started already.
    assert sorted(run["queued_categories"] + run["in_flight_categories"]) == sorted(TIER2), run
    assert run["errors"] == [], run
    fresh = wait_until_fresh(b)
    assert fresh["summary"]["duplicates"]["count"] >= 1


def test_a_scoped_inspect_leaves_the_status_bar_counts_whole(start_bridge, tmp_path):
    b, whole = ran_tier2(start_bridge, tmp_path)
    counts = {c: whole["status_bar"][c] for c in TIER2 + ["todos"]}
    assert counts["todos"] == 1 and counts["unused_exports"] >= 2, whole["status_bar"]
    scoped = wait_until_fresh(b, scope="src/used.ts")
    assert scoped["summary"]["todos"]["count"] == 0
    assert scoped["summary"]["unused_exports"]["count"] < counts["unused_exports"]
    status = b.request({"id": "s", "command": "status"}, timeout=TIMEOUT)
    for bar in (scoped["status_bar"], status["status_bar"]):
        assert {c: bar[c] for c in counts} == counts, bar


def test_dead_code_of_a_project_too_large_for_a_call_graph_is_not_analysed_and_stays_fresh(start_bridge, tmp_path):
    b, done = ran_tier2(start_bridge, tmp_path, max_callgraph_files=2)
    assert done["summary"]["dead_code"]["status"] == "not_analysed", done["summary"]["dead_code"]
    assert "count" not in done["summary"]["dead_code"]
    assert done["summary"]["dead_code"]["max_callgraph_files"] == 2
    [line] = [x for x in done["text"].split("\n") if x.startswith("Dead code:")]
    assert line.startswith("Dead code: not analysed (") and "max_callgraph_files=2" in line, line
    assert done["status_bar"]["dead_code"] is None and done["status_bar"]["tier2_stale"] is False
    again = inspect(b)
    assert again["scanner_state"]["stale_categories"] == [], again["scanner_state"]
    assert [c for c in again["scanner_state"]["pending_categories"] if c in TIER2] == [], again["scanner_state"]


def section_line(resp, label):
    [line] = [x for x in resp["text"].split("\n") if x.startswith(label + ":")]
    return line


def test_liveness_sections_name_the_languages_they_did_not_analyse(start_bridge, tmp_path):
    b, done = ran_tier2(start_bridge, tmp_path)
    dead, unused = done["summary"]["dead_code"], done["summary"]["unused_exports"]
    assert dead["languages_not_analysed"] == ["python"] and unused["languages_not_analysed"] == ["python"], done
    assert set(dead["by_language"]) <= {"typescript"}, dead
    assert section_line(done, "Dead code") == f"Dead code: {dead['count']} (ts {dead['count']}); not analysed for python"
    assert section_line(done, "Unused exports").endswith("; not analysed for python"), done["text"]


def test_a_project_of_no_analysed_language_has_no_liveness_count(start_bridge, tmp_path):
    root = tmp_path / "proj"
    (root / "lib").mkdir(parents=True)
    (root / "lib" / "util.py").write_text("def helper():\n    return 1\n\ndef unused():\n    return 2\n")
    (root / "lib" / "core.c").write_text("static int twice(int x) { return 2 * x; }\nint api(void) { return 1; }\n")
    (root / "main.py").write_text("from lib.util import helper\nprint(helper())\n")
    b = start_bridge(env=ENV)
    configure(b, root, tmp_path / "store")
    b.request({"id": "t", "command": "inspect_tier2_run"}, timeout=TIMEOUT)
    done = wait_until_fresh(b)
    for key, label in (("dead_code", "Dead code"), ("unused_exports", "Unused exports")):
        assert done["summary"][key] == {"status": "not_analysed", "languages_not_analysed": ["c", "python"]}, done
        assert section_line(done, label) == f"{label}: not analysed for c, python"


def test_a_scoped_digest_holds_the_scope_only(start_bridge, tmp_path):
    b, whole = ran_tier2(start_bridge, tmp_path)
    assert whole["summary"]["duplicates"]["count"] >= 1 and whole["summary"]["dead_code"]["count"] >= 1, whole
    scoped = wait_until_fresh(b, scope="src/used.ts")
    summary = scoped["summary"]
    assert summary["duplicates"]["count"] == 0 and summary["duplicates"]["top"] == [], summary["duplicates"]
    assert summary["dead_code"]["count"] == 0, summary["dead_code"]
    assert summary["dead_code"]["by_language"] == {} and summary["dead_code"]["top"] == [], summary["dead_code"]
    assert "not_analysed" not in json.dumps(summary["dead_code"]), summary["dead_code"]
    assert section_line(scoped, "Dead code") == "Dead code: 0"
    tools = wait_until_fresh(b, scope="tools")
    dead = tools["summary"]["dead_code"]
    assert dead == {"status": "not_analysed", "languages_not_analysed": ["python"]}, dead
    assert all(f.startswith("tools/") for g in tools["summary"]["duplicates"]["top"] for f in g["files"]), tools


@pytest.mark.parametrize("scope,message", [
    ("nowhere", "inspect: scope 'nowhere' does not exist"),
    (["src", "src/gone.ts"], "inspect: scope 'src/gone.ts' does not exist"),
    ("/etc", "inspect: scope '/etc' is outside the project"),
], ids=["missing", "missing_in_list", "outside"])
def test_a_scope_that_names_nothing_in_the_project_is_refused(start_bridge, tmp_path, scope, message):
    b = start_bridge(env=ENV)
    configure(b, make_project(tmp_path / "proj"), tmp_path / "store")
    resp = inspect(b, scope=scope)
    assert resp == {"id": "i", "success": False, "code": "invalid_request", "message": message}


def test_lowering_max_callgraph_files_stops_serving_the_old_dead_code_report(start_bridge, tmp_path):
    b, done = ran_tier2(start_bridge, tmp_path)
    assert "count" in done["summary"]["dead_code"], done["summary"]["dead_code"]
    configure(b, tmp_path / "proj", tmp_path / "store", max_callgraph_files=2)
    lowered = inspect(b)
    state = lowered["scanner_state"]
    assert "dead_code" in state["stale_categories"] + state["pending_categories"], lowered
    b.request({"id": "t", "command": "inspect_tier2_run"}, timeout=TIMEOUT)
    again = wait_until_fresh(b)
    assert again["summary"]["dead_code"]["status"] == "not_analysed", again["summary"]["dead_code"]
    assert again["summary"]["dead_code"]["max_callgraph_files"] == 2
