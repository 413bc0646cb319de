"""What the Python benchmarks share: the Linux sources corpus, a bridge to send requests to, and the
median timing."""
import json
import os
import statistics
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CACHE = Path(os.environ.get("QOR_BENCH_CACHE", Path.home() / ".cache" / "qor-bench"))


def linux_tree() -> Path:
    """The Linux sources, unpacked once by scripts/linux_corpus (which also installs ripgrep)."""
    out = subprocess.run([str(ROOT / "scripts" / "linux_corpus"), str(CACHE / "linux-source-6.1")],
                         check=True, capture_output=True, text=True).stdout
    return Path(out.strip().splitlines()[-1]).resolve()


def median_time(fn, runs, warm=True):
    """The median wall time of `runs` calls of fn (after one untimed call when warm), and the last result."""
    if warm:
        fn()
    times, result = [], None
    for _ in range(runs):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


class Bridge:
    """A configured qor process with the file watcher off, answering one request at a time."""

    def __init__(self, binary, root, cache_dir=None, prefix=(), **options):
        """`cache_dir`: qor's storage, by default the one every benchmark shares; `prefix`: a command
        the binary runs under (such as taskset)."""
        env = dict(os.environ, QOR_TEST_DISABLE_FILE_WATCHER="1",
                   QOR_CACHE_DIR=str(cache_dir or CACHE / "qor-cache"))
        self.proc = subprocess.Popen([*prefix, binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.n = 0
        resp = self.request({"command": "configure", "harness": "pi", "project_root": str(root), **options})
        assert resp.get("success"), resp

    def request(self, obj):
        self.n += 1
        obj = dict(obj, id=str(self.n))
        self.proc.stdin.write(json.dumps(obj).encode() + b"\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("qor exited")
            msg = json.loads(line)
            if msg.get("id") == obj["id"]:
                return msg

    def close(self):
        self.proc.kill()
        self.proc.wait()
