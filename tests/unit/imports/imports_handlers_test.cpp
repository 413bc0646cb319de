// Each handler's collection: one table per language family of source -> statements.
#include <gtest/gtest.h>

#include "imports/mod/es.h"
#include "imports/mod/go.h"
#include "imports_test_support.h"

namespace qor::imports::test {
namespace {

using parser::LangId;
// Short names for the kind and group columns. A row is an aggregate, so position gives the
// meaning: module path, names, default name, namespace name, kind, group, raw text, then
// optionally the fully-recorded flag and the alias. Swapping the default and namespace columns
// would still compile.
constexpr auto V = ImportKind::Value;
constexpr auto T = ImportKind::Type;
constexpr auto SE = ImportKind::SideEffect;
constexpr auto Std = ImportGroup::Stdlib;
constexpr auto Ext = ImportGroup::External;
constexpr auto Int = ImportGroup::Internal;
// Fills an optional column for which no value is expected. It differs from an empty string, which
// would mean a value that is present but empty.
constexpr std::nullopt_t none = std::nullopt;

// Stateless fixture that carries the case parameter. Each language suite instantiates this one
// class, and the suite prefix keeps apart case names used twice, such as namespace.
class Collect : public ::testing::TestWithParam<CollectCase> {};

// Compares the whole list in order, so an extra, missing or reordered statement fails. An empty
// expected list asserts that nothing was collected.
TEST_P(Collect, GivesTheStatements) {
  const CollectCase& c = GetParam();
  EXPECT_EQ(observed(c.source, collect(c.lang, c.source)), c.want);
}

// The Type kind comes from `import type` before the whole clause; an inline `type FC` stays in the
// specifier text and the statement remains a Value. A statement that binds nothing is a
// SideEffect, which puts `import {} from './m'` beside `import ''`. Attributes or a comment inside
// the statement clear the final flag, because a line printed from the record would lose them. A
// comment after the semicolon lies outside the raw text and leaves the flag set.
INSTANTIATE_TEST_SUITE_P(
    Es, Collect,
    ::testing::Values(
        CollectCase{"side_effect", LangId::TypeScript, "import './styles.css';\n",
                    {{"./styles.css", {}, none, none, SE, Int, "import './styles.css';"}}},
        CollectCase{"default_alias_and_inline_type", LangId::TypeScript,
                    "import React, { useState as use, type FC } from 'react';",
                    {{"react", {"useState as use", "type FC"}, "React", none, V, Ext,
                      "import React, { useState as use, type FC } from 'react';"}}},
        CollectCase{"type_only_without_semicolon", LangId::TypeScript, "import type { A, B } from '../types'\nlet x = 1;\n",
                    {{"../types", {"A", "B"}, none, none, T, Int, "import type { A, B } from '../types'"}}},
        CollectCase{"namespace", LangId::TypeScript, "import * as path from 'node:path'",
                    {{"node:path", {}, none, "path", V, Ext, "import * as path from 'node:path'"}}},
        CollectCase{"require_and_reexports_are_not_imports", LangId::TypeScript,
                    "import x = require('y');\nexport * from './z';\nexport { a } from './a';\n", {}},
        CollectCase{"nested_imports_are_not_collected", LangId::TypeScript,
                    "declare module 'm' {\n  import { a } from 'b';\n}\nfunction f() { return import('c'); }\n", {}},
        CollectCase{"attributes_are_not_recorded", LangId::TypeScript,
                    "import data from './d.json' with { type: 'json' };",
                    {{"./d.json", {}, "data", none, V, Int, "import data from './d.json' with { type: 'json' };", false}}},
        CollectCase{"comment_inside_is_not_recorded", LangId::TypeScript,
                    "import { a, /* keep */ c } from \"x\";\nimport { d } from 'x'; // after\n",
                    {{"x", {"a", "c"}, none, none, V, Ext, "import { a, /* keep */ c } from \"x\";", false},
                     {"x", {"d"}, none, none, V, Ext, "import { d } from 'x';"}}},
        CollectCase{"empty_path", LangId::TypeScript, "import '';", {{"", {}, none, none, SE, Ext, "import '';"}}},
        CollectCase{"empty_braces_bind_nothing", LangId::TypeScript, "import {} from './m';",
                    {{"./m", {}, none, none, SE, Int, "import {} from './m';"}}},
        CollectCase{"tsx", LangId::Tsx, "import type Props from './props';\nconst C = () => <div/>;\n",
                    {{"./props", {}, "Props", none, T, Int, "import type Props from './props';"}}},
        CollectCase{"javascript_default_and_namespace", LangId::JavaScript,
                    "import def, * as ns from \"./m.js\";\nimport { default as X } from 'y';\n",
                    {{"./m.js", {}, "def", "ns", V, Int, "import def, * as ns from \"./m.js\";"},
                     {"y", {"default as X"}, none, none, V, Ext, "import { default as X } from 'y';"}}}),
    case_name);

// The name in `"./q.sol" as Q` goes to the trailing alias column, not to the namespace column that
// `* as N` fills, so the two forms stay distinguishable. With the alias the kind is Value; the
// bare path is a SideEffect. A path without a leading dot, such as lib/n.sol, is External.
INSTANTIATE_TEST_SUITE_P(
    Solidity, Collect,
    ::testing::Values(
        CollectCase{"names_with_alias", LangId::Solidity, "import { A as B, C } from \"./x.sol\";",
                    {{"./x.sol", {"A as B", "C"}, none, none, V, Int, "import { A as B, C } from \"./x.sol\";"}}},
        CollectCase{"path_only_is_side_effect", LangId::Solidity, "import \"./y.sol\";",
                    {{"./y.sol", {}, none, none, SE, Int, "import \"./y.sol\";"}}},
        // A single-quoted path is the same path as a double-quoted one.
        CollectCase{"single_quoted_path", LangId::Solidity, "import { A } from './z.sol';",
                    {{"./z.sol", {"A"}, none, none, V, Int, "import { A } from './z.sol';"}}},
        CollectCase{"namespace", LangId::Solidity, "import * as N from \"lib/n.sol\";",
                    {{"lib/n.sol", {}, none, "N", V, Ext, "import * as N from \"lib/n.sol\";"}}},
        CollectCase{"path_alias", LangId::Solidity, "pragma solidity ^0.8.0;\nimport \"./q.sol\" as Q;\n",
                    {{"./q.sol", {}, none, none, V, Int, "import \"./q.sol\" as Q;", true, "Q"}}}),
    case_name);

// What the record cannot hold is left out and the flag is cleared: `import os, sys` keeps os, and
// `List as L, Optional` keeps Optional. When nothing would remain, as in `import numpy as np`,
// there is no statement. The standard library test compares the whole first segment with case, so
// json5 and cprofile are External while os.path and cProfile are Stdlib.
INSTANTIATE_TEST_SUITE_P(
    Python, Collect,
    ::testing::Values(
        CollectCase{"dotted", LangId::Python, "import os.path\n", {{"os.path", {}, none, none, V, Std, "import os.path"}}},
        CollectCase{"further_modules_are_not_recorded", LangId::Python, "import os, sys\n",
                    {{"os", {}, none, none, V, Std, "import os, sys", false}}},
        CollectCase{"aliased_module_only_is_no_statement", LangId::Python, "import numpy as np\n", {}},
        CollectCase{"relative_dot", LangId::Python, "from . import views\n",
                    {{".", {"views"}, none, none, V, Int, "from . import views"}}},
        CollectCase{"relative_package", LangId::Python, "from ..pkg.mod import a, b\n",
                    {{"..pkg.mod", {"a", "b"}, none, none, V, Int, "from ..pkg.mod import a, b"}}},
        CollectCase{"aliased_member_is_not_recorded", LangId::Python, "from typing import List as L, Optional\n",
                    {{"typing", {"Optional"}, none, none, V, Std, "from typing import List as L, Optional", false}}},
        CollectCase{"wildcard_is_not_recorded", LangId::Python, "from collections.abc import *\n",
                    {{"collections.abc", {}, none, none, V, Std, "from collections.abc import *", false}}},
        CollectCase{"comment_in_parentheses_is_not_recorded", LangId::Python, "from m import (a,\n    b,  # why\n)\n",
                    {{"m", {"a", "b"}, none, none, V, Ext, "from m import (a,\n    b,  # why\n)", false}}},
        CollectCase{"future_and_nested_are_not_collected", LangId::Python,
                    "from __future__ import annotations\ndef f():\n    import json\nif x:\n    import re\n", {}},
        CollectCase{"stdlib_by_whole_first_segment", LangId::Python,
                    "import cProfile\nimport cprofile\nimport Requests\nimport json5\n",
                    {{"cProfile", {}, none, none, V, Std, "import cProfile"},
                     {"cprofile", {}, none, none, V, Ext, "import cprofile"},
                     {"Requests", {}, none, none, V, Ext, "import Requests"},
                     {"json5", {}, none, none, V, Ext, "import json5"}}}),
    case_name);

// The module path keeps the full text after `use`, braces and alias included, and the names column
// repeats the list members that are plain paths. For `a::{b as c, d, e::{f}, *}` that leaves d,
// with the flag cleared. Visibility is stored in the default column as "pub"; `pub(crate)` is
// shortened to the same word, so its flag is cleared too. Leading colons make `::std::fmt`
// External.
INSTANTIATE_TEST_SUITE_P(
    Rust, Collect,
    ::testing::Values(
        CollectCase{"plain_path", LangId::Rust, "use std::collections::HashMap;\n",
                    {{"std::collections::HashMap", {}, none, none, V, Std, "use std::collections::HashMap;"}}},
        CollectCase{"grouped_keeps_braces", LangId::Rust, "use std::collections::{HashMap, HashSet};\n",
                    {{"std::collections::{HashMap, HashSet}", {"HashMap", "HashSet"}, none, none, V, Std,
                      "use std::collections::{HashMap, HashSet};"}}},
        CollectCase{"self_in_list_is_not_recorded", LangId::Rust, "use crate::a::{b::C, d, self};\n",
                    {{"crate::a::{b::C, d, self}", {"b::C", "d"}, none, none, V, Int, "use crate::a::{b::C, d, self};",
                      false}}},
        CollectCase{"aliased_and_nested_members_are_not_recorded", LangId::Rust, "use a::{b as c, d, e::{f}, *};\n",
                    {{"a::{b as c, d, e::{f}, *}", {"d"}, none, none, V, Ext, "use a::{b as c, d, e::{f}, *};", false}}},
        CollectCase{"alias", LangId::Rust, "use other_lib::Thing as Other;\n",
                    {{"other_lib::Thing as Other", {}, none, none, V, Ext, "use other_lib::Thing as Other;"}}},
        CollectCase{"restricted_visibility_is_not_recorded", LangId::Rust, "pub(crate) use super::x;\npub use crate::y;\n",
                    {{"super::x", {}, "pub", none, V, Int, "pub(crate) use super::x;", false},
                     {"crate::y", {}, "pub", none, V, Int, "pub use crate::y;"}}},
        CollectCase{"wildcard_and_bare_list_are_no_statement", LangId::Rust, "use super::*;\nuse {a, b};\n", {}},
        CollectCase{"nested_uses_are_not_collected", LangId::Rust,
                    "mod m { use std::fmt; }\nfn f() { use std::io; }\nextern crate alloc;\n", {}},
        CollectCase{"leading_colons_and_alloc", LangId::Rust, "use ::std::fmt;\nuse alloc::vec::Vec;\n",
                    {{"::std::fmt", {}, none, none, V, Ext, "use ::std::fmt;"},
                     {"alloc::vec::Vec", {}, none, none, V, Std, "use alloc::vec::Vec;"}}}),
    case_name);

// A statement is one import spec, not the declaration, so the raw text has no `import` keyword
// even for a single import. The package name, including `_` and `.`, sits in the default column.
// The path myapp/internal/db counts as Stdlib, while x.y/fmt, with a dot in its first segment, is
// External.
INSTANTIATE_TEST_SUITE_P(
    Go, Collect,
    ::testing::Values(
        CollectCase{"single", LangId::Go, "package main\n\nimport \"fmt\"\n",
                    {{"fmt", {}, none, none, V, Std, "\"fmt\""}}},
        CollectCase{"block_with_package_names", LangId::Go,
                    "package main\n\nimport (\n\t\"fmt\"\n\tf \"x.y/fmt\"\n\t_ \"embed\"\n\t. \"math\"\n)\n",
                    {{"fmt", {}, none, none, V, Std, "\"fmt\""},
                     {"x.y/fmt", {}, "f", none, V, Ext, "f \"x.y/fmt\""},
                     {"embed", {}, "_", none, V, Std, "_ \"embed\""},
                     {"math", {}, ".", none, V, Std, ". \"math\""}}},
        CollectCase{"raw_string_path_is_not_collected", LangId::Go, "package main\n\nimport `fmt`\nimport \"myapp/internal/db\"\n",
                    {{"myapp/internal/db", {}, none, none, V, Std, "\"myapp/internal/db\""}}}),
    case_name);

// The block range runs from the first spec to the end of the last one. It leaves out the
// parentheses, the tab before the first spec and the newline before the closing parenthesis.
TEST(GoBlock, RangeLiesInsideTheParentheses) {
  const std::string source = "package main\n\nimport (\n\t\"fmt\"\n\tf \"x.y/fmt\"\n\t_ \"embed\"\n)\n";
  ImportBlock block = collect(LangId::Go, source);
  // Stops the test here when there is no range, because the next step dereferences the optional.
  ASSERT_TRUE(block.byte_range);
  EXPECT_EQ(source.substr(block.byte_range->start, block.byte_range->end - block.byte_range->start),
            "\"fmt\"\n\tf \"x.y/fmt\"\n\t_ \"embed\"");
}

// The grouped range covers the first parenthesised declaration, keyword included. The span runs
// from the first import declaration to the last, across the function between them. Here these are
// 40 to 57 and 14 to 75.
TEST(GoDeclarations, GroupedRangeSpanAndInside) {
  const std::string source =
      "package main\n\nimport \"os\"\n\nfunc a() {}\n\nimport (\n\t\"fmt\"\n)\n\nimport (\n\t\"io\"\n)\n";
  parser::Tree tree = parse(LangId::Go, source);
  const std::size_t single = source.find("import \"os\""), block = source.find("import (");
  // The search starts at the block, since the `)` of `func a()` comes earlier. Adding one makes
  // the ends exclusive.
  const std::size_t block_end = source.find(')', block) + 1, last_end = source.rfind(')') + 1;
  EXPECT_EQ(go_grouped_import_range(tree), (ByteRange{block, block_end}));
  EXPECT_EQ(go_import_declarations_span(tree), (ByteRange{single, last_end}));
  // Both edges are outside: offsets 40 and 57 give false, 41 and 56 give true. A position in the
  // ungrouped import is not inside either.
  struct { std::size_t offset; bool inside; } cases[] = {
      {block, false}, {block + 1, true}, {block_end - 1, true}, {block_end, false}, {single + 1, false}};
  for (const auto& c : cases) EXPECT_EQ(go_offset_in_grouped_import(tree, c.offset), c.inside) << c.offset;
  parser::Tree no_imports = parse(LangId::Go, "package main\n");
  EXPECT_FALSE(go_grouped_import_range(no_imports));
  EXPECT_FALSE(go_import_declarations_span(no_imports));
}

// Offsets must count from the start of the component, not of the script. The template text that
// reads like an import must yield nothing.
TEST(Vue, ScriptStatementsAreOffsetIntoTheComponent) {
  const std::string source =
      "<template>\n  <div>import nothing from 'here'</div>\n</template>\n"
      "<script setup lang=\"ts\">\nimport { ref } from 'vue'\nimport Foo from './Foo.vue'\n</script>\n";
  ImportBlock block = collect(LangId::Vue, source);
  EXPECT_EQ(observed(source, block),
            (std::vector<Want>{{"vue", {"ref"}, none, none, V, Ext, "import { ref } from 'vue'"},
                               {"./Foo.vue", {}, "Foo", none, V, Int, "import Foo from './Foo.vue'"}}));
  auto region = vue_script_region(parse(LangId::Vue, source));
  ASSERT_TRUE(region);
  // Ends are exclusive, so a statement may end exactly where the region does.
  for (const auto& st : block.imports) {
    EXPECT_GE(st.byte_range.start, region->start);
    EXPECT_LE(st.byte_range.end, region->end);
  }
}

// With two scripts there is no single region, so neither one's imports are collected. The error
// tells this apart from a component without a script.
TEST(Vue, SeveralOrNoScriptsGiveNoImports) {
  const std::string two =
      "<script setup>\nimport { ref } from 'vue'\n</script>\n<script>\nimport A from './a'\nexport default {}\n</script>\n";
  EXPECT_EQ(vue_script_region(parse(LangId::Vue, two)), tl::unexpected(VueScriptError::Ambiguous));
  ImportBlock block = collect(LangId::Vue, two);
  EXPECT_TRUE(block.imports.empty());
  EXPECT_FALSE(block.byte_range);

  const std::string none_ = "<template><p>hi</p></template>\n";
  EXPECT_EQ(vue_script_region(parse(LangId::Vue, none_)), tl::unexpected(VueScriptError::Missing));
  EXPECT_TRUE(collect(LangId::Vue, none_).imports.empty());

  // An empty script is a valid region of zero length, not an error: start and end are both 8,
  // right after `<script>`.
  const std::string empty_script = "<script></script>\n";
  auto region = vue_script_region(parse(LangId::Vue, empty_script));
  ASSERT_TRUE(region);
  EXPECT_EQ(region->start, region->end);
  EXPECT_EQ(region->start, empty_script.find("</script>"));
}

}  // namespace
}  // namespace qor::imports::test
