"""The semantic index end to end: the background build after configure with its stages, the cached
index on restart, waiting out an embedding backend that is down, the refresh worker fed by the file
watcher, the retry machinery, the readiness gate and the status block. The backend is a fake
OpenAI-compatible endpoint on 127.0.0.1 (fake_embedder.py), or the local backend with a generated
model."""

import json
import os
import re
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import write_tree

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
STAGE = re.compile(r"semantic index build stage: (.*) files=(\S+) done=(\S+) total=(\S+)$")


class Embedder:
    def __init__(self, tmp, port=0):
        self.control = tmp / f"control-{id(self)}.json"
        self.log = tmp / f"requests-{id(self)}.jsonl"
        self.set(mode="ok")
        # An embedder not started yet keeps its port bound (refusing connections), so no other server
        # of this run is given it meanwhile and a backend meant to be down stays down.
        self.hold = None
        if not port:
            self.hold = socket.socket()
            self.hold.bind(("127.0.0.1", 0))
            port = self.hold.getsockname()[1]
        self.port = port
        self.proc = None

    def release_port(self):
        if self.hold:
            self.hold.close()
            self.hold = None

    def start(self):
        self.release_port()
        self.proc = subprocess.Popen([sys.executable, str(HERE / "fake_embedder.py"), str(self.port), str(self.control),
                                      str(self.log)], stdout=subprocess.PIPE)
        assert int(self.proc.stdout.readline()) == self.port
        return self

    def set(self, **control):
        self.control.write_text(json.dumps(control))

    def requests(self):
        if not self.log.exists():
            return []
        return [json.loads(l) for l in self.log.read_text().splitlines()]

    def stop(self):
        self.release_port()
        if self.proc:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def embedders(tmp_path):
    made = []

    def make(port=0, start=True):
        e = Embedder(tmp_path, port)
        made.append(e)
        return e.start() if start else e

    yield make
    for e in made:
        e.stop()


@pytest.fixture
def env(tmp_path):
    (tmp_path / "home").mkdir(exist_ok=True)
    return {"HOME": str(tmp_path / "home"), "QOR_SEMANTIC_RETRY_BACKOFF_MS": "200",
            "QOR_LOG": "info,qor::semantic_index=debug", "ASAN_OPTIONS": "detect_leaks=0"}


def semantic_options(port, **extra):
    sem = {"backend": "openai_compatible", "model": "m", "base_url": f"http://127.0.0.1:{port}/v1", **extra}
    return {"semantic_search": True, "semantic": sem}


def configure(b, root, storage, **options):
    resp = b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(root),
                      "storage_dir": str(storage), **options}, timeout=60)
    assert resp["success"], resp
    return resp


def semantic_block(b):
    resp = b.request({"id": "s", "command": "status"}, timeout=30)
    return resp["semantic_index"]


def wait_block(b, pred, timeout=60):
    deadline = time.monotonic() + timeout
    block = None
    while time.monotonic() < deadline:
        block = semantic_block(b)
        if pred(block):
            return block
        time.sleep(0.1)
    raise AssertionError(f"semantic status never matched; last {block}\n{b.stderr_text()}")


def ready(b, timeout=60):
    return wait_block(b, lambda s: s["status"] == "ready" and s["refreshing_count"] == 0, timeout)


def start_ready(start_bridge, env, proj, storage, port, **sem):
    """A bridge configured on `proj` whose semantic index is ready; its entry count."""
    b = start_bridge(env=env)
    configure(b, proj, storage, **semantic_options(port, **sem))
    return b, ready(b)["entries"]


def stages(b):
    out = []
    for line in b.stderr_text().splitlines():
        m = STAGE.search(line)
        if m:
            out.append(tuple(None if v == "-" else (v if i == 0 else int(v)) for i, v in enumerate(m.groups())))
    return out


def py_files(n, funcs=1, prefix="m"):
    files = {}
    for i in range(n):
        body = "".join(f"def {prefix}{i}_f{j}(x):\n    return x + {j}\n\n" for j in range(funcs))
        files[f"pkg/{prefix}{i}.py"] = body
    return files


def embedded_texts(e):
    return [t for r in e.requests() if r["status"] == 200 for t in r["inputs"]
            if t != "semantic index fingerprint probe"]


@pytest.fixture
def proj(tmp_path):
    return tmp_path / "proj"


def test_fresh_build_then_restart_loads_the_current_cache(tmp_path, proj, env, start_bridge, embedders):
    e = embedders()
    write_tree(proj, py_files(3))
    storage = tmp_path / "store"
    b = start_bridge(env=env)
    configure(b, proj, storage, **semantic_options(e.port))
    block = ready(b)
    entries = block["entries"]
    assert entries > 0 and block["dimension"] == 8 and block["backend"] == "openai_compatible"
    got = stages(b)
    assert [s[0] for s in got] == ["initializing_embedding_model", "scanned_project_files", "extracting_symbols",
                                   "embedding_symbols", "embedding_symbols", "persisting_index"]
    assert got[1][1] == 3 and got[3][2:] == (0, entries) and got[4][2:] == (entries, entries)
    assert got[5][1:] == (3, entries, entries)
    b.kill()

    before = len(e.requests())
    b2 = start_bridge(env=env)
    configure(b2, proj, storage, **semantic_options(e.port))
    assert ready(b2)["entries"] == entries
    assert stages(b2) == [("initializing_embedding_model", None, None, None), ("refreshing_stale_files", None, None, None),
                          ("embedding_stale_symbols", None, 0, 0), ("loaded_cached_index", None, entries, entries)]
    b2.wait_for_stderr(f"semantic index: cached index is current ({entries} entries)")
    assert len(e.requests()) == before + 1  # the probe alone


@pytest.mark.parametrize("cached", [False, True])
def test_too_many_files(tmp_path, proj, env, start_bridge, embedders, cached):
    e = embedders()
    write_tree(proj, py_files(10))
    storage = tmp_path / "store"
    text = "too many files (>10) for semantic indexing (max 10)"
    if cached:
        b = start_bridge(env=env)
        configure(b, proj, storage, **semantic_options(e.port, max_files=10))
        ready(b)
        b.kill()
    (proj / "pkg" / "extra.py").write_text("def extra():\n    return 1\n")
    b = start_bridge(env=env)
    configure(b, proj, storage, **semantic_options(e.port, max_files=10))
    block = wait_block(b, lambda s: s["status"] == "failed")
    assert block["error"] == text and block["state"] == "failed"
    expected = [("initializing_embedding_model", None, None, None)]
    if not cached:
        expected.append(("scanned_project_files", 11, None, None))
    assert stages(b) == expected
    b.wait_for_stderr("skipping semantic index: more than 10 files exceeds limit of 10.")


def test_batches_and_progress(tmp_path, proj, env, start_bridge, embedders):
    e = embedders()
    # 26 files of 4 functions: a file summary and four symbol chunks each, 130 chunks.
    write_tree(proj, py_files(26, funcs=4))
    b = start_bridge(env=env)
    configure(b, proj, tmp_path / "store", **semantic_options(e.port, max_batch_size=64))
    block = ready(b)
    total = block["entries"]
    assert total == 130
    assert [s[2] for s in stages(b) if s[0] == "embedding_symbols"] == [0, 64, 128, 130]
    assert [len(r["inputs"]) for r in e.requests()] == [1, 64, 64, 2]
    b.wait_for_stderr("semantic embed: 130 chunks in 3 batches")


def test_project_without_chunks_is_ready_and_not_written(tmp_path, proj, env, start_bridge, embedders):
    e = embedders()
    write_tree(proj, {"README.txt": "nothing to embed\n"})
    storage = tmp_path / "store"
    b = start_bridge(env=env)
    configure(b, proj, storage, **semantic_options(e.port))
    block = ready(b)
    assert block["entries"] == 0 and block["dimension"] == 384 and block["status"] == "ready"
    assert stages(b)[-1] == ("persisting_index", 0, 0, 0)
    assert not list(storage.glob("semantic/*/semantic.bin"))


def test_refused_port_waits_then_builds_when_the_server_starts(tmp_path, proj, env, start_bridge, embedders):
    e = embedders(start=False)
    write_tree(proj, py_files(2))
    b = start_bridge(env=env)
    configure(b, proj, tmp_path / "store", **semantic_options(e.port))
    block = wait_block(b, lambda s: s.get("stage", "").startswith("waiting_for_embedding_backend: "))
    assert block["status"] == "loading" and "[transient]" not in block["stage"]
    assert block["files"] is None and block["entries_done"] is None
    b.wait_for_stderr("semantic index build: embedding backend unavailable (")
    assert "retrying in 0s" in b.stderr_text()
    e.start()
    assert ready(b)["entries"] > 0


def test_unauthorized_fails_at_once(tmp_path, proj, env, start_bridge, embedders):
    e = embedders()
    e.set(mode="status", status=401)
    write_tree(proj, py_files(2))
    b = start_bridge(env=env)
    configure(b, proj, tmp_path / "store", **semantic_options(e.port))
    block = wait_block(b, lambda s: s["status"] == "failed")
    assert "401" in block["error"]
    time.sleep(0.5)
    assert len(e.requests()) == 1
    assert "waiting_for_embedding_backend" not in b.stderr_text()
    b.wait_for_stderr("failed to build semantic index: ")


def test_status_before_and_without_semantic_search(tmp_path, proj, env, start_bridge):
    write_tree(proj, py_files(1))
    b = start_bridge(env=env)
    assert semantic_block(b) == {"backend": "fastembed", "model": "all-MiniLM-L6-v2", "refreshing_count": 0,
                                 "state": "disabled", "status": "disabled"}
    configure(b, proj, tmp_path / "store")
    assert semantic_block(b)["status"] == "disabled"


def test_retry_does_not_resend_known_vectors(tmp_path, proj, env, start_bridge, embedders):
    e = embedders()
    write_tree(proj, py_files(6, funcs=3))
    # The probe and two batches pass, then the endpoint is overloaded.
    e.set(fail_after=3, status=503)
    b = start_bridge(env=env)
    configure(b, proj, tmp_path / "store", **semantic_options(e.port, max_batch_size=5))
    wait_block(b, lambda s: s.get("stage", "").startswith("waiting_for_embedding_backend: "))
    e.set(mode="ok")
    block = ready(b)
    texts = embedded_texts(e)
    assert len(texts) == len(set(texts)) == block["entries"] == 24


def test_new_configure_ends_a_build_waiting_for_its_backend(tmp_path, proj, env, start_bridge, embedders):
    down = embedders(start=False)
    up = embedders()
    write_tree(proj, py_files(2))
    b = start_bridge(env=env)
    configure(b, proj, tmp_path / "store", **semantic_options(down.port))
    wait_block(b, lambda s: s.get("stage", "").startswith("waiting_for_embedding_backend: "))
    configure(b, proj, tmp_path / "store", **semantic_options(up.port))
    b.wait_for_stderr("configure called while semantic index build is still in progress; previous build will continue "
                      "detached")
    ready(b)
    b.wait_for_stderr("semantic index build abandoned", timeout=30)
    down.start()
    time.sleep(1.5)
    assert down.requests() == []


def test_readiness_gate_times_out_with_the_stage(tmp_path, proj, env, start_bridge, embedders):
    e = embedders(start=False)
    write_tree(proj, py_files(1))
    b = start_bridge(env={**env, "QOR_WAIT_FOR_SEMANTIC_READY": "", "QOR_WAIT_FOR_SEMANTIC_READY_MS": "+300"})
    configure(b, proj, tmp_path / "store", **semantic_options(e.port))
    resp = b.request({"id": "q", "command": "semantic_search", "query": "add numbers"}, timeout=30)
    assert resp["success"] is False and resp["code"] == "semantic_index_timeout", resp
    assert re.fullmatch(r"semantic index did not become ready before semantic_search within 300ms \(stage: "
                        r"(initial|initializing_embedding_model|waiting_for_embedding_backend: .+)\)", resp["message"])


def test_watcher_burst_is_one_batch_and_saves_during_build_are_replayed(tmp_path, proj, env, start_bridge, embedders):
    e = embedders()
    write_tree(proj, py_files(3))
    b, entries = start_ready(start_bridge, env, proj, tmp_path / "store", e.port, max_batch_size=200)
    before = len(e.requests())
    for i in range(5):
        (proj / "pkg" / f"new{i}.py").write_text(f"def burst_{i}():\n    return {i}\n")
    b.wait_for_stderr("semantic refresh: 0 changed, 5 new, 0 deleted, 5 total processed", timeout=30)
    block = ready(b)
    assert block["entries"] == entries + 10
    batches = e.requests()[before:]
    assert len(batches) == 1 and len(batches[0]["inputs"]) == 10


def test_ignore_file_edit_refreshes_the_corpus(tmp_path, proj, env, start_bridge, embedders):
    e = embedders()
    write_tree(proj, py_files(3))
    b, entries = start_ready(start_bridge, env, proj, tmp_path / "store", e.port)
    (proj / ".qorignore").write_text("pkg/m0.py\n")
    b.wait_for_stderr("semantic corpus refresh completed: 0 changed, 0 new, 1 deleted, 3 total processed", timeout=30)
    assert ready(b)["entries"] == entries - 2


def test_transient_refresh_failures_suspend_and_the_probe_resumes(tmp_path, proj, env, start_bridge, embedders):
    e = embedders()
    write_tree(proj, py_files(2))
    b, entries = start_ready(start_bridge, env, proj, tmp_path / "store", e.port)
    e.set(mode="status", status=503)
    (proj / "pkg" / "m0.py").write_text("def changed():\n    return 2\n")
    b.wait_for_stderr("semantic refresh hit a transient backend error (", timeout=30)
    b.wait_for_stderr("embedding backend appears down; suspending active retries, will resume on next change or "
                      "successful probe", timeout=60)
    refreshing = semantic_block(b)
    assert refreshing["status"] == "ready" and refreshing["refreshing_count"] == 1
    e.set(mode="ok")
    b.wait_for_stderr("embedding backend recovered; resuming normal refresh retries", timeout=60)
    assert ready(b)["entries"] == entries
    assert b.stderr_text().count("embedding backend appears down") == 1


def test_files_saved_during_the_build_are_replayed(tmp_path, proj, env, start_bridge, embedders):
    e = embedders(start=False)
    write_tree(proj, py_files(2))
    b = start_bridge(env=env)
    configure(b, proj, tmp_path / "store", **semantic_options(e.port))
    wait_block(b, lambda s: s.get("stage", "").startswith("waiting_for_embedding_backend: "))
    (proj / "pkg" / "m1.py").write_text("def saved_while_building():\n    return 3\n")
    time.sleep(0.6)  # the watcher's event reaches a tick while the build still runs
    e.start()
    # The build itself may already read the new text; the replay then re-reads the file and reuses
    # its vectors, which the worker reports as one changed file.
    b.wait_for_stderr("semantic refresh: 1 changed, 0 new, 0 deleted, 1 total processed", timeout=60)
    ready(b)
    assert any("saved_while_building" in t for t in embedded_texts(e))


def test_two_bridges_share_one_cache(tmp_path, proj, env, start_bridge, embedders):
    e = embedders()
    write_tree(proj, py_files(3))
    storage = tmp_path / "store"
    b1 = start_bridge(env=env)
    b2 = start_bridge(env=env)
    configure(b1, proj, storage, **semantic_options(e.port))
    configure(b2, proj, storage, **semantic_options(e.port))
    n1, n2 = ready(b1)["entries"], ready(b2)["entries"]
    assert n1 == n2
    logs = b1.stderr_text() + b2.stderr_text()
    assert logs.count("built semantic index: 3 files") == 1, logs
    assert "semantic index: cached index is current" in logs


ORT = REPO / "deps/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1"


@pytest.mark.skipif(not ORT.exists(), reason="the ONNX Runtime library is installed by scripts/bootstrap")
def test_local_backend_with_a_generated_model(tmp_path, proj, env, start_bridge):
    cache = tmp_path / "models"
    snap = cache / "models--Qdrant--all-MiniLM-L6-v2-onnx" / "snapshots" / "0123abcd"
    snap.mkdir(parents=True)
    subprocess.run(["/usr/bin/python3", str(REPO / "tests/unit/local_embed/make_model.py"), "table",
                    str(snap / "model.onnx")], check=True)
    (snap / "tokenizer.json").write_bytes((REPO / "tests/fixtures/local_embed/tokenizer_plain.json").read_bytes())
    write_tree(proj, py_files(2))
    b = start_bridge(env={**env, "FASTEMBED_CACHE_DIR": str(cache), "ORT_DYLIB_PATH": str(ORT)})
    configure(b, proj, tmp_path / "store", semantic_search=True)
    block = ready(b)
    assert block["backend"] == "fastembed" and block["dimension"] == 8 and block["entries"] > 0
