"""semantic_search over a live semantic index built through a fake OpenAI-compatible endpoint whose
vectors are a hashed bag of words (fake_embeddings.py), so that every score can be recomputed here
with numpy: the semantic and hybrid answers, previews and closing lines, the building answer, the
refreshing notice and a dimension mismatch after the endpoint's model changed."""
import socket
import time

import numpy as np
import pytest

from conftest import write_tree
from fake_embeddings import FakeEmbeddings, bag_of_words, cosine


FILES = {
    "config.py": "def parse_config(path):\n    \"\"\"Parse the config file at path.\"\"\"\n"
                 + "".join(f"    line_{i} = {i}\n" for i in range(30)) + "    return path\n",
    "net.py": "def open_socket(host, port):\n    \"\"\"Open a network socket.\"\"\"\n    return (host, port)\n",
    "math_util.py": "def add_numbers(a, b):\n    return a + b\n",
}


def req(b, **params):
    resp = b.request({"id": "r", "command": "semantic_search", **params}, timeout=120)
    return {k: v for k, v in resp.items() if k != "id"}


@pytest.fixture
def endpoint():
    server = FakeEmbeddings(dimension=32)
    yield server
    server.close()


@pytest.fixture
def live(tmp_path, start_bridge, endpoint):
    (tmp_path / "home").mkdir()
    root = write_tree(tmp_path / "proj", FILES).resolve()
    b = start_bridge(env={"HOME": str(tmp_path / "home"), "QOR_CACHE_DIR": str(tmp_path / "cache"),
                          "QOR_STORAGE_DIR": str(tmp_path / "store"), "QOR_WAIT_FOR_SEMANTIC_READY": "1", "QOR_WAIT_FOR_SEMANTIC_READY_MS": "60000"})
    resp = b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(root),
                      "semantic_search": True, "search_index": True,
                      "semantic": {"backend": "openai_compatible", "base_url": endpoint.base_url, "model": "bow"}},
                     timeout=60)
    assert resp["success"], resp
    return b, root


def possible_scores(endpoint, query):
    """Every score a chunk can have: its cosine with the query, boosted or not."""
    q = bag_of_words(query, 32)
    out = set()
    for text in endpoint.texts:
        if text == query:
            continue
        s = cosine(q, bag_of_words(text, 32))
        out.update({float(s), float(np.float32(s * np.float32(1.1)))})
    return out


def test_semantic_answer_scores_and_text(live, endpoint):
    b, root = live
    r = req(b, query="parse the config file", hint="semantic", top_k=2)
    assert (r["success"], r["status"], r["complete"], r["interpreted_as"]) == (True, "ready", True, "semantic")
    # The file's summary (path, docstring) shares more words with the query than the function.
    assert [(x["name"], x["kind"]) for x in r["results"]] == [("config", "file_summary"), ("parse_config", "function")]
    scores = [x["semantic_score"] for x in r["results"]]
    assert scores == sorted(scores, reverse=True)
    assert set(scores) <= possible_scores(endpoint, "parse the config file")
    function = r["results"][1]
    # Position 2 shows 5 of the function's lines and counts the rest.
    assert function["snippet"].splitlines()[0] == "def parse_config(path):"
    assert function["snippet"].endswith(f"+{(function['end_line'] - function['start_line'] + 1) - 5} more lines")
    assert r["text"].startswith("config.py\n  config [file summary]\n  parse_config [function] lines 1-")
    assert "\n\nFound 2 result(s). More results available; raise topK to see more." in r["text"]
    assert r["more_available"] is True


def test_query_vector_is_cached(live, endpoint):
    b, _ = live
    req(b, query="open a network socket", hint="semantic")
    asked = len(endpoint.texts)
    req(b, query="open a network socket", hint="semantic")
    assert len(endpoint.texts) == asked


def test_hybrid_answer_boosts_files_with_lexical_evidence(live):
    b, _ = live
    # The lexical evidence comes from the trigram index, which builds beside the semantic one.
    deadline = time.monotonic() + 60
    while b.request({"id": "s", "command": "status"}, timeout=30)["search_index"]["status"] != "ready":
        assert time.monotonic() < deadline, "the trigram index never became ready"
        time.sleep(0.05)
    r = req(b, query="parse_config")
    assert (r["interpreted_as"], r["status"], r["complete"]) == ("hybrid", "ready", True)
    top = r["results"][0]
    assert (top["name"], top["hybrid_boosted"]) == ("parse_config", True)
    assert top["score"] == pytest.approx(float(np.float32(np.float32(top["semantic_score"]) * np.float32(1.1))))


def test_dimension_mismatch_after_the_model_changed(live, endpoint):
    b, _ = live
    assert req(b, query="add numbers", hint="semantic")["success"]
    endpoint.set_dimension(48)
    message = ("semantic embedding dimension mismatch: query backend returned 48, index expects 32. Rebuild the "
               "semantic index for the active backend/model.")
    assert req(b, query="something new", hint="semantic") == {
        "success": False, "code": "semantic_search_failed", "message": f"semantic_search: {message}"}
    # Prose under the auto hint falls back to the file scan with the same text.
    r = req(b, query="open the socket now")
    assert (r["fully_degraded"], r["interpreted_as"]) == (True, "literal")
    assert r["text"].startswith(f"Semantic search unavailable: {message}\n")


def test_building_answer_uses_trigram_hits(tmp_path, start_bridge):
    # An endpoint that never answers keeps the build waiting.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    (tmp_path / "home").mkdir()
    root = write_tree(tmp_path / "proj", FILES).resolve()
    b = start_bridge(env={"HOME": str(tmp_path / "home"), "QOR_CACHE_DIR": str(tmp_path / "cache"),
                          "QOR_STORAGE_DIR": str(tmp_path / "store"), "QOR_TEST_DISABLE_FILE_WATCHER": "1"})
    assert b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(root),
                      "semantic_search": True, "search_index": True,
                      "semantic": {"backend": "openai_compatible", "timeout_ms": 100000,
                                   "base_url": f"http://127.0.0.1:{listener.getsockname()[1]}", "model": "m"}},
                     timeout=60)["success"]
    deadline = time.monotonic() + 60
    while True:
        r = req(b, query="parse_config")
        if r.get("status") == "building" and r["result_count"]:
            break
        assert time.monotonic() < deadline, r
        time.sleep(0.2)
    assert (r["interpreted_as"], r["semantic_rebuilding"], r["lexical_only_fallback"]) == ("lexical", True, True)
    assert {"stage", "files", "entries_done", "entries_total", "note"} <= r.keys()
    assert r["results"][0]["file"] == str(root / "config.py")
    assert r["text"].endswith("Found 1 lexical fallback result(s). [semantic: rebuilding]")
    listener.close()


def test_refreshing_notice(live, endpoint):
    b, root = live
    # The edit must come after the first build, which would otherwise read it and leave nothing to
    # refresh; the first answer waits for that build.
    assert req(b, query="open a network socket", hint="semantic")["status"] == "ready"
    # The refresh's embeddings wait until the notice is seen: on a busy machine the refresh could
    # otherwise start and finish between two requests.
    endpoint.hold("close_socket")
    try:
        (root / "net.py").write_text(FILES["net.py"] + "\ndef close_socket(s):\n    return None\n")
        deadline = time.monotonic() + 30
        while True:
            r = req(b, query="open a network socket", hint="semantic")
            if any("file(s) refreshing" in w for w in r.get("warnings", [])):
                break
            assert time.monotonic() < deadline, r
    finally:
        endpoint.release()
    assert r["warnings"] == ["1 file(s) refreshing; results for those files may be temporarily missing"]
    assert r["status"] == "ready"
