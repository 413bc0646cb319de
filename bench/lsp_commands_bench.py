#!/usr/bin/env python3
"""lsp_find_references through qor against the same request sent straight to the server, in the
same run, and lsp_diagnostics over a directory of 500 files.

Usage: bench/lsp_commands_bench.py [path to a release qor binary]   (default build/release/qor)

The project is generated: lib.ts exports `target`, and 200 files each import and use it twice
(plus 300 files that do not, so the directory holds 500). typescript-language-server is the one the
tools manifest pins. qor's road is a request line in, the frame's checks and document sync, the
request to the server and the answer converted to the tool's shape; the direct road is a minimal
JSON-RPC client of a second server on the same files. Both are warmed first, then take turns request
by request; the medians are printed with the median of the rounds' ratios qor/direct.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_corpus import ROOT, Bridge, median_time

TSLS = ROOT / "tools" / "node_modules" / ".bin" / "typescript-language-server"
USERS = 200
# Each user file names `target` three times (its import and two calls), plus the declaration.
REFERENCES = 3 * USERS + 1
OTHERS = 300
RUNS = 31


def make_project(root: Path):
    (root / "tsconfig.json").write_text('{"compilerOptions": {"strict": true}, "include": ["src/**/*.ts"]}\n')
    src = root / "src"
    src.mkdir()
    (src / "lib.ts").write_text("export function target(n: number): number { return n + 1; }\n")
    for i in range(USERS):
        (src / f"user{i:03}.ts").write_text(
            f'import {{ target }} from "./lib";\nexport const v{i} = target({i}) + target({i + 1});\n')
    for i in range(OTHERS):
        (src / f"other{i:03}.ts").write_text(f"export const o{i} = {i};\n")


class Direct:
    """A bare JSON-RPC client of one language server over stdio."""

    def __init__(self, root: Path):
        self.proc = subprocess.Popen([str(TSLS), "--stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, cwd=root)
        self.n = 0
        self.request("initialize", {"processId": os.getpid(), "rootUri": root.as_uri(),
                                    "workspaceFolders": [{"uri": root.as_uri(), "name": "p"}],
                                    "capabilities": {}})
        self.notify("initialized", {})

    def send(self, obj):
        body = json.dumps(obj).encode()
        self.proc.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.proc.stdin.flush()

    def read(self):
        length = 0
        while True:
            line = self.proc.stdout.readline()
            if line in (b"\r\n", b""):
                break
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        return json.loads(self.proc.stdout.read(length))

    def notify(self, method, params):
        self.send({"jsonrpc": "2.0", "method": method, "params": params})

    def request(self, method, params):
        self.n += 1
        self.send({"jsonrpc": "2.0", "id": self.n, "method": method, "params": params})
        while True:
            msg = self.read()
            if msg.get("id") == self.n and "method" not in msg:
                return msg
            if "method" in msg and "id" in msg:  # the server asks something of us
                self.send({"jsonrpc": "2.0", "id": msg["id"], "result": None})

    def close(self):
        self.proc.kill()
        self.proc.wait()


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "release" / "qor")
    root = Path(tempfile.mkdtemp(prefix="qor-lsp-bench-")).resolve()
    try:
        make_project(root)
        lib = root / "src" / "lib.ts"
        bridge = Bridge(binary, root, lsp_paths_extra=[str(TSLS.parent)], disabled_lsp=["oxlint", "biome"])
        req = {"command": "lsp_find_references", "file": "src/lib.ts", "line": 1, "character": 17}
        for _ in range(40):  # until the server has loaded the project
            resp = bridge.request(req)
            if resp.get("success") and resp["total"] >= REFERENCES:
                break
            time.sleep(0.5)
        direct = Direct(root)
        direct.notify("textDocument/didOpen", {"textDocument": {"uri": lib.as_uri(), "languageId": "typescript",
                                                                "version": 0, "text": lib.read_text()}})
        params = {"textDocument": {"uri": lib.as_uri()}, "position": {"line": 0, "character": 16},
                  "context": {"includeDeclaration": True}}
        for _ in range(40):
            got = direct.request("textDocument/references", params).get("result") or []
            if len(got) >= REFERENCES:
                break
            time.sleep(0.5)
        # The two roads take turns, so that both meet the same load; the ratio is the median of the
        # rounds' ratios.
        qor_times, direct_times = [], []
        for _ in range(RUNS):
            qor_t, resp = median_time(lambda: bridge.request(req), 1, warm=False)
            direct_t, got = median_time(lambda: direct.request("textDocument/references", params)["result"], 1,
                                        warm=False)
            qor_times.append(qor_t)
            direct_times.append(direct_t)
        assert resp.get("success") and resp["total"] == REFERENCES, {k: v for k, v in resp.items() if k != "references"}
        direct.close()
        ratio = statistics.median(q / d for q, d in zip(qor_times, direct_times))
        print(f"lsp_find_references over {USERS} files: qor {statistics.median(qor_times) * 1000:.2f} ms "
              f"({resp['total']} references), direct {statistics.median(direct_times) * 1000:.2f} ms ({len(got)}), "
              f"ratio qor/direct {ratio:.3f} (median of {RUNS} rounds taking turns)")

        dreq = {"command": "lsp_diagnostics", "directory": "src"}
        diag_t, dresp = median_time(lambda: bridge.request(dreq), RUNS, warm=False)
        assert dresp.get("success"), dresp
        print(f"lsp_diagnostics over a directory of {USERS + OTHERS + 1} files: {diag_t * 1000:.2f} ms "
              f"({dresp['total']} diagnostics, {len(dresp.get('unchecked_files', []))} unchecked, "
              f"walk_truncated={dresp.get('walk_truncated', False)})")
        bridge.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
