"""add_import and remove_import on Swift, PHP, Ruby, Lua and Perl files end to end: the placement of
a first import, the PHP clause and grouped-use rules, the Swift conditional-block guard, adding the
same import twice, and the real checkers (php -l, ruby -c, luac5.4 -p, perl -c) accepting a fixture
after every step that accepted it before."""

import shutil
import subprocess

import pytest

from test_imports import WRITTEN, session  # noqa: F401  (the shared bridge fixture)


def test_php_first_use_goes_after_the_namespace(session):
    before = "<?php\ndeclare(strict_types=1);\nnamespace App;\nclass X {}\n"
    session.write({"a.php": before})
    resp = session.call("add_import", file="a.php", module="App\\Models\\User")
    assert resp == {"success": True, "added": True, "file": "a.php", "module": "App\\Models\\User",
                    "group": "external", **WRITTEN}
    assert session.read("a.php") == ("<?php\ndeclare(strict_types=1);\nnamespace App;\n\nuse App\\Models\\User;\n\n"
                                     "class X {}\n")


def test_perl_first_use_goes_after_the_package(session):
    session.write({"Foo.pm": "# Copyright\npackage Foo;\nsub f {}\n"})
    resp = session.call("add_import", file="Foo.pm", module="POSIX")
    assert resp["success"] and resp["added"], resp
    assert session.read("Foo.pm") == "# Copyright\npackage Foo;\n\nuse POSIX;\n\nsub f {}\n"


REMOVE_CASES = [
    ("php first clause", "a.php", "<?php\nuse A\\B, C\\D;\n", {"module": "A\\B"}, "<?php\nuse C\\D;\n"),
    ("php last clause", "a.php", "<?php\nuse A\\B, C\\D;\n", {"module": "C\\D"}, "<?php\nuse A\\B;\n"),
    ("php middle clause", "a.php", "<?php\nuse A\\B as X,\n    C\\D,\n    E;\n", {"module": "C\\D"},
     "<?php\nuse A\\B as X,\n    E;\n"),
    ("lua local", "a.lua", 'local json = require("cjson")\nprint(1)\n', {"module": "cjson"}, "print(1)\n"),
    ("ruby require", "a.rb", "require 'json'\nrequire 'set'\n", {"module": "json"}, "require 'set'\n"),
    ("perl use", "a.pl", "use strict;\nuse POSIX qw(floor);\n", {"module": "POSIX"}, "use strict;\n"),
    ("swift import", "a.swift", "import Foundation\nimport UIKit\n", {"module": "UIKit"}, "import Foundation\n"),
]


@pytest.mark.parametrize("label,rel,before,request_,after", REMOVE_CASES, ids=[c[0] for c in REMOVE_CASES])
def test_remove_import(session, label, rel, before, request_, after):
    session.write({rel: before})
    resp = session.call("remove_import", file=rel, **request_)
    assert resp == {"success": True, "removed": True, "file": rel, "module": request_["module"], **WRITTEN}
    assert session.read(rel) == after


def test_lua_local_removed_by_its_name(session):
    session.write({"a.lua": 'local json = require("cjson")\nprint(1)\n'})
    resp = session.call("remove_import", file="a.lua", module="cjson", name="json")
    assert resp["success"] and resp["removed"], resp
    assert session.read("a.lua") == "print(1)\n"


REFUSALS = [
    ("php grouped use", "a.php", "<?php\nuse App\\Models\\{User, Post};\n", {"module": "App\\Models\\Tag"},
     "unsupported_grouped_import",
     "add_import: PHP grouped use declarations matching 'App\\Models\\Tag' are not safe to edit member-wise; "
     "expand the grouped use first"),
    ("swift conditional block", "a.swift", "import Foundation\n#if canImport(UIKit)\nimport UIKit\n#endif\n",
     {"module": "Combine"}, "multi_region_imports",
     "add_import: imports in a.swift span multiple code regions; refusing to add because the target region is "
     "ambiguous"),
]


@pytest.mark.parametrize("label,rel,before,request_,code,message", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_add_refusals(session, label, rel, before, request_, code, message):
    session.write({rel: before})
    resp = session.call("add_import", file=rel, **request_)
    assert resp["success"] is False and resp["code"] == code and resp["message"] == message, resp
    assert session.read(rel) == before


# One row per language and request form: the first add writes, the second finds it present.
TWICE = [
    ("swift plain", "a.swift", "import Foundation\n", {"module": "Combine"}),
    ("swift attribute", "a.swift", "import Foundation\n", {"module": "App", "modifiers": ["@testable"]}),
    ("swift kind", "a.swift", "import Foundation\n", {"module": "Foundation.Date", "import_kind": "struct"}),
    ("php plain", "a.php", "<?php\nuse A\\B;\n", {"module": "C\\D"}),
    ("php alias", "a.php", "<?php\nuse A\\B;\n", {"module": "C\\D", "alias": "E"}),
    ("php function", "a.php", "<?php\nuse A\\B;\n", {"module": "C\\f", "import_kind": "function"}),
    ("php clause of several", "a.php", "<?php\nuse A\\B, C\\D;\n", {"module": "C\\D"}),
    ("ruby plain", "a.rb", "require 'json'\n", {"module": "set"}),
    ("ruby relative double", "a.rb", "require 'json'\n",
     {"module": "lib/x", "import_kind": "require_relative", "modifiers": ["quote:double"]}),
    ("lua plain", "a.lua", 'require("a")\n', {"module": "b"}),
    ("lua local", "a.lua", 'require("a")\n', {"module": "cjson", "default_import": "json"}),
    ("lua bare", "a.lua", 'require("a")\n', {"module": "lfs", "modifiers": ["bare_string_argument"]}),
    ("perl plain", "a.pl", "use strict;\n", {"module": "POSIX"}),
    ("perl arguments", "a.pl", "use strict;\n", {"module": "List::Util", "modifiers": ["qw(max)"]}),
    ("perl require", "a.pl", "use strict;\n", {"module": "Foo::Bar", "import_kind": "require"}),
]


@pytest.mark.parametrize("label,rel,before,request_", TWICE, ids=[c[0] for c in TWICE])
def test_adding_twice_changes_nothing_the_second_time(session, label, rel, before, request_):
    session.write({rel: before})
    first = session.call("add_import", file=rel, **request_)
    assert first["success"], first
    after_first = session.read(rel)
    second = session.call("add_import", file=rel, **request_)
    assert second == {"success": True, "added": False, "already_present": True, "file": rel,
                      "module": request_["module"]}
    assert session.read(rel) == after_first


ALREADY = [
    ("ruby require", "a.rb", "require 'json'\n", "json"),
    # PHP would stop on a second `use C\D;`: "the name is already in use".
    ("php later clause", "a.php", "<?php\nuse A\\B, C\\D;\n", "C\\D"),
]


@pytest.mark.parametrize("label,rel,before,module", ALREADY, ids=[c[0] for c in ALREADY])
def test_already_present(session, label, rel, before, module):
    session.write({rel: before})
    assert session.call("add_import", file=rel, module=module) == {
        "success": True, "added": False, "already_present": True, "file": rel, "module": module}
    assert session.read(rel) == before


# --- Real checkers ------------------------------------------------------------------------------

CHECKERS = {"php": ["php", "-l"], "ruby": ["ruby", "-c"], "luac5.4": ["luac5.4", "-p"], "perl": ["perl", "-c"]}


def check(tool, path):
    r = subprocess.run(CHECKERS[tool] + [str(path)], capture_output=True, text=True, timeout=60)
    return None if r.returncode == 0 else (r.stdout + r.stderr)


REAL = [
    ("php", "a.php", "<?php\ndeclare(strict_types=1);\nnamespace App;\nuse A\\B, C\\D;\nclass X {}\n",
     [("add_import", {"module": "App\\Models\\User"}), ("add_import", {"module": "C\\D"}),
      ("remove_import", {"module": "A\\B"}), ("add_import", {"module": "App\\f", "import_kind": "function"}),
      ("remove_import", {"module": "C\\D"})], "php"),
    ("ruby", "a.rb", "# frozen_string_literal: true\nrequire 'json'\nputs 1\n",
     [("add_import", {"module": "set"}), ("add_import", {"module": "lib/x", "import_kind": "require_relative"}),
      ("remove_import", {"module": "json"})], "ruby"),
    ("lua", "a.lua", "-- init\nlocal M = {}\nreturn M\n",
     [("add_import", {"module": "cjson", "default_import": "json"}),
      ("add_import", {"module": 'we"ird\\path'}), ("add_import", {"module": "lfs", "modifiers": ["bare_string_argument"]}),
      ("remove_import", {"module": "cjson"})], "luac5.4"),
    ("perl", "Foo.pm", "# Copyright\npackage Foo;\nuse strict;\nsub f { return 1 }\n1;\n",
     [("add_import", {"module": "POSIX", "modifiers": ["qw(floor ceil)"]}), ("add_import", {"module": "warnings"}),
      ("add_import", {"module": "warnings", "import_kind": "no", "modifiers": ["'redefine'"]}),
      ("remove_import", {"module": "POSIX"})], "perl"),
]


@pytest.mark.parametrize("kind,rel,before,steps,tool", REAL, ids=[c[0] for c in REAL])
def test_real_checkers_accept_every_step(session, kind, rel, before, steps, tool):
    if shutil.which(CHECKERS[tool][0]) is None:
        pytest.fail(f"{tool} missing: run scripts/bootstrap")
    session.write({rel: before})
    path = session.project / rel
    assert check(tool, path) is None
    for command, params in steps:
        resp = session.call(command, file=rel, **params)
        assert resp["success"], resp
        problem = check(tool, path)
        assert problem is None, f"{command} {params} broke the file:\n{session.read(rel)}\n{problem}"
