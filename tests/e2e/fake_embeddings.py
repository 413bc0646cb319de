"""A fake OpenAI-compatible embeddings endpoint on 127.0.0.1 whose vectors follow a fixed rule, so
a test can compute the expected scores: a hashed bag of words. Every lower-cased run of letters,
digits and "_" adds 1 to component sha256(word) mod the dimension.

It records every text it embedded, and set_dimension changes the length of the vectors it gives from
then on (the model behind the endpoint was switched)."""
import hashlib
import json
import re
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import numpy as np

WORD = re.compile(r"[a-z0-9_]+")


def bag_of_words(text, dimension):
    v = np.zeros(dimension, dtype=np.float32)
    for word in WORD.findall(text.lower()):
        v[int.from_bytes(hashlib.sha256(word.encode()).digest()[:8], "little") % dimension] += 1
    return v


def sequential_sum(products):
    return np.cumsum(products, dtype=np.float32)[-1]


def cosine(q, v):
    """The score rule in single precision: sequential sums from the first component."""
    q = np.asarray(q, dtype=np.float32)
    v = np.asarray(v, dtype=np.float32)
    denominator = np.float32(np.sqrt(sequential_sum(q * q)) * np.sqrt(sequential_sum(v * v)))
    return np.float32(0) if denominator == 0 else np.float32(sequential_sum(q * v) / denominator)


class FakeEmbeddings:
    def __init__(self, dimension=32):
        self.dimension = dimension
        self.texts = []
        self.lock = threading.Lock()
        self.held = None  # replies to inputs containing this text wait for `released`
        self.released = threading.Event()
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["content-length"])))
                texts = body["input"] if isinstance(body["input"], list) else [body["input"]]
                with owner.lock:
                    owner.texts.extend(texts)
                    dimension = owner.dimension
                    held = owner.held
                if held and any(held in t for t in texts):
                    owner.released.wait(60)
                self.reply({"object": "list", "model": body.get("model", ""),
                            "data": [{"object": "embedding", "index": i,
                                      "embedding": [float(x) for x in bag_of_words(t, dimension)]}
                                     for i, t in enumerate(texts)]})

            def reply(self, obj):
                data = json.dumps(obj).encode()
                self.send_response(200)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def hold(self, text):
        """Keeps back the replies to inputs that contain `text` until `release`."""
        with self.lock:
            self.released.clear()
            self.held = text

    def release(self):
        with self.lock:
            self.held = None
        self.released.set()

    def set_dimension(self, dimension):
        with self.lock:
            self.dimension = dimension

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
