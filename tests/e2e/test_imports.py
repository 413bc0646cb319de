"""add_import and remove_import end to end: exact answers and file bytes, the refusals in their
order, rollback, undo byte for byte, and real compilers (tsc, python3 -m py_compile, rustc, gofmt
and go vet, solcjs) accepting a fixture after every add and remove that accepted it before."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import Bridge, ROOT

TIMEOUT = 90
WRITTEN = {"formatted": False, "format_skipped_reason": "no_formatter_configured", "rolled_back": False,
           "syntax_valid": True, "backup_id": True}
TOOLS = ROOT / "tools" / "node_modules" / ".bin"


@pytest.fixture
def session(tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    b = Bridge(env={"QOR_TEST_DISABLE_FILE_WATCHER": "1", "HOME": str(tmp_path / "home")})
    resp = b.request({"id": "c", "command": "configure", "harness": "opencode", "project_root": str(project),
                      "storage_dir": str(tmp_path / "store"), "format_on_edit": False}, timeout=TIMEOUT)
    assert resp["success"], resp
    yield Session(b, project)
    b.kill()


class Session:
    def __init__(self, bridge, project):
        self.b = bridge
        self.project = project

    def write(self, files):
        for rel, text in files.items():
            p = self.project / rel
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(text.encode() if isinstance(text, str) else text)

    def read(self, rel):
        return (self.project / rel).read_bytes().decode()

    def call(self, command, **params):
        resp = self.b.request({"id": "r", "command": command, **params}, timeout=TIMEOUT)
        out = {k: v for k, v in resp.items() if k != "id"}
        if "backup_id" in out:
            assert out["backup_id"].startswith("backup-")
            out["backup_id"] = True
        return out


ADD_CASES = [
    ("bound default, missing name", "a.ts", "import React from 'react';\n",
     {"module": "react", "default_import": "React", "names": ["useState"]},
     "import { useState } from 'react';\nimport React from 'react';\n", "external"),
    ("aliased member is never rewritten", "a.py", "from typing import List as L, Optional\n",
     {"module": "typing", "names": ["Dict"]},
     "from typing import Dict\nfrom typing import List as L, Optional\n", "stdlib"),
    ("attribute stays with its use", "a.rs", "#[cfg(unix)]\nuse std::os::unix::fs::PermissionsExt;\n",
     {"module": "std::env"}, "use std::env;\n#[cfg(unix)]\nuse std::os::unix::fs::PermissionsExt;\n", "stdlib"),
    ("docstring and future import first", "a.py", '"""Doc."""\nfrom __future__ import annotations\n',
     {"module": "os"}, '"""Doc."""\nfrom __future__ import annotations\n\nimport os\n', "stdlib"),
    ("go package clause", "a.go", "package main\n", {"module": "fmt"}, 'package main\n\nimport "fmt"\n', "stdlib"),
    ("vue script", "a.vue", "<script setup>\nconst a = 1\n</script>\n", {"module": "./b", "names": ["c"]},
     "<script setup>\nimport { c } from './b';\nconst a = 1\n</script>\n", "internal"),
    ("crlf", "a.py", "import sys\r\n", {"module": "zlib"}, "import sys\r\nimport zlib\r\n", "stdlib"),
]


@pytest.mark.parametrize("label,rel,before,request_,after,group", ADD_CASES, ids=[c[0] for c in ADD_CASES])
def test_add_import(session, label, rel, before, request_, after, group):
    session.write({rel: before})
    resp = session.call("add_import", file=rel, **request_)
    assert resp == {"success": True, "added": True, "file": rel, "module": request_["module"], "group": group,
                    **WRITTEN}
    assert session.read(rel) == after
    assert session.call("undo", file=rel)["success"]
    assert (session.project / rel).read_bytes() == before.encode()


def test_already_present_writes_nothing(session):
    session.write({"a.rs": "use std::collections::HashMap;\n"})
    resp = session.call("add_import", file="a.rs", module="std::collections", names=["HashMap"])
    assert resp == {"success": True, "added": False, "already_present": True, "file": "a.rs",
                    "module": "std::collections"}
    assert session.read("a.rs") == "use std::collections::HashMap;\n"
    assert session.call("undo", file="a.rs")["success"] is False


REMOVE_CASES = [
    ("one module of several", "a.py", "import os, sys\n", {"module": "os"}, "import sys\n"),
    ("one member", "a.py", "from typing import List as L, Optional\n", {"module": "typing", "name": "Optional"},
     "from typing import List as L\n"),
    ("ts named beside default", "a.ts", 'import D, { a } from "m";\n', {"module": "m", "name": "a"},
     'import D from "m";\n'),
    ("rust list element", "a.rs", "use std::io::{self, Read, Write};\n", {"module": "std::io", "name": "Read"},
     "use std::io::{self, Write};\n"),
    ("rust use with attributes", "a.rs", "#[cfg(unix)]\nuse std::os::unix::fs::PermissionsExt;\nfn f() {}\n",
     {"module": "std::os::unix::fs::PermissionsExt"}, "fn f() {}\n"),
]


@pytest.mark.parametrize("label,rel,before,request_,after", REMOVE_CASES, ids=[c[0] for c in REMOVE_CASES])
def test_remove_import(session, label, rel, before, request_, after):
    session.write({rel: before})
    resp = session.call("remove_import", file=rel, **request_)
    want = {"success": True, "removed": True, "file": rel, "module": request_["module"], **WRITTEN}
    if "name" in request_:
        want["name"] = request_["name"]
    assert resp == want
    assert session.read(rel) == after
    assert session.call("undo", file=rel)["success"]
    assert (session.project / rel).read_bytes() == before.encode()


def test_remove_no_ops(session):
    session.write({"a.ts": "import { a } from 'm';\n"})
    assert session.call("remove_import", file="a.ts", module="x") == {
        "success": True, "file": "a.ts", "module": "x", "no_op": True, "reason": "module_not_found",
        "removed": False}
    assert session.call("remove_import", file="a.ts", module="m", name="zz") == {
        "success": True, "file": "a.ts", "module": "m", "name": "zz", "no_op": True, "reason": "name_not_found",
        "removed": False}
    assert session.read("a.ts") == "import { a } from 'm';\n"


REFUSALS = [
    ("add_import", {}, "invalid_request", "add_import: missing required param 'file'"),
    ("add_import", {"file": "a.py"}, "invalid_request", "add_import: missing required param 'module'"),
    ("remove_import", {"file": "a.py", "module": 3}, "invalid_request",
     "remove_import: missing required param 'module'"),
    ("add_import", {"file": "missing.py", "module": "m"}, "file_not_found", "add_import: file not found: missing.py"),
    ("add_import", {"file": "a.txt", "module": "m"}, "unsupported_language",
     "add_import: unsupported file extension: txt"),
    ("remove_import", {"file": "Makefile", "module": "m"}, "unsupported_language",
     "remove_import: unsupported file extension: <none>"),
    ("add_import", {"file": "a.zig", "module": "m"}, "unsupported_language",
     "add_import: import management not yet supported for Zig"),
    ("add_import", {"file": "a.sol", "module": "/abs/B.sol"}, "invalid_request",
     "add_import: invalid module path '/abs/B.sol': absolute paths are not allowed for this language"),
    ("add_import", {"file": "two.vue", "module": "m"}, "ambiguous_vue_script",
     "add_import: Vue import management requires exactly one <script> block; found multiple"),
    ("remove_import", {"file": "none.vue", "module": "m"}, "missing_vue_script",
     "remove_import: Vue import management requires exactly one <script> block; found none"),
]


@pytest.mark.parametrize("command,params,code,message", REFUSALS)
def test_refusals(session, command, params, code, message):
    session.write({"a.py": "", "a.txt": "", "Makefile": "", "a.zig": "", "a.sol": "contract A {}\n",
                   "two.vue": "<script>\n</script>\n<script setup>\n</script>\n", "none.vue": "<template/>\n"})
    resp = session.call(command, **params)
    assert resp["success"] is False and resp["code"] == code, resp
    if message:
        assert resp["message"] == message


def test_invalid_result_is_rolled_back(session):
    session.write({"a.py": "x = 1\n"})
    resp = session.call("add_import", file="a.py", module="os;(")
    assert resp == {"success": False, "code": "generated_invalid_syntax",
                    "message": "add_import: adding 'os;(' to a.py would produce invalid syntax; file left unchanged"}
    assert session.read("a.py") == "x = 1\n"


# --- Real compilers ---------------------------------------------------------------------------

def compiles(kind, project, rel):
    p = project / rel
    if kind == "ts":
        cmd = [str(TOOLS / "tsc"), "--noEmit", "--strict", "--esModuleInterop", "--target", "es2020",
               "--moduleResolution", "node", str(p)]
    elif kind == "py":
        cmd = ["python3", "-m", "py_compile", str(p)]
    elif kind == "rs":
        cmd = ["rustc", "--edition", "2021", "--crate-type", "lib", "--emit=metadata", "-o",
               str(project / "out.rmeta"), str(p)]
    elif kind == "go":
        r = subprocess.run(["gofmt", "-e", "-l", str(p)], capture_output=True, text=True)
        if r.returncode != 0:
            return r.stderr
        cmd = ["go", "vet", "./..."]
    else:
        cmd = [str(TOOLS / "solcjs"), "--bin", "-o", str(project / "solout"), rel]
    env = {**os.environ, "GOFLAGS": "-mod=mod", "GOCACHE": str(project.parent / "gocache"),
           "GOPATH": str(project.parent / "gopath"), "GO111MODULE": "on", "GOTOOLCHAIN": "local"}
    r = subprocess.run(cmd, capture_output=True, text=True, cwd=project, env=env, timeout=120)
    return None if r.returncode == 0 else (r.stdout + r.stderr)


REAL = [
    ("ts", "main.ts",
     {"r.ts": "export default function R() { return 1; }\nexport const useS = 2;\n",
      "main.ts": "import R from './r';\nexport const x = R();\n"},
     [("add_import", {"module": "./r", "default_import": "R", "names": ["useS"]}),
      ("remove_import", {"module": "./r", "name": "useS"})], "tsc"),
    ("py", "main.py",
     {"main.py": '"""Doc."""\nfrom __future__ import annotations\nimport os, sys\nprint(sys.argv)\n'},
     [("add_import", {"module": "json"}), ("remove_import", {"module": "os"}),
      ("add_import", {"module": "typing", "names": ["Dict"]})], "python3"),
    ("rs", "lib.rs",
     {"lib.rs": "#[cfg(unix)]\nuse std::os::unix::fs::PermissionsExt;\nuse std::collections::{HashMap};\n"
                "pub fn f() -> HashMap<u8, u8> { HashMap::new() }\n"},
     [("add_import", {"module": "std::collections", "names": ["HashMap"]}),
      ("add_import", {"module": "std::collections", "names": ["HashSet"]}),
      ("add_import", {"module": "std::env"}),
      ("remove_import", {"module": "std::collections", "name": "HashSet"}),
      ("remove_import", {"module": "std::os::unix::fs::PermissionsExt"})], "rustc"),
    ("go", "main.go",
     {"go.mod": "module example.com/m\n\ngo 1.19\n",
      "main.go": 'package main\n\nimport (\n\t"fmt"\n)\n\nfunc main() { fmt.Println(1) }\n'},
     [("add_import", {"module": "os", "default_import": "_"}), ("remove_import", {"module": "os"})], "go"),
    ("sol", "A.sol",
     {"B.sol": "// SPDX-License-Identifier: MIT\npragma solidity ^0.8.0;\ncontract B {}\n",
      "A.sol": "// SPDX-License-Identifier: MIT\npragma solidity ^0.8.0;\ncontract A {}\n"},
     [("add_import", {"module": "./B.sol"}), ("add_import", {"module": "./B.sol"}),
      ("remove_import", {"module": "./B.sol"})], "solcjs"),
]


@pytest.mark.parametrize("kind,rel,files,steps,tool", REAL, ids=[c[0] for c in REAL])
def test_real_compilers_accept_every_step(session, kind, rel, files, steps, tool):
    if tool in ("tsc", "solcjs"):
        assert (TOOLS / tool).exists(), f"{tool} missing: run scripts/bootstrap"
    elif shutil.which(tool) is None:
        pytest.fail(f"{tool} missing: run scripts/bootstrap")
    session.write(files)
    assert compiles(kind, session.project, rel) is None
    for command, params in steps:
        resp = session.call(command, file=rel, **params)
        assert resp["success"], resp
        problem = compiles(kind, session.project, rel)
        assert problem is None, f"{command} {params} broke the file:\n{session.read(rel)}\n{problem}"
