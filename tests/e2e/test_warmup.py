"""`qor warmup` end to end: the real binary builds a fixture project's search index, semantic index
(the local backend with a generated model), symbol cache and call-graph store under a temporary
QOR_STORAGE_DIR, and reports each area's progress and its exit status as scripts read them."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import qor_bin, write_tree

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
ORT = REPO / "deps/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1"
needs_ort = pytest.mark.skipif(not ORT.exists(), reason="the ONNX Runtime library is installed by scripts/bootstrap")

USAGE = ("qor warmup --root <absolute-path> [--only <areas>] [--timeout <ms>] [--quiet] [--force]\n"
         "  --only   comma-separated subset to warm: search, semantic, callgraph (default: all)\n"
         "  --force  bypass file-count caps (callgraph + semantic) to fully index a large repo\n")

FILES = {
    "src/main.c": "#include \"util.h\"\nint main(void) { return helper(2); }\n",
    "src/util.c": "int helper(int x) { return twice(x); }\nint twice(int x) { return x * 2; }\n",
    "src/util.h": "int helper(int x);\n",
    "tools/gen.py": "def generate(n):\n    return [square(i) for i in range(n)]\n\n\ndef square(i):\n    return i * i\n",
}


@pytest.fixture
def env(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    return {"HOME": str(home), "QOR_STORAGE_DIR": str(tmp_path / "store"), "QOR_LOG": "warn",
            "ASAN_OPTIONS": "detect_leaks=0", "FASTEMBED_CACHE_DIR": str(tmp_path / "models"),
            "ORT_DYLIB_PATH": str(ORT), "HF_ENDPOINT": "http://127.0.0.1:9"}


@pytest.fixture
def model(env):
    """The generated embedding model where the local backend looks for it."""
    snap = Path(env["FASTEMBED_CACHE_DIR"]) / "models--Qdrant--all-MiniLM-L6-v2-onnx" / "snapshots" / "0123abcd"
    snap.mkdir(parents=True)
    subprocess.run([sys.executable, str(REPO / "tests/unit/local_embed/make_model.py"), "table",
                    str(snap / "model.onnx")], check=True)
    (snap / "tokenizer.json").write_bytes((REPO / "tests/fixtures/local_embed/tokenizer_plain.json").read_bytes())


@pytest.fixture
def proj(tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    write_tree(root, FILES)
    return root


def warmup(*args, env, timeout=120):
    full = {k: v for k, v in os.environ.items() if k not in ("QOR_STORAGE_DIR", "FASTEMBED_CACHE_DIR")}
    full.update(env)
    r = subprocess.run([qor_bin(), "warmup", *map(str, args)], env=full, capture_output=True, timeout=timeout)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def lines(out):
    return out.splitlines()


def store_files(env):
    """The call-graph databases under the storage root."""
    return sorted(p for p in Path(env["QOR_STORAGE_DIR"]).rglob("*.sqlite") if "callgraph" in p.parts)


@pytest.mark.parametrize("args,status,stdout,stderr", [
    (["-h"], 0, USAGE, ""),
    (["--help", "--timeout", "5"], 0, USAGE, ""),
    (["-h", "frob"], 2, "", "unknown warmup argument: frob\n"),
    ([], 2, "", "missing required --root <path>\n"),
    (["--root", "rel/dir"], 2, "", "--root must be an absolute path: rel/dir\n"),
    (["--root", "/no/such/dir"], 2, "", "--root is not a directory: /no/such/dir\n"),
    (["--root", "/", "--only", "Search"], 2, "",
     "--only: unknown area 'Search' (expected search, semantic, or callgraph)\n"),
    (["--root", "/", "--timeout"], 2, "", "--timeout requires a value\n"),
])
def test_arguments(tmp_path, env, args, status, stdout, stderr):
    assert warmup(*args, env=env) == (status, stdout, stderr)


def test_relative_storage_root_is_refused(proj, env):
    assert warmup("--root", proj, env={**env, "QOR_STORAGE_DIR": "rel/store"}) == (
        2, "", "QOR_STORAGE_DIR must be absolute when set: rel/store\n")


@needs_ort
def test_all_areas_then_a_second_run_on_built_indexes(proj, env, model):
    rc, out, err = warmup("--root", proj, env=env)
    assert rc == 0, err
    got = lines(out)
    assert got[-1] == "qor warmup: ready"
    for area in ("search_index", "semantic_index", "symbol_cache", "callgraph_store"):
        mine = [l for l in got if l.startswith(f"qor warmup: {area} ")]
        assert mine and mine[-1] == f"qor warmup: {area} ready", out
        assert len(mine) == len(set(mine)), out  # a line only when the state changed
    stores = store_files(env)
    assert stores, "no call-graph store on disk"
    stamps = [p.stat().st_mtime_ns for p in stores]

    rc, out, err = warmup("--root", proj, env=env)
    assert rc == 0, err
    got = lines(out)
    assert "qor warmup: callgraph_store ready" in got and got[-1] == "qor warmup: ready"
    # Opened and compared with the files (nothing changed), not rebuilt.
    assert [p.stat().st_mtime_ns for p in store_files(env)] == stamps


@needs_ort
def test_only_semantic(proj, env, model):
    rc, out, err = warmup("--root", proj, "--only", "semantic", env=env)
    assert rc == 0, err
    got = lines(out)
    assert got[0] == "qor warmup: search_index disabled"
    assert got[1].startswith("qor warmup: semantic_index ")
    assert got[2:4] == ["qor warmup: symbol_cache ready", "qor warmup: callgraph_store disabled"]
    assert got[-2:] == ["qor warmup: semantic_index ready", "qor warmup: ready"]
    assert all(l.startswith("qor warmup: semantic_index ") for l in got[4:-1]), out
    assert store_files(env) == []


@needs_ort
def test_quiet_writes_nothing(proj, env, model):
    assert warmup("--root", proj, "--quiet", env=env)[:2] == (0, "")


@pytest.fixture
def stalling_hub(tmp_path):
    """A model hub that sends half of each file and then stalls."""
    files = tmp_path / "hub"
    files.mkdir()
    for name in ("model.onnx", "tokenizer.json"):
        (files / name).write_bytes(b"x" * 4096)
    proc = subprocess.Popen([sys.executable, str(REPO / "tests/unit/local_embed/fake_hub.py"), str(files), "stall"],
                            stdout=subprocess.PIPE)
    port = int(proc.stdout.readline())
    yield f"http://127.0.0.1:{port}"
    proc.kill()
    proc.wait()


@needs_ort
@pytest.mark.parametrize("quiet", [False, True])
def test_time_out_while_the_model_arrives_slowly(proj, env, stalling_hub, quiet):
    args = ["--root", proj, "--only", "semantic", "--timeout", "1500"] + (["--quiet"] if quiet else [])
    rc, out, err = warmup(*args, env={**env, "HF_ENDPOINT": stalling_hub})
    assert rc == 1
    last = lines(err)[-1]
    assert last.startswith("qor warmup timed out after 1500ms; pending: semantic_index=")
    pending = last.split("pending: ", 1)[1]
    assert "," not in pending.split("=", 1)[0] and "symbol_cache" not in pending, last
    if quiet:
        assert out == ""
    else:
        assert f"qor warmup: semantic_index building ({pending.split('=', 1)[1]})" in lines(out)
        assert "qor warmup: ready" not in out


def test_symbol_cache_is_ready_once_on_disk(tmp_path, env):
    root = tmp_path / "many"
    write_tree(root, {f"src/f{i}.c": f"int f{i}(int x) {{ return x + {i}; }}\n" for i in range(400)})
    rc, out, err = warmup("--root", root, "--only", "search", env={**env, "QOR_LOG": "info"})
    assert (rc, lines(out)[-1]) == (0, "qor warmup: ready"), err
    assert "persisted symbol cache: 400 files" in err, err
    assert list(Path(env["QOR_STORAGE_DIR"]).glob("symbols/*/symbols.bin"))


def test_force_lifts_the_file_count_caps(tmp_path, env):
    root = tmp_path / "big"
    write_tree(root, {f"d{i // 1000}/f{i}.c": "" for i in range(5001)}, git=False)
    warning = "project has >5000 source files"
    rc, out, err = warmup("--root", root, "--only", "search", env=env)
    assert rc == 0 and warning in err, err
    rc, out, err = warmup("--root", root, "--only", "search", "--force", env=env)
    assert rc == 0 and warning not in err, err


def test_failed_callgraph_build_is_not_ready(proj, env):
    blocked = Path(env["QOR_STORAGE_DIR"]) / "opencode" / "callgraph"
    blocked.parent.mkdir(parents=True)
    blocked.write_text("not a directory")
    rc, out, err = warmup("--root", proj, "--only", "callgraph", env=env)
    got = lines(out)
    failed = [l for l in got if l.startswith("qor warmup: callgraph_store failed (")]
    assert failed and "qor warmup: callgraph_store ready" not in got, out
    # A failed area settles: the other areas are not held back by it.
    assert (rc, got[-1]) == (0, "qor warmup: ready"), err
    assert store_files(env) == []


def test_worktree_builds_no_store(tmp_path, env):
    main = tmp_path / "main"
    main.mkdir()
    write_tree(main, FILES)
    git = ["git", "-C", str(main), "-c", "user.name=t", "-c", "user.email=t@t"]
    subprocess.run([*git, "add", "."], check=True)
    subprocess.run([*git, "commit", "-qm", "init"], check=True)
    wt = tmp_path / "wt"
    subprocess.run([*git, "worktree", "add", "-q", str(wt)], check=True)
    rc, out, err = warmup("--root", wt, "--only", "callgraph", env=env)
    assert rc == 0, err
    got = lines(out)
    assert got[-2:] == ["qor warmup: callgraph_store failed (a worktree reads the call-graph store built from its "
                        "main checkout; run qor warmup there first)", "qor warmup: ready"], out
    assert store_files(env) == []
    # Once the main checkout has built its store, the worktree reads it and builds nothing more.
    assert warmup("--root", main, "--only", "callgraph", env=env)[0] == 0
    built = store_files(env)
    assert len(built) == 1
    rc, out, err = warmup("--root", wt, "--only", "callgraph", env=env)
    assert (rc, lines(out)[-2:]) == (0, ["qor warmup: callgraph_store ready", "qor warmup: ready"]), err
    assert store_files(env) == built
