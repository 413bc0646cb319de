"""The one client the end-to-end tests use to drive the real qor binary over stdin/stdout."""

import hashlib
import json
import os
import queue
import subprocess
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# A bridge's first answer may wait this long: on a busy machine starting the sanitizer build alone
# can take seconds. Once a bridge has answered, each wait keeps its own timeout.
STARTUP_SECONDS = float(os.environ.get("QOR_TEST_STARTUP_SECONDS", "60"))

# Registering the sanitizer build's millions of instrumented globals was most of each start, and
# this suite starts bridges by the thousand; overflows of globals stay checked by the unit tests and
# the fuzzers, which run the same code.
if "report_globals" not in os.environ.get("ASAN_OPTIONS", ""):
    os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "report_globals=0"]))


def qor_bin() -> str:
    env_bin = os.environ.get("QOR_BIN")
    if env_bin:
        return env_bin
    for kind in ("debug", "release"):
        p = ROOT / "build" / kind / "qor"
        if p.exists():
            return str(p)
    raise RuntimeError("no qor binary: run scripts/build debug or set QOR_BIN")


def _pump(stream, sink: "queue.Queue[bytes | None]") -> None:
    for line in iter(stream.readline, b""):
        sink.put(line)
    sink.put(None)


class Bridge:
    """A running bridge: send lines, read response and frame lines, collect stderr."""

    def __init__(self, args=(), env=None, cwd=None, stdout_closed=False, wrapper=()):
        """`wrapper`: a command line the binary runs under (another user, resource limits)."""
        full_env = dict(os.environ)
        full_env.update(env or {})
        stdout = subprocess.PIPE
        if stdout_closed:
            # A pipe whose reading end is already gone: every write fails with EPIPE.
            read_fd, stdout = os.pipe()
            os.close(read_fd)
        self.proc = subprocess.Popen(
            [*wrapper, qor_bin(), *args],
            stdin=subprocess.PIPE,
            stdout=stdout,
            stderr=subprocess.PIPE,
            env=full_env,
            cwd=cwd,
        )
        self._out: "queue.Queue[bytes | None]" = queue.Queue()
        self._answered = False
        self._err_lines: list[bytes] = []
        self.frames: list[dict] = []
        if stdout_closed:
            os.close(stdout)
        else:
            threading.Thread(target=_pump, args=(self.proc.stdout, self._out), daemon=True).start()
        self._err_thread = threading.Thread(target=self._read_err, daemon=True)
        self._err_thread.start()

    def _read_err(self):
        for line in iter(self.proc.stderr.readline, b""):
            self._err_lines.append(line)

    def send_raw(self, data: bytes) -> None:
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, obj) -> None:
        self.send_raw(json.dumps(obj).encode() + b"\n")

    def _allowing_startup(self, timeout: float) -> float:
        return timeout if self._answered else max(timeout, STARTUP_SECONDS)

    def read_line(self, timeout: float = 10.0) -> bytes | None:
        """The next stdout line (with its newline), or None at end of output."""
        timeout = self._allowing_startup(timeout)
        try:
            line = self._out.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no output line within {timeout}s; stderr:\n{self.stderr_text()}")
        self._answered = True
        return line

    def read(self, timeout: float = 10.0) -> dict:
        line = self.read_line(timeout)
        assert line is not None, f"bridge ended; stderr:\n{self.stderr_text()}"
        return json.loads(line)

    def request(self, obj, timeout: float = 10.0) -> dict:
        """Sends a request and returns its response; push frames that arrive first are kept in
        `frames`, as a harness would route them."""
        self.send(obj)
        while True:
            msg = self.read(timeout)
            if "type" in msg and "id" not in msg:
                self.frames.append(msg)
                continue
            return msg

    def read_frame(self, timeout: float = 10.0) -> dict:
        """The next push frame, including one that arrived during an earlier request."""
        if self.frames:
            return self.frames.pop(0)
        msg = self.read(timeout)
        assert "type" in msg and "id" not in msg, msg
        return msg

    def no_line_within(self, seconds: float) -> bool:
        try:
            self._out.get(timeout=seconds)
            return False
        except queue.Empty:
            return True

    def no_status_frame_within(self, seconds: float) -> bool:
        """True when no "status_changed" line arrives within `seconds`; other lines are dropped."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return True
            try:
                line = self._out.get(timeout=left)
            except queue.Empty:
                return True
            if line is not None and b'"type":"status_changed"' in line:
                return False

    def close_stdin(self) -> None:
        self.proc.stdin.close()

    def wait(self, timeout: float = 60.0) -> int:
        """The exit status. The bound only tells a hang from an exit: on a busy machine the
        sanitizer build takes many seconds to exit (its leak check walks the whole heap)."""
        rc = self.proc.wait(timeout=self._allowing_startup(timeout))
        self._err_thread.join(timeout=5)
        return rc

    def stderr_text(self) -> str:
        return b"".join(self._err_lines).decode("utf-8", "replace")

    def wait_for_stderr(self, needle: str, timeout: float = 10.0) -> str:
        deadline = time.monotonic() + self._allowing_startup(timeout)
        while time.monotonic() < deadline:
            text = self.stderr_text()
            if needle in text:
                return text
            time.sleep(0.02)
        raise AssertionError(f"{needle!r} not in stderr:\n{self.stderr_text()}")

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def bridge():
    b = Bridge()
    yield b
    b.kill()


@pytest.fixture
def project(tmp_path):
    """An empty project directory."""
    root = tmp_path / "proj"
    root.mkdir()
    return root


@pytest.fixture
def storage(tmp_path):
    """Where a configured bridge keeps its state; created by configure."""
    return tmp_path / "store"


@pytest.fixture
def start_bridge():
    started = []

    def start(*args, env=None, cwd=None, stdout_closed=False):
        b = Bridge(args, env=env, cwd=cwd, stdout_closed=stdout_closed)
        started.append(b)
        return b

    yield start
    for b in started:
        b.kill()


def path_hash(text: str) -> str:
    """The name the backup store gives a session's or a file's directory."""
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def write_tree(root, files, git=True):
    """Writes `files` ({relative path: text}) under `root`, then makes it a git repository."""
    for rel, text in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    if git:
        subprocess.run(["git", "init", "-q", str(root)], check=True)
    return root


def run_qor(*args, env=None, input_bytes=b"", timeout=30):
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([qor_bin(), *args], input=input_bytes, capture_output=True, env=full_env,
                          timeout=timeout + STARTUP_SECONDS)
