"""add_import and remove_import on C and C++ includes, C# usings, and Java, Kotlin and Scala imports,
end to end: exact file bytes, no-ops, the region guard, a second identical add that changes nothing,
and real compilers (gcc, g++, javac, mcs, scalac, kotlinc) accepting a fixture after every step that accepted it before."""

import shutil
import subprocess

import pytest

from test_imports import WRITTEN, session  # noqa: F401  (the shared bridge fixture)

ADD_CASES = [
    ("c quoted beside system", "a.c", "#include <stdio.h>\n", {"module": '"util.h"'},
     '#include <stdio.h>\n#include "util.h"\n', "util.h", "external"),
    ("java after package", "X.java", "// Licence\npackage a;\nclass X {}\n", {"module": "java.util.List"},
     "// Licence\npackage a;\n\nimport java.util.List;\n\nclass X {}\n", "java.util.List", "stdlib"),
    ("scala 2 wildcard", "a.scala", "import a.b._\n", {"module": "x.y", "default_import": "*"},
     "import a.b._\nimport x.y._\n", "x.y", "external"),
    ("csharp alias after global", "a.cs", "global using System;\n", {"module": "Foo", "alias": "F"},
     "global using System;\n\nusing F = Foo;\n\n", "Foo", "external"),
    ("csharp block namespace", "b.cs", "namespace N {\nusing X;\nclass K {}\n}\n", {"module": "Y"},
     "namespace N {\nusing X;\nusing Y;\nclass K {}\n}\n", "Y", "external"),
    ("csharp file-scoped namespace", "c.cs", "namespace N;\nusing X;\nclass K {}\n", {"module": "Y"},
     "namespace N;\nusing X;\nusing Y;\nclass K {}\n", "Y", "external"),
]


@pytest.mark.parametrize("label,rel,before,request_,after,module,group", ADD_CASES, ids=[c[0] for c in ADD_CASES])
def test_add_import(session, label, rel, before, request_, after, module, group):  # noqa: F811
    session.write({rel: before})
    resp = session.call("add_import", file=rel, **request_)
    assert resp == {"success": True, "added": True, "file": rel, "module": module, "group": group, **WRITTEN}
    assert session.read(rel) == after


# The same request twice: the second finds the import and leaves the file as the first left it.
TWICE = [
    ("c system", "a.c", "int x;\n", {"module": "<stdio.h>"}),
    ("c local", "a.c", "#include <stdio.h>\n", {"module": '"util.h"'}),
    ("c bare name is a system include", "a.cpp", "#include <vector>\n", {"module": "string"}),
    ("c local by kind", "a.h", "", {"module": "x.h", "import_kind": "local"}),
    ("csharp plain", "a.cs", "using System;\n", {"module": "System.IO"}),
    ("csharp static", "a.cs", "using System;\n", {"module": "System.Math", "modifiers": ["static"]}),
    ("csharp global alias", "a.cs", "using System;\n", {"module": "Foo.Bar", "alias": "F", "modifiers": ["global"]}),
    ("java plain", "X.java", "package a;\nclass X {}\n", {"module": "java.util.List"}),
    ("java wildcard by suffix", "X.java", "package a;\n", {"module": "java.util.*"}),
    ("java wildcard by default", "X.java", "package a;\n", {"module": "java.io", "default_import": "*"}),
    ("java static member", "X.java", "package a;\n", {"module": "org.junit.Assert.assertEquals",
                                                       "modifiers": ["static"]}),
    ("java static member by name", "X.java", "package a;\n", {"module": "org.junit.Assert", "names": ["fail"],
                                                               "modifiers": ["static"]}),
    ("kotlin plain", "a.kt", "package p\n", {"module": "kotlin.math.max"}),
    ("kotlin alias", "a.kt", "package p\n", {"module": "a.b.C", "alias": "D"}),
    ("kotlin wildcard", "a.kt", "package p\n", {"module": "a.b.*"}),
    ("scala plain", "a.scala", "package p\n", {"module": "a.b.C"}),
    ("scala names", "a.scala", "package p\n", {"module": "a.b", "names": ["C", "D => E"]}),
    ("scala alias", "a.scala", "package p\n", {"module": "a.b.C", "alias": "D"}),
    ("scala wildcard", "a.scala", "package p\n", {"module": "a.b", "default_import": "*"}),
    ("scala given", "a.scala", "package p\n", {"module": "a.b.given"}),
    ("scala 2 file plain", "a.scala", "import a.b._\n", {"module": "x.y.Z"}),
    ("scala 2 file wildcard", "a.scala", "import a.b._\n", {"module": "x.y", "default_import": "*"}),
    ("scala 2 file rename", "a.scala", "import a.b._\n", {"module": "x.y", "names": ["A => B", "C"]}),
]


@pytest.mark.parametrize("label,rel,before,request_", TWICE, ids=[c[0] for c in TWICE])
def test_adding_twice_changes_nothing_the_second_time(session, label, rel, before, request_):  # noqa: F811
    session.write({rel: before})
    first = session.call("add_import", file=rel, **request_)
    assert first["success"] and first["added"], first
    after_first = session.read(rel)
    second = session.call("add_import", file=rel, **request_)
    assert second["success"] and second["added"] is False and second["already_present"] is True, (second, after_first)
    assert session.read(rel) == after_first


def test_java_static_wildcard_already_present(session):  # noqa: F811
    session.write({"T.java": "import static org.junit.Assert.*;\n"})
    resp = session.call("add_import", file="T.java", module="org.junit.Assert", modifiers=["static"],
                        default_import="*")
    assert resp == {"success": True, "added": False, "already_present": True, "file": "T.java",
                    "module": "org.junit.Assert"}
    assert session.read("T.java") == "import static org.junit.Assert.*;\n"


REMOVE_CASES = [
    ("scala arrow rename", "a.scala", "import a.b.{C, D => E}\n", {"module": "a.b", "name": "E"},
     "import a.b.{C}\n"),
    ("kotlin alias", "a.kt", "import a.b.C as D\nfun f() {}\n", {"module": "a.b.C", "name": "D"}, "fun f() {}\n"),
    ("c include", "a.c", "#include <stdio.h>\n#include \"b.h\"\nint x;\n", {"module": '"b.h"'},
     "#include <stdio.h>\nint x;\n"),
    ("csharp in block namespace", "a.cs", "namespace N {\nusing X;\nclass K {}\n}\n", {"module": "X"},
     "namespace N {\nclass K {}\n}\n"),
]


@pytest.mark.parametrize("label,rel,before,request_,after", REMOVE_CASES, ids=[c[0] for c in REMOVE_CASES])
def test_remove_import(session, label, rel, before, request_, after):  # noqa: F811
    session.write({rel: before})
    resp = session.call("remove_import", file=rel, **request_)
    want = {"success": True, "removed": True, "file": rel, "module": request_["module"].strip('"<>'), **WRITTEN}
    if "name" in request_:
        want["name"] = request_["name"]
    assert resp == want
    assert session.read(rel) == after


def test_quoted_remove_of_a_system_include_is_a_no_op(session):  # noqa: F811
    session.write({"a.c": "#include <stdio.h>\n"})
    resp = session.call("remove_import", file="a.c", module='"stdio.h"')
    assert resp["success"] and resp["no_op"] is True and resp["reason"] == "module_not_found", resp
    assert session.read("a.c") == "#include <stdio.h>\n"


def test_csharp_usings_in_two_regions_are_refused(session):  # noqa: F811
    before = "using System;\nnamespace N { using X; }\n"
    session.write({"a.cs": before})
    resp = session.call("add_import", file="a.cs", module="Y")
    assert resp["success"] is False and resp["code"] == "multi_region_imports", resp
    assert resp["file"] == "a.cs"
    assert session.read("a.cs") == before


# --- Real compilers ---------------------------------------------------------------------------

def compiles(tool, project, rel):
    out = project.parent / "out"
    out.mkdir(exist_ok=True)
    cmd = {"gcc": [tool, "-fsyntax-only", rel], "g++": [tool, "-fsyntax-only", rel],
           "javac": ["javac", "-d", str(out), rel], "scalac": ["scalac", "-d", str(out), rel],
           "mcs": ["mcs", "-target:library", f"-out:{out / 'a.dll'}", rel],
           "kotlinc": ["kotlinc", rel, "-d", str(out)]}[tool]
    r = subprocess.run(cmd, capture_output=True, text=True, cwd=project, timeout=300)
    return None if r.returncode == 0 else (r.stdout + r.stderr)


REAL = [
    ("c", "main.c", {"util.h": "int util(void);\n", "main.c": "#include <stdio.h>\nint main(void) { return 0; }\n"},
     [("add_import", {"module": '"util.h"'}), ("add_import", {"module": "<stdlib.h>"}),
      ("remove_import", {"module": "stdio.h"}), ("add_import", {"module": '"util.h"'})], "gcc"),
    ("cpp", "main.cpp", {"main.cpp": "#include <vector>\nint main() { std::vector<int> v; return 0; }\n"},
     [("add_import", {"module": "string"}), ("add_import", {"module": "<map>"}),
      ("remove_import", {"module": "string"})], "g++"),
    ("java", "X.java",
     {"X.java": "// Licence\npackage a;\nclass X {}\n"},
     [("add_import", {"module": "java.util.List"}), ("add_import", {"module": "java.util.*"}),
      ("add_import", {"module": "java.io", "default_import": "*"}),
      ("add_import", {"module": "java.lang.Math", "names": ["max"], "modifiers": ["static"]}),
      ("remove_import", {"module": "java.util.List"})], "javac"),
    ("csharp", "a.cs", {"a.cs": "using System;\nnamespace N { class X { static void Main() {} } }\n"},
     [("add_import", {"module": "System.Text"}), ("add_import", {"module": "System.IO.File", "alias": "F"}),
      ("add_import", {"module": "System.Math", "modifiers": ["static"]}),
      ("remove_import", {"module": "System.Text"})], "mcs"),
    # Scala 2 (scalac 2.11): the wildcard import marks the file's syntax.
    ("scala", "X.scala",
     {"X.scala": "package a\nimport scala.collection.mutable._\nobject X { val b = ListBuffer(1) }\n"},
     [("add_import", {"module": "scala.util", "names": ["Try"]}),
      ("add_import", {"module": "java.util", "default_import": "*"}),
      ("add_import", {"module": "scala.collection.immutable", "names": ["Vector => V", "Seq"]}),
      ("remove_import", {"module": "scala.util", "name": "Try"})], "scalac"),
    ("kotlin", "X.kt", {"X.kt": "package a\nfun f() = 1\n"},
     [("add_import", {"module": "kotlin.math.max"}), ("add_import", {"module": "java.util.ArrayList", "alias": "AL"}),
      ("remove_import", {"module": "kotlin.math.max"})], "kotlinc"),
]


@pytest.mark.parametrize("kind,rel,files,steps,tool", REAL, ids=[c[0] for c in REAL])
def test_real_compilers_accept_every_step(session, kind, rel, files, steps, tool):  # noqa: F811
    if shutil.which(tool) is None:
        pytest.fail(f"{tool} missing: run scripts/bootstrap")
    session.write(files)
    assert compiles(tool, session.project, rel) is None
    for command, params in steps:
        resp = session.call(command, file=rel, **params)
        assert resp["success"], resp
        problem = compiles(tool, session.project, rel)
        assert problem is None, f"{command} {params} broke the file:\n{session.read(rel)}\n{problem}"


ORGANIZE_CASES = [
    # A quoted include is External and every include binds nothing: system headers first, a blank
    # line, then the local ones, each group in source order.
    ("c local after system", "a.c", '#include "local.h"\n#include <stdio.h>\nint x;\n',
     '#include <stdio.h>\n\n#include "local.h"\nint x;\n'),
]


@pytest.mark.parametrize("label,rel,before,after", ORGANIZE_CASES, ids=[c[0] for c in ORGANIZE_CASES])
def test_organize_imports(session, label, rel, before, after):  # noqa: F811
    session.write({rel: before})
    resp = session.call("organize_imports", file=rel)
    assert resp["success"], resp
    assert session.read(rel) == after
