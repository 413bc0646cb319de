#!/usr/bin/env python3
"""A model hub on 127.0.0.1 for the download tests: fake_hub.py DIR MODE.

Serves the files of DIR as /<owner>/<repo>/resolve/main/<file>, answering with a redirect to
/cdn/<file> that carries the hub's headers (X-Repo-Commit, X-Linked-Etag), as the real hub does
for large files. MODE: "ok"; "404" or "500" (every resolve answers with that status); "stall"
(the body stops half-way and the connection stays open). Prints the port, then serves until killed.
"""
import hashlib
import http.server
import os
import sys
import time

COMMIT = "0123456789abcdef0123456789abcdef01234567"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        root, mode = self.server.root, self.server.mode
        parts = self.path.split("/")
        if "/resolve/main/" in self.path:
            if mode in ("404", "500"):
                self.send_error(int(mode))
                return
            name = parts[-1]
            path = os.path.join(root, name)
            if not os.path.isfile(path):
                self.send_error(404)
                return
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            self.send_response(302)
            self.send_header("Location", "/cdn/" + name)
            self.send_header("X-Repo-Commit", COMMIT)
            self.send_header("X-Linked-Etag", '"%s"' % digest)
            self.send_header("ETag", '"redirect-etag"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/cdn/"):
            with open(os.path.join(root, parts[-1]), "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("ETag", '"cdn-etag"')
            self.end_headers()
            if mode == "stall":
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                time.sleep(3600)
            self.wfile.write(body)
            return
        self.send_error(404)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root, server.mode = sys.argv[1], sys.argv[2]
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
