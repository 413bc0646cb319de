#!/usr/bin/env python3
"""An embedding endpoint on 127.0.0.1 for the embedding client tests: fake_endpoint.py PLAN LOG.

PLAN is a JSON file holding a list of replies, served one per request in order (the last one
again once the list is used up). A reply is an object:
  "status"  HTTP status (default 200)
  "body"    reply text; "{auth}" in it is replaced by the request's authorization header
  "vectors" instead of "body": [[...], ...] answered as {"data": [{"embedding": v, "index": i}]}
  "dims", "count": instead of "body": count vectors of dims numbers (the benchmark's reply),
            in the OpenAI shape, or the Ollama shape with "shape": "ollama"
  "headers" extra headers, e.g. {"Location": "/elsewhere"}
  "mode"    "reply" (default); "hang" (read the request, never answer); "cut" (announce 100 bytes
            more than the body holds, send the body, close); "huge" (announce a length of 10^9
            bytes, close); "stream" (send the body chunked, repeated "repeat" times)
Every request is appended to LOG as one JSON line {"path", "headers", "body"} before the reply.
Prints the port, then serves until killed.
"""
import http.server
import json
import random
import sys
import threading
import time


def canned_vectors(dims, count, shape):
    rnd = random.Random(7)
    rows = [[round(rnd.uniform(-1, 1), 8) for _ in range(dims)] for _ in range(count)]
    if shape == "ollama":
        return json.dumps({"model": "m", "embeddings": rows}).encode()
    data = [{"object": "embedding", "index": i, "embedding": r} for i, r in enumerate(rows)]
    return json.dumps({"object": "list", "data": data, "model": "m"}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body go out in two writes; without this a kept-alive connection waits for
    # the peer's delayed acknowledgement between them.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        server = self.server
        with server.lock:
            with open(server.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                                      "body": body.decode("utf-8", "replace")}) + "\n")
            reply = server.plan[min(server.served, len(server.plan) - 1)]
            server.served += 1
        mode = reply.get("mode", "reply")
        if mode == "hang":
            time.sleep(3600)
            return
        if "vectors" in reply:
            data = [{"embedding": v, "index": i} for i, v in enumerate(reply["vectors"])]
            payload = json.dumps({"data": data}).encode()
        elif "dims" in reply:
            key = (reply["dims"], reply["count"], reply.get("shape"))
            if key not in server.canned:
                server.canned[key] = canned_vectors(*key)
            payload = server.canned[key]
        else:
            payload = reply.get("body", "").replace("{auth}", self.headers.get("Authorization", "")).encode()
        self.send_response(reply.get("status", 200))
        self.send_header("Content-Type", "application/json")
        for k, v in reply.get("headers", {}).items():
            self.send_header(k, v)
        if mode == "stream":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for _ in range(reply.get("repeat", 1)):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(payload), payload))
            self.wfile.write(b"0\r\n\r\n")
            return
        announced = {"cut": len(payload) + 100, "huge": 10**9}.get(mode, len(payload))
        self.send_header("Content-Length", str(announced))
        self.end_headers()
        if mode != "huge":
            self.wfile.write(payload)
        if mode in ("cut", "huge"):
            self.wfile.flush()
            self.close_connection = True


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(sys.argv[1], encoding="utf-8") as f:
        server.plan = json.load(f)
    server.log_path = sys.argv[2]
    server.served = 0
    server.canned = {}
    server.lock = threading.Lock()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
