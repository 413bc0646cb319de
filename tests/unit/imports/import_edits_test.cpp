// Adding and removing imports as text edits, across the languages whose handlers are registered,
// and the matching rules and guards those edits rest on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imports/edit_guards.h"
#include "imports/edits.h"
#include "imports/matching.h"
#include "imports_test_support.h"

namespace qor::imports {
namespace {

using parser::LangId;

using test::in_memory;

// One source text, one request and the whole text expected once the planned edit is applied, so
// misplaced blank lines and line ends fail as well.
struct AddCase {
  const char* label;
  LangId lang;
  std::string before;
  ImportRequest request;
  std::optional<std::string> after;  // none: already present
};

// An empty list of names asks for the module itself, as in "import os"; a filled one asks for
// members of it. The default, the namespace and the modifiers stay unset for the caller to add.
ImportRequest named(std::string module, std::vector<std::string> names) {
  ImportRequest r;
  r.module = std::move(module);
  r.names = std::move(names);
  return r;
}

// Takes and returns the request by value so that the helpers nest, as in
// with_namespace(with_default(named("r", {}), "R"), "NS").
ImportRequest with_default(ImportRequest r, std::string d) {
  r.default_import = std::move(d);
  return r;
}

ImportRequest with_namespace(ImportRequest r, std::string ns) {
  r.namespace_ = std::move(ns);
  return r;
}

// Three outcomes are covered. If everything asked for is already bound, the plan reports that and
// the case has no text. If a statement of the same module can take the missing names, they are
// merged into it: "a" requested twice joins { b } as { a, b }. Otherwise a new statement is
// written, for instance when the existing one holds a comment or, in Python, an aliased member,
// since rewriting it could lose that part.
TEST(AddImport, PlansAcrossLanguages) {
  const std::vector<AddCase> cases = {
      {"bound default does not hide the missing names", LangId::TypeScript, "import React from 'react';\n",
       with_default(named("react", {"useState"}), "React"),
       "import { useState } from 'react';\nimport React from 'react';\n"},
      {"default and names all bound", LangId::TypeScript, "import React, { useState } from 'react';\n",
       with_default(named("react", {"useState"}), "React"), std::nullopt},
      {"merge into a recorded statement, sorted, once", LangId::TypeScript, "import { b } from 'x';\nf();\n",
       named("x", {"a", "a"}), "import { a, b } from 'x';\nf();\n"},
      {"alias counts as bound", LangId::TypeScript, "import { x as y } from 'x';\n", named("x", {"y"}),
       std::nullopt},
      {"never merge into a statement with a comment", LangId::TypeScript,
       "import { b /* keep */ } from 'x';\n", named("x", {"a"}),
       "import { a } from 'x';\nimport { b /* keep */ } from 'x';\n"},
      {"namespace joins a bare default", LangId::JavaScript, "import R from 'r';\n",
       with_namespace(with_default(named("r", {}), "R"), "NS"), "import R, * as NS from 'r';\n"},
      {"directive stays first", LangId::TypeScript, "\"use client\";\n\nexport const a = 1;\n",
       named("react", {"useState"}), "\"use client\";\n\nimport { useState } from 'react';\n\nexport const a = 1;\n"},
      {"shebang stays first", LangId::JavaScript, "#!/usr/bin/env node\nmain();\n", named("fs", {"readFileSync"}),
       "#!/usr/bin/env node\nimport { readFileSync } from 'fs';\n\nmain();\n"},
      {"aliased member keeps its statement", LangId::Python, "from typing import List as L, Optional\n",
       named("typing", {"Dict"}), "from typing import Dict\nfrom typing import List as L, Optional\n"},
      {"merge into a recorded from-import", LangId::Python, "from typing import Optional\n",
       named("typing", {"Dict"}), "from typing import Dict, Optional\n"},
      {"docstring and future import stay first", LangId::Python,
       "\"\"\"Doc.\"\"\"\nfrom __future__ import annotations\nx = 1\n", named("os", {}),
       "\"\"\"Doc.\"\"\"\nfrom __future__ import annotations\n\nimport os\n\nx = 1\n"},
      {"shebang and docstring", LangId::Python, "#!/usr/bin/env python3\n\"\"\"Doc.\"\"\"\nx = 1\n",
       named("os", {}), "#!/usr/bin/env python3\n\"\"\"Doc.\"\"\"\n\nimport os\n\nx = 1\n"},
      {"stdlib before external", LangId::Python, "import requests\n", named("os", {}),
       "import os\n\nimport requests\n"},
      {"crlf file keeps crlf", LangId::Python, "import sys\r\nx = 1\r\n", named("zlib", {}),
       "import sys\r\nimport zlib\r\nx = 1\r\n"},
      {"rust path already bound", LangId::Rust, "use std::collections::HashMap;\n",
       named("std::collections", {"HashMap"}), std::nullopt},
      {"rust brace list already binds", LangId::Rust, "use std::collections::{HashMap, HashSet};\n",
       named("std::collections", {"HashSet"}), std::nullopt},
      {"rust bare path bound", LangId::Rust, "use std::env;\n", named("std::env", {}), std::nullopt},
      {"rust self binds the module", LangId::Rust, "use std::io::{self, Read};\n", named("std", {"io"}),
       std::nullopt},
      {"rust merge edits the list as written", LangId::Rust, "pub(crate) use std::io::{self, Read};\n",
       named("std::io", {"Write"}), "pub(crate) use std::io::{self, Read, Write};\n"},
      {"rust merge after a trailing comma", LangId::Rust, "use std::io::{\n    Read,\n};\n",
       named("std::io", {"Write"}), "use std::io::{\n    Read, Write,\n};\n"},
      {"rust attribute stays with its use", LangId::Rust,
       "#[cfg(unix)]\nuse std::os::unix::fs::PermissionsExt;\n", named("std::env", {}),
       "use std::env;\n#[cfg(unix)]\nuse std::os::unix::fs::PermissionsExt;\n"},
      {"go package clause first", LangId::Go, "package main\n", named("fmt", {}),
       "package main\n\nimport \"fmt\"\n"},
      {"go block entry", LangId::Go, "package main\n\nimport (\n\t\"fmt\"\n)\n", named("os", {}),
       "package main\n\nimport (\n\t\"fmt\"\n\t\"os\"\n)\n"},
      {"go bound", LangId::Go, "package main\n\nimport \"fmt\"\n", named("fmt", {}), std::nullopt},
      {"solidity after pragma", LangId::Solidity,
       "// SPDX-License-Identifier: MIT\npragma solidity ^0.8.0;\ncontract A {}\n", named("./B.sol", {}),
       "// SPDX-License-Identifier: MIT\npragma solidity ^0.8.0;\n\nimport \"./B.sol\";\n\ncontract A {}\n"},
      {"solidity key: same path already", LangId::Solidity, "import \"./B.sol\";\n", named("./B.sol", {}),
       std::nullopt},
      {"ruby magic comment stays first", LangId::Ruby, "# frozen_string_literal: true\n$verbose = false\n",
       named("timeout", {}), "# frozen_string_literal: true\n\nrequire 'timeout'\n\n$verbose = false\n"},
      {"ruby shebang alone keeps its rule", LangId::Ruby, "#!/usr/bin/env ruby\nputs 1\n", named("set", {}),
       "#!/usr/bin/env ruby\nrequire 'set'\n\nputs 1\n"},
      {"ruby licence above a blank line", LangId::Ruby, "# Copyright\n\n# Doc.\nclass A\nend\n", named("set", {}),
       "# Copyright\n\nrequire 'set'\n\n# Doc.\nclass A\nend\n"},
      {"rust inner doc and attributes first", LangId::Rust, "//! Crate doc.\n\n#![no_std]\n\n/// Item.\npub fn f() {}\n",
       named("core::fmt", {}), "//! Crate doc.\n\n#![no_std]\n\nuse core::fmt;\n\n/// Item.\npub fn f() {}\n"},
      {"c header guard holds the first include", LangId::C, "#ifndef A_H\n#define A_H\nint f(void);\n#endif\n",
       named("stddef.h", {}), "#ifndef A_H\n#define A_H\n\n#include <stddef.h>\n\nint f(void);\n#endif\n"},
      {"c include inside the guard is seen", LangId::C, "#ifndef A_H\n#define A_H\n#include <stddef.h>\n#endif\n",
       named("stddef.h", {}), std::nullopt},
      {"perl module after the pragmas", LangId::Perl, "package A;\nuse strict;\nuse warnings;\n\n1;\n",
       named("Carp", {}), "package A;\nuse strict;\nuse warnings;\nuse Carp;\n\n1;\n"},
      {"go block indentation as written", LangId::Go, "package a\n\nimport (\n    \"fmt\"\n    \"strings\"\n)\n",
       named("sort", {}), "package a\n\nimport (\n    \"fmt\"\n    \"sort\"\n    \"strings\"\n)\n"},
      {"lua module doc comment first", LangId::Lua, "--- Doc.\n-- @module pl.compat\nlocal compat = {}\n",
       named("pl.utils", {}), "--- Doc.\n-- @module pl.compat\n\nrequire(\"pl.utils\")\n\nlocal compat = {}\n"},
      {"kotlin first import above the KDoc", LangId::Kotlin, "package a\n\n/** Doc. */\nclass A\n", named("b.C", {}),
       "package a\n\nimport b.C\n\n/** Doc. */\nclass A\n"},
      {"kotlin import above the KDoc", LangId::Kotlin, "package a\n\nimport x.Y\n\n/** Doc. */\nclass A\n",
       named("z.W", {}), "package a\n\nimport x.Y\nimport z.W\n\n/** Doc. */\nclass A\n"},
      {"swift licence first", LangId::Swift, "// Licence.\n\nstruct A {}\n", named("Foundation", {}),
       "// Licence.\n\nimport Foundation\n\nstruct A {}\n"},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Parsed from the text alone, without a file on disk. The offsets in the plan count bytes of
    // file.source.
    const FileImports file = in_memory(c.lang, c.before);
    const AddPlan plan = plan_add_import(c.lang, file, c.request);
    // With nothing to add, the edit has no meaning, so only the flag is checked.
    if (!c.after) {
      EXPECT_TRUE(plan.already_present);
      continue;
    }
    ASSERT_FALSE(plan.already_present);
    std::string out = file.source;
    // The edit replaces a byte range of the old source. An empty range, with start equal to end,
    // makes it a pure insertion.
    out.replace(plan.edit.range.start, plan.edit.range.end - plan.edit.range.start, plan.edit.text);
    EXPECT_EQ(out, *c.after);
  }
}

// In a Vue file the import has to land inside the script element, directly below its opening tag,
// and not at the top of the file, which is the template. The relative path "./a" puts it in the
// Internal group.
TEST(AddImport, VueScriptStartAndGroups) {
  const FileImports file = in_memory(LangId::Vue, "<template><p/></template>\n<script>\nexport default {}\n</script>\n");
  const AddPlan plan = plan_add_import(LangId::Vue, file, named("./a", {"b"}));
  EXPECT_EQ(plan.group, ImportGroup::Internal);
  std::string out = file.source;
  // Uses only the start of the range, so the expected text also depends on the plan replacing
  // nothing.
  out.insert(plan.edit.range.start, plan.edit.text);
  EXPECT_EQ(out, "<template><p/></template>\n<script>\nimport { b } from './a';\nexport default {}\n</script>\n");
}

// Without a name, the module's statements are removed; with one, only that binding goes. The name
// is the one the code sees, so "import { a as b, c }" is cut by "b".
struct RemoveCase {
  const char* label;
  LangId lang;
  std::string before;
  std::string module;
  std::optional<std::string> name;
  std::string after;
};

// What remains must still be valid and otherwise untouched: separators go with their member, while
// comments, visibility, aliases and quote style stay. Removing the last binding takes the
// statement and its line end, so "import { a }" leaves only "x();". In Rust, cutting c from
// a::{b::{c}, d} empties the inner list, so the whole b entry goes and a::{d} is left, whereas a
// list with one name left keeps its braces. Attributes above a use are removed with it, since they
// would otherwise apply to the next item.
TEST(RemoveImport, CutsOnlyWhatIsNamed) {
  const std::vector<RemoveCase> cases = {
      {"one module of several", LangId::Python, "import os, sys\nx = 1\n", "os", std::nullopt, "import sys\nx = 1\n"},
      {"the last module of several", LangId::Python, "import os, sys\n", "sys", std::nullopt, "import os\n"},
      {"member beside an aliased one", LangId::Python, "from typing import List as L, Optional\n", "typing",
       "Optional", "from typing import List as L\n"},
      {"parenthesised members", LangId::Python, "from m import (\n    a,\n    b,\n)\n", "m", "b",
       "from m import (\n    a,\n)\n"},
      {"whole statements with crlf", LangId::Python, "import os\r\nimport sys\r\nimport os\r\n", "os",
       std::nullopt, "import sys\r\n"},
      {"last binding takes the statement", LangId::TypeScript, "import { a } from \"m\";\nx();\n", "m", "a", "x();\n"},
      {"named beside a default", LangId::TypeScript, "import D, { a } from \"m\";\n", "m", "a",
       "import D from \"m\";\n"},
      {"default beside named", LangId::TypeScript, "import D, { a } from \"m\";\n", "m", "D",
       "import { a } from \"m\";\n"},
      {"alias binding", LangId::TypeScript, "import { a as b, c } from 'm';\n", "m", "b", "import { c } from 'm';\n"},
      {"comment inside stays", LangId::TypeScript, "import { a, /* keep */ b } from 'm';\n", "m", "a",
       "import { /* keep */ b } from 'm';\n"},
      {"type specifier", LangId::TypeScript, "import { type A, b } from 'm';\n", "m", "A", "import { b } from 'm';\n"},
      {"rust one name of a list", LangId::Rust, "use std::collections::{HashMap, HashSet};\n", "std::collections",
       "HashMap", "use std::collections::{HashSet};\n"},
      {"rust keeps self and visibility", LangId::Rust, "pub(crate) use std::io::{self, Read, Write};\n", "std::io",
       "Read", "pub(crate) use std::io::{self, Write};\n"},
      {"rust plain path by name", LangId::Rust, "use std::collections::HashMap;\nfn main() {}\n", "std::collections",
       "HashMap", "fn main() {}\n"},
      {"rust attributes go with their use", LangId::Rust,
       "use std::env;\n#[cfg(unix)]\n#[allow(unused)]\nuse std::os::unix::fs::PermissionsExt;\nfn main() {}\n",
       "std::os::unix::fs::PermissionsExt", std::nullopt, "use std::env;\nfn main() {}\n"},
      {"rust nested list emptied", LangId::Rust, "use a::{b::{c}, d};\n", "a::b", "c", "use a::{d};\n"},
  };
  for (const RemoveCase& c : cases) {
    SCOPED_TRACE(c.label);
    const FileImports file = in_memory(c.lang, c.before);
    // Looks up by module alone; the name from the case is applied afterwards by remove_binding.
    const auto matches = find_matching_imports(c.lang, file, c.module, std::nullopt);
    // Tells a failed lookup apart from a wrong cut, and keeps the removal from running on no
    // matches.
    ASSERT_FALSE(matches.empty());
    // Both functions return the complete new source, unlike the add plan, which returns a single
    // edit to apply.
    const std::string out = c.name ? remove_binding(c.lang, file, matches, c.module, *c.name)
                                   : remove_statements(c.lang, file, matches, c.module);
    EXPECT_EQ(out, c.after);
  }
}

// Removing a name that is not bound gives back the source byte for byte. Module names are compared
// exactly, so the leading blank in " m" finds nothing instead of being trimmed.
TEST(RemoveImport, UnknownNameChangesNothing) {
  const FileImports file = in_memory(LangId::TypeScript, "import { a } from 'm';\n");
  const auto matches = find_matching_imports(LangId::TypeScript, file, "m", std::nullopt);
  EXPECT_EQ(remove_binding(LangId::TypeScript, file, matches, "m", "zz"), file.source);
  EXPECT_TRUE(find_matching_imports(LangId::TypeScript, file, " m", std::nullopt).empty());
}

// Fills just the parts that the key comparison below varies. An omitted import kind stays unset,
// which is different from an empty string.
ImportDetail::Structured detail(std::vector<std::string> named, std::vector<std::string> modifiers,
                                std::optional<std::string> import_kind = std::nullopt) {
  ImportDetail::Structured d;
  d.named = std::move(named);
  d.modifiers = std::move(modifiers);
  d.import_kind = std::move(import_kind);
  return d;
}

// Statements of languages whose handlers register later, built by hand.
ImportStatement structured(std::string module, ImportDetail::Structured d, ImportKind kind = ImportKind::Value) {
  ImportStatement st;
  st.module_path = std::move(module);
  // Must be copied before d is moved on the next line; in the other order the list would be read
  // from a moved-from object.
  st.names = d.named;
  st.detail.value = std::move(d);
  st.kind = kind;
  return st;
}

// Different spellings of the same import must compare equal, and imports that differ in meaning
// must not. The cases call unbound_part, which returns the part of a request that the existing
// statements do not provide, so an empty result means the import is present.
TEST(ImportKeys, StructuredLanguagesCompareByKey) {
  struct Case {
    const char* label;
    LangId lang;
    ImportStatement existing;
    ImportRequest request;
    bool present;
  };
  // One request for the static member a.b.C.m has to match both records: the whole path as the
  // module, and module a.b.C with the name m.
  ImportRequest java_static = named("a.b.C.m", {});
  java_static.modifiers = {"static"};
  // The request marks the wildcard with a default import of "*", while the record has it in the
  // path "a.b.*" and as a modifier.
  ImportRequest java_star = named("a.b", {});
  java_star.default_import = "*";
  // Sets neither quote style nor kind, so it must be read as a single-quoted require to match the
  // record. Asking for double quotes, as below, makes it a different import.
  ImportRequest ruby = named("json", {});
  ImportRequest ruby_double = named("json", {});
  ruby_double.modifiers = {"quote:double"};
  // No kind is given, and that counts as a system include; only an explicit "local" sets the
  // request apart from <stdio.h>.
  ImportRequest c_bare = named("stdio.h", {});
  ImportRequest c_local = named("stdio.h", {});
  c_local.import_kind = "local";
  // The existing statement lists its modifiers as a, b. The reversed order must not match, whereas
  // the Scala names x, y and y, x do.
  ImportRequest reordered = named("X", {});
  reordered.modifiers = {"b", "a"};
  const std::vector<Case> cases = {
      {"java static member recorded whole", LangId::Java,
       structured("a.b.C.m", detail({}, {"static"})), java_static, true},
      {"java static member recorded split", LangId::Java,
       structured("a.b.C", detail({"m"}, {"static"})), java_static, true},
      {"java star is the wildcard", LangId::Java, structured("a.b.*", detail({}, {"wildcard"})), java_star, true},
      {"ruby default quote and kind", LangId::Ruby,
       structured("json", detail({}, {"quote:single"}, "require"), ImportKind::SideEffect), ruby,
       true},
      {"ruby double quote differs", LangId::Ruby,
       structured("json", detail({}, {"quote:single"}, "require"), ImportKind::SideEffect),
       ruby_double, false},
      {"c bare header is a system include", LangId::C,
       structured("stdio.h", detail({}, {}, "system"), ImportKind::SideEffect), c_bare, true},
      {"c local is not system", LangId::C, structured("stdio.h", detail({}, {}, "system"), ImportKind::SideEffect),
       c_local, false},
      {"modifier order matters", LangId::CSharp, structured("X", detail({}, {"a", "b"})), reordered, false},
      {"name order does not", LangId::Scala, structured("a.b", detail({"y", "x"}, {})), named("a.b", {"x", "y"}),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<ImportStatement> imports = {c.existing};
    // No value left over means that everything requested is bound, hence the negation.
    EXPECT_EQ(!unbound_part(c.lang, imports, c.request).has_value(), c.present);
  }
}

// Sorting goes by the bound name, not by the text: the keys are b, c for "type c" and z for "a as
// z", so the last comes at the end although its text begins with a. Presence accepts either side
// of an alias, a or b for "a as b", and compares exactly, without trimming blanks.
TEST(ImportMatching, SortAndPresence) {
  std::vector<std::string> specs = {"b", "a as z", "type c"};
  sort_specifiers_by_binding(specs);
  EXPECT_EQ(specs, (std::vector<std::string>{"b", "type c", "a as z"}));
  const std::vector<std::string> have = {"a as b"};
  EXPECT_TRUE(specifier_present(have, "a"));
  EXPECT_TRUE(specifier_present(have, "b"));
  EXPECT_FALSE(specifier_present(have, " b"));
}

// These guards decide whether imports can be treated as one run. The text between two statements
// may hold blanks and comments; anything else is Code and separates them.
TEST(EditGuards, GapsRegionsAndGroups) {
  EXPECT_EQ(classify_gap("/*/ x */", LangId::TypeScript, 0, 8), GapKind::Comments);
  // A comment that never closes counts as Code, since its extent cannot be known.
  EXPECT_EQ(classify_gap("/* x", LangId::TypeScript, 0, 4), GapKind::Code);
  // The range ends at byte 9, right behind the closing brackets, so the b after it is not looked
  // at.
  EXPECT_EQ(classify_gap("--[[ a ]] b", LangId::Lua, 0, 9), GapKind::Comments);
  EXPECT_EQ(classify_gap(" \n\t", LangId::Python, 0, 3), GapKind::Blank);
  EXPECT_EQ(classify_gap("# c\nx", LangId::Python, 0, 5), GapKind::Code);
  // A range that starts after its end also counts as Code, which gives the overlap case further
  // down its answer.
  EXPECT_EQ(classify_gap("ab", LangId::Python, 2, 1), GapKind::Code);

  // Builds a statement with a range and nothing else, as the region check is given the source and
  // language separately.
  auto at = [](std::size_t s, std::size_t e) {
    ImportStatement st;
    st.byte_range = {s, e};
    return st;
  };
  // The three directives cover bytes 0 to 8, 14 to 22 and 34 to 42. Between A and B lies only a
  // comment, between B and D a class.
  const std::string src = "using A;\n// c\nusing B;\nclass C {}\nusing D;";
  EXPECT_FALSE(imports_span_multiple_regions(src, LangId::CSharp, std::vector{at(0, 8), at(14, 22)}));
  EXPECT_TRUE(imports_span_multiple_regions(src, LangId::CSharp, std::vector{at(14, 22), at(34, 42)}));
  // These ranges overlap, so the gap would run from 8 back to 4; they are reported as separate
  // regions instead of as one.
  EXPECT_TRUE(imports_span_multiple_regions(src, LangId::CSharp, std::vector{at(0, 8), at(4, 12)}));

  // A group covers its own prefix and whatever follows a backslash. ModelsX merely begins with the
  // same letters and is a different namespace.
  EXPECT_TRUE(php_group_covers("App\\Models", "App\\Models"));
  EXPECT_TRUE(php_group_covers("App\\Models", "App\\Models\\User"));
  EXPECT_FALSE(php_group_covers("App\\Models", "App\\ModelsX"));
}

// No reason means the path is accepted. The absolute form is reported ahead of the separator, so
// "\X" in C# gives the absolute reason, though a plain backslash gives the filesystem one. "a..b"
// is refused for Java even without a slash. PHP accepts backslashes as its namespace separator, C
// accepts relative paths with slashes, and Python's "/x" gives no error here.
TEST(EditGuards, ModulePathsByLanguage) {
  struct Case {
    LangId lang;
    const char* module;
    std::optional<std::string_view> reason;
  };
  const std::string_view fs = "filesystem paths are not allowed for this language";
  const std::string_view abs = "absolute paths are not allowed for this language";
  const std::string_view up = "parent path traversal segments are not allowed for this language";
  const std::vector<Case> cases = {
      {LangId::Java, "a/b", fs},        {LangId::Java, "C:x", abs},         {LangId::Java, "a..b", up},
      {LangId::Java, "", std::nullopt}, {LangId::Php, "App\\X", std::nullopt}, {LangId::CSharp, "App\\X", fs},
      {LangId::CSharp, "\\X", abs},     {LangId::C, "/usr/x.h", abs},       {LangId::Cpp, "c:\\x.h", abs},
      {LangId::C, "sys/x.h", std::nullopt}, {LangId::Python, "/x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(module_path_error(c.lang, c.module), c.reason) << c.module;

  // The blanks outside the delimiters are dropped and the delimiters give the kind. Without
  // delimiters the text is kept as it is, so " a.h" retains its blank.
  EXPECT_EQ(split_include_spec(" <stdio.h> ").path, "stdio.h");
  EXPECT_EQ(split_include_spec("\"a.h\"").kind, std::optional<std::string>("local"));
  EXPECT_EQ(split_include_spec(" a.h").path, " a.h");
}

}  // namespace
}  // namespace qor::imports
