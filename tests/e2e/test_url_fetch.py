"""URL fetch through zoom and outline against a local HTTP server: the private-address guard,
redirects, content types, size limits, status codes and the URL cache."""

import http.server
import json
import os
import threading
import time

import pytest

from conftest import Bridge

MD = b"# Title\n\nintro\n\n## Usage\n\nrun it\n"
MAX = 10_485_760


class Handler(http.server.BaseHTTPRequestHandler):
    hits = {}

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", ctype=None, headers=()):
        self.send_response(status)
        if ctype is not None:
            self.send_header("Content-Type", ctype)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        Handler.hits[path] = Handler.hits.get(path, 0) + 1
        if path == "/doc.md":
            self.send(200, MD, "text/markdown; charset=utf-8")
        elif path == "/page":
            self.send(200, b"<html><body><h2>Install</h2><p>x</p></body></html>", "TEXT/HTML; charset=UTF-8")
        elif path == "/plain":
            self.send(200, b"# Plain\n", "text/plain")
        elif path == "/none":
            self.send(200, b"# None\n")
        elif path == "/problem":
            self.send(200, b'{"title": 1}', "application/problem+json")
        elif path == "/png":
            self.send(200, b"\x89PNG", "image/png")
        elif path.startswith("/hop/"):
            n = int(path.rsplit("/", 1)[1])
            if n == 0:
                self.send(200, MD, "text/markdown")
            else:
                self.send(302, headers=[("Location", f"/hop/{n - 1}")])
        elif path == "/to-ftp":
            self.send(301, headers=[("Location", "ftp://example.com/x")])
        elif path == "/304":
            self.send(304)
        elif path == "/500":
            self.send(500, b"boom", "text/plain")
        elif path == "/exact":
            self.send(200, b"a" * MAX, "text/plain")
        elif path == "/declared-over":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(MAX + 1))
            self.end_headers()
            self.wfile.write(b"a" * 1024)
        elif path == "/streamed-over":
            # No declared length: the body ends when the connection closes.
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"a" * 65536
            try:
                for _ in range(MAX // 65536 + 2):
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True
        else:
            self.send(404, b"", "text/plain")


@pytest.fixture(scope="module")
def server():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    yield f"http://127.0.0.1:{srv.server_address[1]}"
    srv.shutdown()


def no_proxy_env(tmp_path):
    env = {"HOME": str(tmp_path / "home"), "QOR_CACHE_DIR": str(tmp_path / "cache"), "NO_PROXY": "*", "no_proxy": "*"}
    for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
        env[k] = ""
    return env


@pytest.fixture
def store(tmp_path):
    return tmp_path / "store"


def bridge(tmp_path, store, allow_private):
    b = Bridge(env=no_proxy_env(tmp_path))
    project = tmp_path / "proj"
    project.mkdir(exist_ok=True)
    resp = b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(project),
                      "storage_dir": str(store), "url_fetch_allow_private": allow_private})
    assert resp["success"], resp
    return b


@pytest.fixture
def open_b(tmp_path, store):
    b = bridge(tmp_path, store, True)
    yield b
    b.kill()


@pytest.fixture
def guarded_b(tmp_path, store):
    b = bridge(tmp_path, store, False)
    yield b
    b.kill()


def zoom(b, url, **params):
    resp = b.request({"id": "z", "command": "zoom", "file": url, **params}, timeout=60)
    resp.pop("id")
    return resp


def first_line(b, url):
    """Fetches through zoom's line-range mode, which needs no symbols of the fetched document."""
    return zoom(b, url, start_line=1, end_line=1, context_lines=0)


def fetch_failure(message):
    return {"success": False, "code": "url_fetch_failed", "message": message}


GUARDED = [
    ("http://[::1]:1/x", "Blocked private URL host [::1] (::1)"),
    ("http://10.0.0.5:8080/x", "Blocked private URL host 10.0.0.5 (10.0.0.5)"),
    ("http://[::ffff:192.168.1.1]/x", "Blocked private URL host [::ffff:192.168.1.1] (::ffff:192.168.1.1)"),
    ("http://[64:ff9b::a00:1]/x", "Blocked private URL host [64:ff9b::a00:1] (64:ff9b::a00:1)"),
    ("http://[2002:c0a8:101::1]/x", "Blocked private URL host [2002:c0a8:101::1] (2002:c0a8:101::1)"),
    ("http://[fec0::1]/x", "Blocked private URL host [fec0::1] (fec0::1)"),
    ("http://198.18.0.1/x", "Blocked private URL host 198.18.0.1 (198.18.0.1)"),
    ("ftp://example.com/x", "Only http:// and https:// URLs are supported, got: ftp:"),
    ("http://user:secret@10.1.2.3/x", "Blocked private URL host 10.1.2.3 (10.1.2.3)"),
]


@pytest.mark.parametrize("url,message", GUARDED)
def test_private_address_guard(guarded_b, url, message):
    if url.startswith("ftp"):
        # Not a URL by the command's prefix test: a file name that does not exist.
        assert zoom(guarded_b, url, symbol="x")["code"] == "file_not_found"
        return
    assert zoom(guarded_b, url, symbol="x") == fetch_failure(message)


def test_guard_on_names_and_request_cannot_lift_it(guarded_b, server):
    resp = zoom(guarded_b, "http://localhost:1/x", symbol="x")
    assert resp["message"].startswith("Blocked private URL host localhost (")
    resp = zoom(guarded_b, "http://127.1:1/x", symbol="x")
    assert resp["message"] == "Blocked private URL host 127.0.0.1 (127.0.0.1)"
    # Only the configuration lifts the guard; the request's allow_private does not.
    resp = zoom(guarded_b, f"{server}/doc.md", start_line=1, end_line=1, allow_private=True)
    assert resp["code"] == "url_fetch_failed" and resp["message"].startswith("Blocked private URL host 127.0.0.1")
    resp = guarded_b.request({"id": "o", "command": "outline", "file": f"{server}/doc.md", "allow_private": True})
    assert resp["code"] == "url_fetch_failed"


def test_fetch_zoom_and_cache(open_b, server, store):
    Handler.hits.clear()
    url = f"{server}/doc.md"
    resp = first_line(open_b, url)
    assert resp["success"] and resp["content"] == "# Title"
    # A second request is served from the cache.
    assert zoom(open_b, url, start_line=5, end_line=5)["content"] == "## Usage"
    assert Handler.hits == {"/doc.md": 1}
    files = sorted(os.listdir(store / "url_cache"))
    assert len(files) == 2 and files[0].endswith(".md") and files[1] == files[0][:-3] + ".meta.json"
    assert len(files[0]) == 16 + 3
    meta = json.loads((store / "url_cache" / files[1]).read_text())
    assert list(meta) == ["url", "contentType", "extension", "fetchedAt"]
    assert meta["url"] == url and meta["contentType"] == "text/markdown; charset=utf-8" and meta["extension"] == ".md"
    # The outline's header is the cache file's name.
    outline = open_b.request({"id": "o", "command": "outline", "file": url})
    # ...followed by the document's nested headings.
    assert outline["text"] == files[0] + "\n  - h    # Title 1:8\n    .- h    ## Usage 5:8\n"
    # A trailing slash is another URL text and so another entry (here a 404).
    assert first_line(open_b, url + "/")["code"] == "url_fetch_failed"


def test_credentials_never_reach_the_sidecar_or_messages(open_b, server, store):
    url = server.replace("http://", "http://alice:s3cret@") + "/doc.md"
    assert first_line(open_b, url)["success"]
    for name in os.listdir(store / "url_cache"):
        assert b"s3cret" not in (store / "url_cache" / name).read_bytes()
    failed = first_line(open_b, url.replace("/doc.md", "/500"))
    assert failed["message"] == f"HTTP 500 Internal Server Error fetching {server}/500"


def test_a_forged_sidecar_is_not_served(open_b, server, store):
    url = f"{server}/plain"
    assert first_line(open_b, url)["success"]
    cache = store / "url_cache"
    sidecar = next(p for p in cache.iterdir() if p.name.endswith(".meta.json"))
    meta = json.loads(sidecar.read_text())
    for forged in ({**meta, "extension": "/../../evil.md"}, {**meta, "url": "http://other.example/"},
                   {**meta, "fetchedAt": -1}):
        sidecar.write_text(json.dumps(forged))
        Handler.hits.clear()
        assert first_line(open_b, url)["content"] == "# Plain"
        assert Handler.hits == {"/plain": 1}


OUTCOMES = [
    ("/page", None, ".html"),
    ("/plain", None, ".md"),
    ("/none", None, ".md"),
    ("/problem", None, ".json"),
    ("/hop/5", None, ".md"),
    ("/png", "Unsupported content type 'image/png' for {u}. Supported: text/html, text/markdown, application/json, "
             "text/plain", None),
    ("/hop/6", "Too many redirects fetching {u}", None),
    ("/to-ftp", "Only http:// and https:// URLs are supported, got: ftp:", None),
    ("/304", "Redirect from {u} missing Location header", None),
    ("/500", "HTTP 500 Internal Server Error fetching {u}", None),
    ("/missing", "HTTP 404 Not Found fetching {u}", None),
    ("/exact", None, ".md"),
    ("/declared-over", "Response too large: 10485761 bytes (max 10485760)", None),
    ("/streamed-over", "Response exceeded 10485760 bytes, aborted", None),
]


@pytest.mark.parametrize("path,message,ext", OUTCOMES)
def test_fetch_outcomes(open_b, server, store, path, message, ext):
    url = server + path
    resp = first_line(open_b, url)
    if message is None:
        assert resp["success"], resp
        assert any(n.endswith(ext) for n in os.listdir(store / "url_cache"))
    else:
        assert resp == fetch_failure(message.format(u=url))


def test_refused_connection_is_retried_then_reported(open_b):
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    started = time.monotonic()
    resp = zoom(open_b, f"http://127.0.0.1:{port}/x", symbol="x")
    assert resp["message"].startswith(f"Failed to fetch http://127.0.0.1:{port}/x: ")
    # Two pauses between the three attempts.
    assert time.monotonic() - started >= 0.8
