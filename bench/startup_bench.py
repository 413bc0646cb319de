#!/usr/bin/env python3
"""Start-up: from exec of a bridge to its first answer, against exec of /bin/true, in the same run.

Usage: bench/startup_bench.py [qor binary ...]   (default build/release/qor)

For each binary: the ping request is already waiting in the bridge's stdin pipe when it is spawned,
and the time runs from posix_spawn to the answer's newline on stdout. /bin/true is timed from
posix_spawn to waitpid. Both go through the same spawn call, so the spawner's own cost is on both
sides. Prints the median and the 10th/90th percentile of each, and the ratio of the medians.
Goals: release ≤ 3× /bin/true; a sanitizer build under 0.5 s.
"""
import os
import signal
import statistics
import sys
import tempfile
import time
from pathlib import Path

from bench_corpus import ROOT

RUNS = 60


def spawn(argv, stdin_fd, stdout_fd, env):
    actions = [(os.POSIX_SPAWN_DUP2, stdin_fd, 0), (os.POSIX_SPAWN_DUP2, stdout_fd, 1),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    return os.posix_spawn(argv[0], argv, env, file_actions=actions)


def time_true():
    start = time.perf_counter()
    pid = spawn(["/bin/true"], 0, 1, os.environ)
    os.waitpid(pid, 0)
    return time.perf_counter() - start


def time_first_answer(binary, env):
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    os.write(in_w, b'{"id":"1","command":"ping"}\n')
    start = time.perf_counter()
    pid = spawn([binary], in_r, out_w, env)
    os.close(in_r)
    os.close(out_w)
    got = b""
    while b"\n" not in got:
        chunk = os.read(out_r, 4096)
        if not chunk:
            raise SystemExit(f"{binary} ended before answering")
        got += chunk
    elapsed = time.perf_counter() - start
    assert b'"pong"' in got, got
    os.close(in_w)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    os.close(out_r)
    return elapsed


def summary(times):
    times = sorted(times)
    return statistics.median(times), times[len(times) // 10], times[(len(times) * 9) // 10]


def main():
    binaries = sys.argv[1:] or [str(ROOT / "build" / "release" / "qor")]
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, QOR_CACHE_DIR=str(Path(home) / "cache"),
                   ASAN_OPTIONS="detect_leaks=0")
        true_times, bridge_times = [], {b: [] for b in binaries}
        # Interleaved, so a change in the machine's load reaches every side alike.
        for _ in range(RUNS):
            true_times.append(time_true())
            for b in binaries:
                bridge_times[b].append(time_first_answer(b, env))
    t_med, t_lo, t_hi = summary(true_times)
    print(f"/bin/true exec→exit: median {t_med * 1e3:.2f} ms (p10 {t_lo * 1e3:.2f}, p90 {t_hi * 1e3:.2f})")
    for b, times in bridge_times.items():
        med, lo, hi = summary(times)
        print(f"{b} exec→first pong: median {med * 1e3:.2f} ms (p10 {lo * 1e3:.2f}, p90 {hi * 1e3:.2f}); "
              f"{med / t_med:.1f}× /bin/true")


if __name__ == "__main__":
    main()
