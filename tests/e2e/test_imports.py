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


# --- Placement after a file's header, on code cut from real files ---------------------------------

EXPECT_RB = """\
# frozen_string_literal: true
$expect_verbose = false

# Expect library adds the IO instance method #expect, which does similar act to
# tcl's expect extension.
class IO
  def expect(pat, timeout = 9999999)
    buf = ''.dup
    buf << pat
  end
end
"""

CFG_IF_RS = """\
//! A macro for defining `#[cfg]` if-else statements.
//!
//! The macro provided by this crate, `cfg_if`, is similar to the `if/elif` C
//! preprocessor macro by allowing definition of a cascade of `#[cfg]` cases,
//! emitting the implementation which matches first.

#![no_std]
#![doc(html_root_url = "https://docs.rs/cfg-if")]
#![deny(missing_docs)]
#![cfg_attr(test, deny(warnings))]

/// The main macro provided by this crate. See crate documentation for more
/// information.
#[macro_export]
macro_rules! cfg_if {
    ($($tokens:tt)*) => {};
}
"""

ALLOCA_H = """\
/* Copyright (C) 1992-2022 Free Software Foundation, Inc.
   This file is part of the GNU C Library.  */

#ifndef	_ALLOCA_H
#define	_ALLOCA_H	1

#include <features.h>

#define	__need_size_t
#include <stddef.h>

__BEGIN_DECLS

/* Remove any previous definition.  */
#undef	alloca

/* Allocate a block that will be freed when the calling function exits.  */
extern void *alloca (size_t __size) __THROW;

__END_DECLS

#endif /* alloca.h */
"""

AUTHENTICATOR_KT = """\
/*
 * Copyright (C) 2015 Square, Inc.
 */
package okhttp3

import java.io.IOException

/**
 * Performs either **preemptive** authentication before connecting to a proxy server, or
 * **reactive** authentication after receiving a challenge from either an origin web server or proxy
 * server.
 */
fun interface Authenticator {
  @Throws(IOException::class)
  fun authenticate(route: Route?, response: Response): Request?
}
"""

SEARCH_GO = """\
// Copyright 2017 The Go Authors. All rights reserved.
// Use of this source code is governed by a BSD-style
// license that can be found in the LICENSE file.

package load

import (
\t"path/filepath"
\t"strings"

\t"cmd/go/internal/search"
)

// MatchPackage(pattern, cwd)(p) reports whether package p matches pattern in the working directory cwd.
func MatchPackage(pattern, cwd string) func(string) bool {
\tif search.IsRelativePath(pattern) {
\t\treturn func(p string) bool { return strings.HasPrefix(filepath.Join(cwd, p), pattern) }
\t}
\treturn nil
}
"""

DECODER_SWIFT = """\
//===----------------------------------------------------------===//
//
// This source file is part of the Swift Argument Parser open source project
//
//===----------------------------------------------------------===//

struct ArgumentDecoder {
  var values: [String]
}
"""

COMPAT_LUA = """\
--- Lua 5.1/5.2/5.3 compatibility.
-- Injects `table.pack`, `table.unpack`, and `package.searchpath` in the global
-- environment, to make sure they are available for Lua 5.1 and LuaJIT.
--
-- @module pl.compat
local compat = {}

--- boolean flag this is Lua 5.1 (or LuaJIT).
compat.lua51 = _VERSION == 'Lua 5.1'

return compat
"""

DEBUG_PM = """\
# -*- Mode: cperl; coding: utf-8; cperl-indent-level: 4 -*-
package CPAN::Debug;
use strict;
use vars qw($VERSION);

$VERSION = "5.5001";
# module is internal to CPAN.pm

sub debug {
    my($self,$arg) = @_;
    return 1;
}

1;
"""

# (label, file, text before, request, text after, checker: command line with {} for the path)
PLACEMENT = [
    ("ruby after the magic comment", "expect.rb", EXPECT_RB, {"module": "timeout"},
     EXPECT_RB.replace("true\n", "true\n\nrequire 'timeout'\n\n", 1), ["ruby", "-wc", "{}"]),
    ("rust after inner doc comments and attributes", "lib.rs", CFG_IF_RS, {"module": "core::fmt"},
     CFG_IF_RS.replace("warnings))]\n", "warnings))]\n\nuse core::fmt;\n", 1),
     ["rustc", "--edition", "2021", "--crate-type", "lib", "--emit=metadata", "-o", "{}.rmeta", "{}"]),
    ("c include inside the guard", "alloca.h", ALLOCA_H, {"module": "<stdint.h>"},
     ALLOCA_H.replace("<stddef.h>\n", "<stddef.h>\n#include <stdint.h>\n"), ["gcc", "-fsyntax-only", "-x", "c", "{}"]),
    ("c first include inside the guard", "guard.h", "#ifndef GUARD_H\n#define GUARD_H\nint f(void);\n#endif\n",
     {"module": "<stddef.h>"}, "#ifndef GUARD_H\n#define GUARD_H\n\n#include <stddef.h>\n\nint f(void);\n#endif\n",
     ["gcc", "-fsyntax-only", "-x", "c", "{}"]),
    ("kotlin import stays above the KDoc", "Authenticator.kt", AUTHENTICATOR_KT, {"module": "java.net.Proxy"},
     AUTHENTICATOR_KT.replace("IOException\n", "IOException\nimport java.net.Proxy\n", 1), None),
    ("go block keeps its indentation", "search.go", SEARCH_GO, {"module": "sort"},
     SEARCH_GO.replace('\t"strings"', '\t"sort"\n\t"strings"', 1), ["gofmt", "-l", "{}"]),
    ("swift after the licence comment", "ArgumentDecoder.swift", DECODER_SWIFT, {"module": "Foundation"},
     DECODER_SWIFT.replace("//\n\nstruct", "//\n\nimport Foundation\n\nstruct", 1), None),
    ("lua after the module doc comment", "compat.lua", COMPAT_LUA, {"module": "pl.utils", "default_import": "utils"},
     COMPAT_LUA.replace("pl.compat\n", 'pl.compat\n\nlocal utils = require("pl.utils")\n\n', 1),
     ["luac5.4", "-p", "{}"]),
    ("perl after the pragmas", "Debug.pm", DEBUG_PM, {"module": "Carp"},
     DEBUG_PM.replace("($VERSION);\n", "($VERSION);\nuse Carp;\n", 1), ["perl", "-c", "{}"]),
]


@pytest.mark.parametrize("label,rel,before,request_,after,checker", PLACEMENT, ids=[c[0] for c in PLACEMENT])
def test_placement_after_the_header(session, label, rel, before, request_, after, checker):
    session.write({rel: before})
    resp = session.call("add_import", file=rel, **request_)
    assert resp["success"] and resp["added"] and resp["rolled_back"] is False, resp
    assert session.read(rel) == after
    if checker:
        assert shutil.which(checker[0]), f"{checker[0]} missing: run scripts/bootstrap"
        path = str(session.project / rel)
        r = subprocess.run([a.replace("{}", path) for a in checker], capture_output=True, text=True,
                           cwd=session.project, timeout=120)
        # gofmt -l names a file whose layout it would change.
        assert r.returncode == 0 and (checker[0] != "gofmt" or not r.stdout.strip()), r.stdout + r.stderr


def test_include_inside_the_guard_is_seen(session):
    session.write({"alloca.h": ALLOCA_H})
    resp = session.call("add_import", file="alloca.h", module="<stddef.h>")
    assert resp["success"] and resp["added"] is False, resp
    assert session.read("alloca.h") == ALLOCA_H
