"""configure end to end: the answer body, its refusals, and what a second configure changes."""

import os
import stat

import pytest

from conftest import Bridge, write_tree


def make_project(root):
    """A small git project: 3 source files counted, others ignored by .gitignore, .qorignore,
    hidden directories and node_modules."""
    files = {
        "src/a.ts": "export const a = 1;\n",
        "src/b.py": "def b():\n    pass\n",
        "lib/c.go": "package c\n",
        "build/out.js": "ignored by .gitignore\n",
        "secret.ts": "ignored by .qorignore\n",
        "sub/keep.rs": "fn main() {}\n",
        "sub/gen.rs": "ignored by the nested .gitignore\n",
        "node_modules/x/index.js": "never walked\n",
        ".hidden/h.ts": "hidden\n",
        "README.md": "# not counted? markdown is a language\n",
        "notes.txt": "no language\n",
        ".gitignore": "build/\n",
        ".qorignore": "secret.ts\n",
        "sub/.gitignore": "gen.rs\n",
    }
    return write_tree(root, files)


@pytest.fixture
def project(tmp_path):
    return make_project(tmp_path / "proj")


@pytest.fixture
def qor_env(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    return {"HOME": str(home), "QOR_CACHE_DIR": str(tmp_path / "cache")}


def configure(b, **params):
    return b.request({"id": "c", "command": "configure", **params})


def test_answer_body_counts_source_files_under_the_ignore_rules(project, qor_env, tmp_path):
    b = Bridge(env=qor_env)
    try:
        resp = configure(b, harness="pi", project_root=str(project), storage_dir=str(tmp_path / "store"))
        assert resp == {
            "id": "c",
            "success": True,
            "max_callgraph_files": 5000,
            "project_root": str(project.resolve()),
            "search_index_cache_reused": False,
            # a.ts, b.py, c.go, keep.rs and README.md
            "source_file_count": 5,
            "source_file_count_bounded": True,
            "source_file_count_exceeds_max": False,
            "warnings": [],
            # the tool warnings follow in a frame
            "warnings_pending": True,
        }
        b.wait_for_stderr(f"project root set: {project.resolve()}")
        # Directories created under the storage root are private.
        assert stat.S_IMODE(os.stat(tmp_path / "store").st_mode) == 0o700
        assert (tmp_path / "store" / "qor.db").exists()
    finally:
        b.kill()


def test_params_wrapper_and_harness_object_form(project, qor_env):
    b = Bridge(env=qor_env)
    try:
        resp = configure(b, params={"harness": {"opencode": None}, "project_root": str(project), "max_callgraph_files": 3})
        assert resp["success"] is True
        assert resp["max_callgraph_files"] == 3
        assert resp["source_file_count_exceeds_max"] is True
        assert resp["source_file_count"] == 5
        b.wait_for_stderr("project has >3 source files.")
    finally:
        b.kill()


REFUSALS = [
    ({}, "configure payload missing required field 'harness'; expected 'opencode' or 'pi'"),
    ({"params": 5, "harness": "pi"}, "configure payload missing required field 'harness'; expected 'opencode' or 'pi'"),
    ({"harness": 1, "project_root": "/"}, "configure payload invalid field 'harness'; expected 'opencode' or 'pi'"),
    ({"harness": "claude"}, "configure payload invalid field 'harness'; expected 'opencode' or 'pi'"),
    ({"harness": {"pi": 1}}, "configure payload invalid field 'harness'; expected 'opencode' or 'pi'"),
    ({"harness": "pi"}, "configure: missing required param 'project_root'"),
    ({"harness": "pi", "project_root": 42}, "configure: missing required param 'project_root'"),
    ({"harness": "pi", "project_root": "./repo"}, "project_root must be an absolute path"),
    ({"harness": "pi", "project_root": ""}, "project_root must be an absolute path"),
    ({"harness": "pi", "project_root": "{project}/src/a.ts"}, "configure: project_root is not a directory: {project}/src/a.ts"),
    ({"harness": "pi", "project_root": "{project}", "max_callgraph_files": 0},
     "max_callgraph_files must be a positive integer (>= 1); got 0"),
    ({"harness": "pi", "project_root": "{project}", "formatter_timeout_secs": "10"},
     "configure: formatter_timeout_secs must be in 1..=600, got \"10\""),
]


@pytest.mark.parametrize("params,message", REFUSALS)
def test_refusals_leave_the_previous_configuration(project, qor_env, params, message):
    b = Bridge(env=qor_env)
    try:
        assert configure(b, harness="pi", project_root=str(project))["success"] is True
        assert b.request({"id": "s", "command": "db_set_state", "key": "warned_tools", "value": "[\"x\"]"})["success"]
        filled = {k: (v.replace("{project}", str(project)) if isinstance(v, str) else v) for k, v in params.items()}
        resp = configure(b, **filled)
        assert resp == {"id": "c", "success": False, "code": "invalid_request",
                        "message": message.replace("{project}", str(project))}
        # The harness of the first configure still scopes the state.
        got = b.request({"id": "g", "command": "db_get_state", "key": "warned_tools"})
        assert got["success"] is True and got["value"] == "[\"x\"]", got
    finally:
        b.kill()


def test_home_root_is_not_walked_and_count_saturates(project, tmp_path):
    b = Bridge(env={"HOME": str(project), "QOR_CACHE_DIR": str(tmp_path / "cache")})
    try:
        resp = configure(b, harness="pi", project_root=str(project), search_index=True, semantic_search=True)
        assert resp["source_file_count"] == 5001
        assert resp["source_file_count_exceeds_max"] is True
        assert resp["warnings_pending"] is False
        b.wait_for_stderr("Search index auto-disabled")
        b.wait_for_stderr("semantic_search auto-disabled: project root is the user home directory")
        top = 18446744073709551615
        resp = configure(b, harness="pi", project_root=str(project), max_callgraph_files=top)
        assert resp["source_file_count"] == top
    finally:
        b.kill()


def test_bypass_raises_limits_and_second_configure_switches_root(project, qor_env, tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    (other / "one.c").write_text("int main(void) { return 0; }\n")
    b = Bridge(env=qor_env)
    try:
        resp = configure(b, harness="pi", project_root=str(project), _bypass_size_limits=True)
        assert resp["max_callgraph_files"] == 1000000000
        resp = configure(b, harness="opencode", project_root=str(other))
        # Options left out keep the previous configure's values.
        assert resp["max_callgraph_files"] == 1000000000
        assert resp["project_root"] == str(other.resolve())
        assert resp["source_file_count"] == 1
    finally:
        b.kill()


def test_search_cap_stops_the_walk(tmp_path, qor_env):
    root = tmp_path / "big"
    for d in range(21):
        sub = root / f"d{d:02}"
        sub.mkdir(parents=True)
        for i in range(1000):
            (sub / f"f{i}.py").write_text("")
    b = Bridge(env=qor_env)
    try:
        resp = configure(b, harness="pi", project_root=str(root), search_index=True)
        assert resp["source_file_count"] == 20001
        b.wait_for_stderr("project has >20000 source files. Search index auto-disabled")
    finally:
        b.kill()
