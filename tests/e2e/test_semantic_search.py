"""semantic_search end to end while the semantic index is disabled: the regex and literal roads
through the grep engine, the refusals, quotes and limits, the notices, and the literal scan of the
project's files that stands in for semantic results."""

import os
import time

import numpy as np
import pytest

from conftest import write_tree

DEGRADED = "Lexical search ran in degraded full-file-scan mode."
LEXICAL_ONLY = "Semantic search unavailable; returning lexical-only fallback results."
NOT_ENABLED = "Semantic search is not enabled."


def req(b, **params):
    resp = b.request({"id": "r", "command": "semantic_search", **params}, timeout=60)
    return {k: v for k, v in resp.items() if k != "id"}


def configure(b, root, **options):
    resp = b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(root), **options},
                     timeout=60)
    assert resp["success"], resp


@pytest.fixture
def bridge(tmp_path, start_bridge):
    (tmp_path / "home").mkdir()
    return start_bridge(env={"HOME": str(tmp_path / "home"), "QOR_CACHE_DIR": str(tmp_path / "cache"),
                             "QOR_TEST_DISABLE_FILE_WATCHER": "1"})


@pytest.fixture
def project(tmp_path, bridge):
    root = write_tree(tmp_path / "proj", {
        "a.txt": "alpha needle one\nno\nneedle needle twice\n",
        "src/b.rs": "fn needle() {}\n",
        "c.txt": "x ne+dle y\n'needle\" here\n",
    }).resolve()
    for name, when in [("a.txt", 3000), ("src/b.rs", 2000), ("c.txt", 1000)]:
        os.utime(root / name, (when, when))
    configure(bridge, root)
    return bridge, root


def line(root, rel, n, col, line_text, match, source):
    return {"column": col, "file": str(root / rel), "kind": "GrepLine", "line": n, "line_text": line_text,
            "match_text": match, "source": source}


def lexical_body(query, kind, source, results, text, more=False, warnings=(DEGRADED,)):
    body = {"success": True, "complete": True, "engine_capped": False, "fully_degraded": True,
            "interpreted_as": source, "more_available": more, "query": query, "query_kind": kind,
            "result_count": len(results), "results": results, "semantic_status": "disabled", "status": "ready",
            "text": text + f"\n[interpreted_as: {source}]"}
    if warnings:
        body["warnings"] = list(warnings)
    return body


def test_regex_and_literal_hints_answer_exactly(project):
    b, root = project
    assert req(b, query="ne+dle", hint="regex") == lexical_body(
        "ne+dle", "Regex", "regex",
        [line(root, "a.txt", 1, 7, "alpha needle one", "needle", "regex"),
         line(root, "a.txt", 3, 1, "needle needle twice", "needle", "regex"),
         line(root, "src/b.rs", 1, 4, "fn needle() {}", "needle", "regex"),
         line(root, "c.txt", 2, 2, "'needle\" here", "needle", "regex")],
        "Found 4 match across 3 file [index: fallback]\n\na.txt\n1: alpha needle one\n3: needle needle twice"
        "\n\nsrc/b.rs\n1: fn needle() {}\n\nc.txt\n2: 'needle\" here")
    # The same text under the literal hint looks for itself; "source" stays "literal" although the
    # query looks like a regex.
    assert req(b, query="ne+dle", hint="literal") == lexical_body(
        "ne+dle", "Regex", "literal", [line(root, "c.txt", 1, 3, "x ne+dle y", "ne+dle", "literal")],
        "Found 1 match across 1 file [index: fallback]\n\nc.txt\n1: x ne+dle y")


@pytest.mark.parametrize("hint", ["regex", "auto", None])
def test_lookbehind_is_refused_by_name(project, hint):
    b, _ = project
    params = {"query": "(?<=x)needle"}
    if hint:
        params["hint"] = hint
    assert req(b, **params) == {
        "success": False, "code": "unsupported_pattern", "feature": "lookaround", "pattern": "(?<=x)needle",
        "message": "Pattern uses regex syntax not supported by QOR's engine: lookaround. Use hint:'literal' or "
                   "rewrite without lookaround."}


def test_lookbehind_under_literal_hint_searches_the_text(project):
    b, _ = project
    r = req(b, query="(?<=x)needle", hint="literal")
    assert (r["success"], r["result_count"], r["interpreted_as"]) == (True, 0, "literal")


def test_pattern_that_does_not_compile(project):
    b, _ = project
    r = req(b, query="needle(", hint="regex")
    # The message is the grep engine's own; only its start is pinned here.
    assert r.pop("message").startswith("invalid regex: missing ): ")
    assert r == {"success": False, "code": "invalid_pattern", "pattern": "needle("}


@pytest.mark.parametrize("query,searched,first", [
    ('"needle needle"', "needle needle", (3, 1, "needle needle twice")),  # outer quotes removed
    (" needle", " needle", (1, 6, "alpha needle one")),  # a leading space is kept and searched
    ("'needle\"", "'needle\"", None),  # unlike outer characters stay
])
def test_quotes_and_surrounding_space(project, query, searched, first):
    b, root = project
    r = req(b, query=query, hint="literal")
    assert r["success"], r
    assert r["query"] == searched
    if first:
        assert (r["results"][0]["line"], r["results"][0]["column"], r["results"][0]["line_text"]) == first
    else:
        assert [(x["file"], x["match_text"]) for x in r["results"]] == [(str(root / "c.txt"), "'needle\"")]


@pytest.mark.parametrize("query", ['""', "   ", "''"])
def test_empty_query_is_refused(project, query):
    b, _ = project
    assert req(b, query=query) == {"success": False, "code": "invalid_request", "message": "query must be non-empty"}


@pytest.mark.parametrize("params,message", [
    ({"query": "x", "hint": "fuzzy"},
     "unknown variant `fuzzy`, expected one of `regex`, `literal`, `semantic`, `auto`"),
    ({"query": "x", "top_k": 1, "topK": 2}, "duplicate field `top_k`"),
    ({"hint": "regex"}, "missing field `query`"),
    ({"query": 5}, "invalid type: integer `5`, expected a string"),
    ({"query": "x", "top_k": -1}, "invalid value: integer `-1`, expected u64"),
])
def test_unreadable_parameters(project, params, message):
    b, _ = project
    assert req(b, **params) == {"success": False, "code": "invalid_request",
                                "message": f"semantic_search: invalid params: {message}"}


def test_top_k_bounds(tmp_path, bridge):
    root = write_tree(tmp_path / "many", {"m.txt": "needle\n" * 150}).resolve()
    configure(bridge, root)
    cases = [({"top_k": 0, "hint": "literal"}, 1), ({"topK": 500, "hint": "literal"}, 100),
             ({"top_k": None, "hint": "literal"}, 10), ({"topK": 7, "hint": None}, 7)]
    for extra, count in cases:
        r = req(bridge, query="needle", **extra)
        assert r["success"], r
        assert (r["result_count"], r["more_available"]) == (count, True), extra


def test_degraded_notice_names_the_reasons(tmp_path, bridge):
    home = tmp_path / "home"
    (home / "notes.txt").write_text("needle in the home\n")
    # A home root runs degraded; asking for the trigram index there adds the second reason.
    configure(bridge, home.resolve(), search_index=True)
    r = req(bridge, query="needle", hint="literal")
    assert r["success"], r
    assert r["warnings"] == [
        DEGRADED + " Reasons: Project root is set to your home directory; large file-system indexes are disabled "
        "to avoid scanning the whole home tree.; Project source-file count exceeds search_index threshold (20000 "
        "files); trigram index disabled. Narrow project_root or open a smaller subdirectory."]


def test_semantic_hint_while_disabled(project):
    b, _ = project
    assert req(b, query="where is the needle", hint="semantic") == {
        "success": False, "code": "semantic_unavailable", "message": NOT_ENABLED}


def scan_body(query, kind, results, grep_text, more=False, capped=False, notices=()):
    n = len(results)
    text = (f"{NOT_ENABLED}\n{LEXICAL_ONLY}\n\n{grep_text}\n\nFound {n} lexical fallback result(s). "
            "[semantic: unavailable]") if n else (
        f"{NOT_ENABLED}\nSemantic search unavailable; lexical-only fallback returned 0 result(s). "
        "[semantic: unavailable]")
    return {"success": True, "complete": False, "engine_capped": capped, "fully_degraded": True,
            "interpreted_as": "literal", "lexical_only_fallback": True, "more_available": more, "query": query,
            "query_kind": kind, "result_count": n, "results": results, "semantic_status": "disabled",
            "semantic_unavailable": True, "status": "ready", "text": text,
            "warnings": [*notices, DEGRADED, LEXICAL_ONLY]}


def test_full_file_scan_counts_one_beyond_top_k(tmp_path, bridge):
    phrase = "open the door"
    root = write_tree(tmp_path / "scan", {
        "a.txt": f"{phrase}, {phrase}\nnothing\n{phrase}\n",  # two on one line: one result
        "b.txt": f"{phrase}\n{phrase}\n",
        "c.txt": f"{phrase}\n",  # never read: the scan ends in b.txt
    }).resolve()
    for name, when in [("a.txt", 1000), ("b.txt", 2000), ("c.txt", 3000)]:
        os.utime(root / name, (when, when))
    configure(bridge, root)
    hits = [line(root, "b.txt", 1, 1, phrase, phrase, "literal"),
            line(root, "a.txt", 1, 1, f"{phrase}, {phrase}", phrase, "literal"),
            line(root, "a.txt", 3, 1, phrase, phrase, "literal")]
    # top_k 3: a.txt gives two lines, b.txt one more and the counted fourth, which ends the scan.
    assert req(bridge, query=phrase, top_k=3) == scan_body(
        phrase, "NaturalLanguage", hits,
        f"Found 4 match across 2 file [index: fallback]\n\nb.txt\n1: {phrase}\n\na.txt\n1: {phrase}, {phrase}"
        f"\n3: {phrase}", more=True, capped=True)
    # Exactly top_k matching lines: all returned, neither flag set.
    r = req(bridge, query=phrase, top_k=5)
    assert (r["result_count"], r["more_available"], r["engine_capped"]) == (5, False, False)


def test_full_file_scan_reads_at_most_5000_files(tmp_path, bridge):
    root = tmp_path / "wide"
    root.mkdir()
    for i in range(5001):
        (root / f"f{i:04}.txt").write_text("plain\n")
    (root / "f0000.txt").write_text("the lost key\n")
    (root / "f5000.txt").write_text("the lost key\n")  # the 5001st file: never read
    configure(bridge, root.resolve())
    r = req(bridge, query="the lost key")
    assert (r["result_count"], r["engine_capped"], r["more_available"]) == (1, True, False), r
    assert r["results"][0]["file"] == str(root.resolve() / "f0000.txt")


def test_identifier_without_trigram_index_scans_files(project):
    b, root = project
    r = req(b, query="needle")
    assert r == scan_body(
        "needle", "Identifier",
        [line(root, "a.txt", 1, 7, "alpha needle one", "needle", "literal"),
         line(root, "a.txt", 3, 1, "needle needle twice", "needle", "literal"),
         line(root, "src/b.rs", 1, 4, "fn needle() {}", "needle", "literal"),
         line(root, "c.txt", 2, 2, "'needle\" here", "needle", "literal")],
        "Found 4 match across 3 file [index: fallback]\n\na.txt\n1: alpha needle one\n3: needle needle twice"
        "\n\nsrc/b.rs\n1: fn needle() {}\n\nc.txt\n2: 'needle\" here",
        notices=["Lexical trigram index is unavailable; using semantic search only."])


def test_short_exact_tokens_use_the_literal_road(project):
    b, _ = project
    r = req(b, query="no")
    assert (r["interpreted_as"], r["complete"], r["warnings"][0]) == (
        "literal", True,
        "Auto mode is using literal full-file scan for all-short exact tokens because the trigram index cannot "
        "rank tokens shorter than 3 chars.")


def test_regex_hint_for_prose_says_so(project):
    b, _ = project
    r = req(b, query="alpha needle one", hint="regex")
    assert (r["interpreted_as"], r["result_count"]) == ("regex", 1)
    assert r["warnings"] == [
        "hint:'regex' was provided for a natural-language-looking query; interpreting it as regex.", DEGRADED]


def wait_for_trigram_index(b):
    deadline = time.monotonic() + 60
    while b.request({"id": "s", "command": "status"}, timeout=60)["search_index"]["status"] != "ready":
        assert time.monotonic() < deadline, "the trigram index never became ready"
        time.sleep(0.1)


def trigrams(text):
    """The distinct trigrams the index records for a text: ASCII letters folded, bytes as they are."""
    data = text.encode()
    folded = bytes(c | 0x20 if 65 <= c <= 90 else c for c in data)
    return {folded[i:i + 3] for i in range(len(folded) - 2)}


def lexical_score(hits, content):
    """hits / (1 + ln(distinct trigrams of the file)), in single precision."""
    return float(np.float32(hits) / (np.float32(1) + np.log(np.float32(len(trigrams(content))))))


@pytest.fixture
def indexed(tmp_path, bridge):
    files = {"a.txt": "alpha needle one\n", "b.txt": "a needle and a needle and more words here\n",
             "c.txt": "nothing to see\n"}
    root = write_tree(tmp_path / "indexed", files).resolve()
    configure(bridge, root, search_index=True)
    wait_for_trigram_index(bridge)
    return bridge, root, files


def lexical_object(root, rel, lexical, score):
    return {"end_line": None, "file": str(root / rel), "hybrid_boosted": False, "kind": "file_summary",
            "lexical_score": pytest.approx(lexical, rel=1e-6), "location": "[lexical match]", "name": "",
            "score": pytest.approx(score, rel=1e-6), "semantic_score": None,
            "snippet": "[lexical match — use qor_zoom or read for context]", "source": "lexical", "start_line": None}


def test_hybrid_query_without_semantic_index_answers_from_trigram_hits(indexed):
    b, root, files = indexed
    a, bb = lexical_score(4, files["a.txt"]), lexical_score(4, files["b.txt"])
    assert a > bb
    listing = "a.txt [lexical match]\n\nb.txt [lexical match]"
    assert req(b, query="needle") == {
        "success": True, "complete": False, "engine_capped": False, "fully_degraded": False,
        "interpreted_as": "lexical", "lexical_only_fallback": True, "more_available": False, "query": "needle",
        "query_kind": "Identifier", "result_count": 2,
        # An identifier's lexical-only score is its lexical score × 0.8, at most 0.25.
        "results": [lexical_object(root, "a.txt", a, min(a * 0.8, 0.25)),
                    lexical_object(root, "b.txt", bb, min(bb * 0.8, 0.25))],
        "semantic_status": "disabled", "semantic_unavailable": True, "status": "ready",
        "text": f"{NOT_ENABLED}\n{LEXICAL_ONLY}\n\n{listing}\n\nFound 2 lexical fallback result(s). "
                "[semantic: unavailable]",
        "warnings": [LEXICAL_ONLY]}
    # top_k below the evidence's file count: more available. Prose weighs lexical hits 0.
    r = req(b, query="find needle", top_k=1)
    assert (r["interpreted_as"], r["result_count"], r["more_available"], r["results"][0]["score"]) == (
        "lexical", 1, True, 0)
    # Terms no file holds: the fallback's own zero-result text.
    r = req(b, query="zzzqqq")
    assert (r["result_count"], r["text"]) == (
        0, f"{NOT_ENABLED}\nSemantic search unavailable; lexical-only fallback returned 0 result(s). "
           "[semantic: unavailable]")
    # Three words of prose stay semantic, and so get the file scan.
    r = req(b, query="alpha needle one")
    assert (r["interpreted_as"], r["fully_degraded"], r["result_count"]) == ("literal", True, 1)


def test_semantic_hint_gathers_no_evidence(indexed):
    b, _, _ = indexed
    assert req(b, query="needle", hint="semantic") == {
        "success": False, "code": "semantic_unavailable", "message": NOT_ENABLED}
