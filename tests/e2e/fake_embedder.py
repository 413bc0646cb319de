#!/usr/bin/env python3
"""An OpenAI-compatible embedding endpoint on 127.0.0.1 for the semantic index tests.

    fake_embedder.py PORT CONTROL LOG

PORT 0 picks a free port. CONTROL is a JSON file read at every request:
  {"mode": "ok"}             answer every input with a vector of "dims" numbers (default 8) that
                             depends only on the input text
  {"mode": "status", "status": 503}   answer with that HTTP status
  {"fail_after": N, "status": 503}    answer the first N requests, then that status
Every request appends one JSON line {"inputs": [...], "status": n} to LOG. Prints the port, then
serves until killed.
"""
import hashlib
import http.server
import json
import sys
import threading

CONTROL = sys.argv[2]
LOG = sys.argv[3]
LOCK = threading.Lock()
SERVED = [0]


def vector(text, dims):
    digest = hashlib.sha256(text.encode()).digest()
    return [(digest[i % len(digest)] - 128) / 128.0 + 0.001 for i in range(dims)]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", "0")))
        inputs = json.loads(body).get("input", [])
        with LOCK:
            try:
                with open(CONTROL) as f:
                    control = json.load(f)
            except (OSError, ValueError):
                control = {"mode": "ok"}
            status = 200
            if control.get("mode") == "status":
                status = control.get("status", 503)
            elif "fail_after" in control and SERVED[0] >= control["fail_after"]:
                status = control.get("status", 503)
            if status == 200:
                SERVED[0] += 1
            with open(LOG, "a") as f:
                f.write(json.dumps({"inputs": inputs, "status": status}) + "\n")
        if status == 200:
            dims = control.get("dims", 8)
            data = [{"object": "embedding", "index": i, "embedding": vector(t, dims)} for i, t in enumerate(inputs)]
            out = json.dumps({"object": "list", "data": data, "model": "m"}).encode()
        else:
            out = json.dumps({"error": {"message": f"status {status}"}}).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
