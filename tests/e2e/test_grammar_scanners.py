"""outline over files whose grammar scanners used to corrupt memory: Perl heredocs, YAML and
Markdown nested past the scanners' serialisation limit, Swift "!" operators. Under the sanitizer
build any stray read or write ends the bridge; one bridge outlines them all, answers a ping after
each, and exits cleanly (no leak either) when its input closes."""

import pytest

from conftest import Bridge

DEEP = 300


def staircase(levels, indent, opener, tail=""):
    return "".join(indent * i + opener + tail + "\n" for i in range(levels))


CASES = [
    # (file name, text, a name the outline keeps, or None where the parse cannot hold)
    ("heredocs.pl", "print <<EOF;\nhello\nEOF\n" + "print <<A . <<B;\na\nA\nb\nB\n" * 5 + "sub after { }\n",
     "after"),
    ("mappings.yaml", "top:\n" + staircase(DEEP, "  ", "  k", ":") + "after: 2\n", None),
    ("sequences.yaml", "top:\n  " + "- " * DEEP + "x\nafter: 2\n", None),
    ("quotes.md", "# Before\n\n" + "> " * DEEP + "deep\n\n# After\n", None),
    ("lists.md", "# Before\n\n" + staircase(DEEP, "  ", "- ", "item") + "\n# After\n", None),
    ("bang.swift", "let a = try! load()\nlet b = !ok\nfunc after() {}\n", "after"),
]


@pytest.fixture(scope="module")
def bridge(tmp_path_factory):
    home = tmp_path_factory.mktemp("scanners")
    br = Bridge(env={"HOME": str(home / "home"), "QOR_CACHE_DIR": str(home / "cache")})
    yield br
    br.kill()


@pytest.mark.parametrize("name,text,survivor", CASES, ids=[c[0] for c in CASES])
def test_outline_survives_hostile_scanner_input(bridge, tmp_path, name, text, survivor):
    path = tmp_path / name
    path.write_text(text)
    resp = bridge.request({"id": "o", "command": "outline", "file": str(path)}, timeout=60)
    assert resp["success"] is True, resp
    if survivor:
        assert survivor in resp["text"], resp["text"]
    assert bridge.request({"id": "p", "command": "ping"}) == {"id": "p", "success": True, "command": "pong"}


def test_bridge_exits_cleanly_after_hostile_outlines(bridge):
    bridge.close_stdin()
    assert bridge.wait() == 0, bridge.stderr_text()
