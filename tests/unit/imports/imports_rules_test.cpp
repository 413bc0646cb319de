// The shared rules: specifier name and alias, specifier order, the duplicate test, the insert
// position, the printers and the registry.
#include <gtest/gtest.h>

#include <algorithm>

#include "imports/mod/es.h"
#include "imports/mod/go.h"
#include "imports/mod/python.h"
#include "imports/mod/rust.h"
#include "imports_test_support.h"

namespace qor::imports::test {
namespace {

using parser::LangId;
using Names = std::vector<std::string>;

// The name is what is left after an optional leading `type` and any `as` part are removed; the
// alias falls back to the name when there is no `as`. The word `type` is a keyword here only if
// white space and another word follow, so "type " is a specifier named type and "typeX" keeps its
// prefix.
TEST(Specifier, NameAndAlias) {
  struct { std::string_view text, name, alias; } cases[] = {
      {"Foo", "Foo", "Foo"},
      {"type Foo as Bar", "Foo", "Bar"},
      {"  type  x as y ", "x", "y"},
      {"default as X", "default", "X"},
      {"a  as b", "a", "b"},
      {"type", "type", "type"},
      {"type ", "type", "type"},
      {"typeX as Y", "typeX", "Y"},
      {"\u00a0a as b\u00a0", "a", "b"},  // Unicode white space is trimmed too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(specifier_name(c.text), c.name) << c.text;
    EXPECT_EQ(specifier_alias(c.text), c.alias) << c.text;
  }
}

// Names are compared before full texts. "a", "a as z" and "type a" all have the name a, so they
// stay together ahead of "ab" and are ordered among themselves by text. "B" comes first because
// upper-case letters have lower byte values than lower-case ones.
TEST(Specifier, OrderIsByteOrderOfNamesThenTexts) {
  Names names = {"b", "ab", "type a", "B", "a as z", "a"};
  sort_specifiers(names);
  EXPECT_EQ(names, (Names{"B", "a", "a as z", "type a", "ab", "b"}));
  EXPECT_EQ(compare_specifiers("x", "x"), std::strong_ordering::equal);
  EXPECT_EQ(compare_specifiers("\xc3\xa9", "z"), std::strong_ordering::greater);  // bytes, not signed chars
}

// The statements every duplicate-test case runs against.
constexpr std::string_view kPresentSource =
    "import a, { b as c, d } from 'm';\n"
    "import type { T } from 't';\n"
    "import 's';\n"
    "import * as ns from 'n';\n"
    "import D, * as N from 'dn';\n"
    "import { x } from 'named';\n";

// A name matches by its own name or by its alias, and the requested type-only flag must agree with
// the statement's kind in both directions. A request with no bindings is met by a side-effect
// import, not by one that binds names. A default that differs does not rule the statement out if
// the requested names are there: asking for q and d from m succeeds through d, while q alone
// fails.
TEST(ImportAlreadyPresent, Table) {
  const ImportBlock block = collect(LangId::TypeScript, kPresentSource);
  // Without this check, a collector that found nothing would still satisfy the rows that expect
  // false.
  ASSERT_EQ(block.imports.size(), 6u);
  // One typed empty optional serves both the default and the namespace column.
  const std::optional<std::string_view> no;
  struct {
    const char* what;
    std::string_view module;
    Names names;
    std::optional<std::string_view> def, ns;
    bool type_only, present;
  } cases[] = {
      {"name", "m", {"b"}, no, no, false, true},
      {"name given by its alias", "m", {"c"}, no, no, false, true},
      {"one name missing", "m", {"d", "z"}, no, no, false, false},
      {"module compared byte for byte", "M", {"d"}, no, no, false, false},
      {"default", "m", {}, "a", no, false, true},
      {"other default falls back to names", "m", {"d"}, "q", no, false, true},
      {"other default alone", "m", {}, "q", no, false, false},
      {"type-only of a type import", "t", {"T"}, no, no, true, true},
      {"value of a type import", "t", {"T"}, no, no, false, false},
      {"type-only of a value import", "m", {"d"}, no, no, true, false},
      {"bare of a side-effect import", "s", {}, no, no, false, true},
      {"names of a side-effect import", "s", {"q"}, no, no, false, false},
      {"bare of a named import", "named", {}, no, no, false, false},
      {"namespace", "n", {}, no, "ns", false, true},
      {"other namespace", "n", {}, no, "other", false, false},
      {"default and namespace", "dn", {}, "D", "N", false, true},
      {"default and other namespace", "dn", {}, "D", "X", false, false},
      {"default, namespace and a missing name", "dn", {"q"}, "D", "N", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(import_already_present(block.imports, c.module, c.names, c.def, c.ns, c.type_only), c.present) << c.what;
}

// One row of the insert table. The source is both collected and searched, and the expected
// position is an offset followed by two flags. The first flag is true in the single row where the
// import opens a new group after existing ones. The second is true in the three rows where a new
// group is followed by other text.
struct InsertCase {
  const char* what;
  LangId lang;
  std::string source;
  ImportGroup group;
  std::string module;
  bool type_only;
  InsertPosition want;
};

// The offsets follow from line lengths: `import a from 'a';` has 18 bytes, so the next line starts
// at 19 with a newline or a lone carriage return and at 20 with both. Modules are ordered within
// their group, and for the same module a value import goes before the existing statement and a
// type-only one after it. If a comment follows on the line, or the file ends there, the offset
// stays at 18, directly behind the semicolon.
TEST(FindInsertOffset, Table) {
  const std::string two = "import a from 'a';\nimport c from 'c';\n";
  const std::string crlf = "import a from 'a';\r\nimport c from 'c';\r\n";
  const InsertCase cases[] = {
      {"empty file", LangId::TypeScript, "", ImportGroup::External, "x", false, {0, false, false}},
      {"text without imports", LangId::TypeScript, "const x = 1;\n", ImportGroup::External, "x", false, {0, false, true}},
      {"group lower than all", LangId::Python, "x = 0\nimport requests\n", ImportGroup::Stdlib, "sys", false,
       {6, false, true}},
      {"group higher than all", LangId::Python, "import os\nimport requests\nx = 1\n", ImportGroup::Internal, ".m",
       false, {26, true, true}},
      {"between a and c", LangId::TypeScript, two, ImportGroup::External, "b", false, {19, false, false}},
      {"after all of its group", LangId::TypeScript, two, ImportGroup::External, "d", false, {38, false, false}},
      {"type-only after its value import", LangId::TypeScript, two, ImportGroup::External, "a", true, {19, false, false}},
      {"value before the same module", LangId::TypeScript, two, ImportGroup::External, "c", false, {19, false, false}},
      {"crlf line end", LangId::TypeScript, crlf, ImportGroup::External, "a", true, {20, false, false}},
      {"crlf after the last", LangId::TypeScript, crlf, ImportGroup::External, "d", false, {40, false, false}},
      {"lone carriage return", LangId::TypeScript, "import a from 'a';\rlet x;", ImportGroup::External, "b", false,
       {19, false, false}},
      {"trailing comment stays after", LangId::TypeScript, "import a from 'a'; // why\n", ImportGroup::External, "b",
       false, {18, false, false}},
      {"statement at the end of the file", LangId::TypeScript, "import a from 'a';", ImportGroup::External, "b", false,
       {18, false, false}},
  };
  for (const auto& c : cases) {
    // The statements hold offsets into this exact text, so the same string has to be passed to the
    // search.
    const ImportBlock block = collect(c.lang, c.source);
    EXPECT_EQ(find_insert_offset(c.source, block.imports, c.group, c.module, c.type_only), c.want) << c.what;
  }
}

// Runs through combinations of the three bindings and the type-only flag. Specifiers come out
// sorted whatever order they were given in: b, A, `a as c` prints as A, `a as c`, b. When nothing
// is bound, the type-only flag has no effect and the line is the bare side-effect form.
TEST(Printers, EsTable) {
  const Names names = {"b", "A", "a as c"};
  const Names none;
  struct { bool names, def, ns, type_only; std::string want; } cases[] = {
      {true, true, true, false, "import D, { A, a as c, b }, * as N from 'm';"},
      {true, true, false, false, "import D, { A, a as c, b } from 'm';"},
      {true, false, true, false, "import { A, a as c, b }, * as N from 'm';"},
      {true, false, false, false, "import { A, a as c, b } from 'm';"},
      {false, true, true, false, "import D, * as N from 'm';"},
      {false, true, false, false, "import D from 'm';"},
      {false, false, true, false, "import * as N from 'm';"},
      {false, false, false, false, "import 'm';"},
      {false, true, false, true, "import type D from 'm';"},
      {true, false, false, true, "import type { A, a as c, b } from 'm';"},
      {false, false, false, true, "import 'm';"},
  };
  for (const auto& c : cases) {
    // A fresh spec for each row, so that no optional set by an earlier row remains.
    ImportSpec spec;
    spec.module = "m";
    spec.names = c.names ? names : none;
    if (c.def) spec.default_import = "D";
    if (c.ns) spec.namespace_ = "N";
    spec.type_only = c.type_only;
    EXPECT_EQ(generate_es_import_line(spec), c.want);
  }
}

// The Solidity part changes one spec step by step, removing the binding that was printed to show
// which form comes next. Names take precedence over the namespace, so N does not appear in the
// first line. Solidity names keep the order given, unlike those of the Python and Rust lines
// below.
TEST(Printers, OtherLanguages) {
  const Names sol_names = {"B", "A as Z"};
  ImportSpec spec;
  spec.module = "./x.sol";
  spec.names = sol_names;
  spec.namespace_ = "N";
  EXPECT_EQ(generate_solidity_import_line(spec), "import { B, A as Z } from \"./x.sol\";");
  spec.names = {};
  EXPECT_EQ(generate_solidity_import_line(spec), "import * as N from \"./x.sol\";");
  // The namespace is cleared before the alias is set, so the alias form is tested alone.
  spec.namespace_.reset();
  spec.alias = "Q";
  EXPECT_EQ(generate_solidity_import_line(spec), "import \"./x.sol\" as Q;");
  spec.alias.reset();
  EXPECT_EQ(generate_solidity_import_line(spec), "import \"./x.sol\";");

  // Sorting is by bytes, which puts B before a. With no names the form changes from `from m
  // import` to plain `import m`.
  const Names py = {"b", "B", "a"};
  EXPECT_EQ(generate_named_import_line(LangId::Python, "m", py, false), "from m import B, a, b");
  EXPECT_EQ(generate_named_import_line(LangId::Python, "m", {}, false), "import m");

  // A single name keeps its braces, so the printed form does not depend on the number of names.
  // Without names the module itself is the path.
  const Names rs = {"Write", "Display"}, one = {"Write"};
  EXPECT_EQ(generate_named_import_line(LangId::Rust, "std::fmt", rs, false), "use std::fmt::{Display, Write};");
  EXPECT_EQ(generate_named_import_line(LangId::Rust, "std::fmt", one, false), "use std::fmt::{Write};");
  EXPECT_EQ(generate_named_import_line(LangId::Rust, "std::fmt", {}, false), "use std::fmt;");

  // Go takes its package name from the parameter that holds the default import elsewhere, matching
  // the column in which the collector stores it.
  EXPECT_EQ(generate_import_line_from_parts(LangId::Go, "x.y/z", {}, "z2", std::nullopt, false),
            "import z2 \"x.y/z\"");
  EXPECT_EQ(generate_import_line_from_parts(LangId::Go, "fmt", {}, std::nullopt, std::nullopt, false),
            "import \"fmt\"");
  // The last argument selects the form for a line inside a parenthesised block: a leading tab and
  // no keyword. Otherwise a complete declaration is printed.
  EXPECT_EQ(go_import_spec_line("x.y/z", "z2", true), "\tz2 \"x.y/z\"");
  EXPECT_EQ(go_import_spec_line("fmt", std::nullopt, true), "\t\"fmt\"");
  EXPECT_EQ(go_import_spec_line("fmt", std::nullopt, false), "import \"fmt\"");
  EXPECT_EQ(generate_named_import_line(LangId::TypeScript, "m", one, true), "import type { Write } from 'm';");
}

// Printing a fully recorded statement again and collecting the printed line gives back what the
// statement binds.
TEST(Printers, FullyRecordedStatementsSurviveAReprint) {
  // The printed text may differ from the source, for example in Solidity quotes or in the order of
  // Python names, so the comparison below is on the collected fields and not on the text.
  struct { LangId lang; std::string source; } cases[] = {
      {LangId::TypeScript, "import React, { useState as use, type FC } from 'react';"},
      {LangId::TypeScript, "import type { A, B } from '../types';"},
      {LangId::Python, "from typing import Optional, List"},
      {LangId::Solidity, "import { A as B, C } from './x.sol';"},
      {LangId::Go, "package main\nimport f \"x.y/fmt\"\n"},
  };
  for (const auto& c : cases) {
    const ImportBlock block = collect(c.lang, c.source);
    ASSERT_EQ(block.imports.size(), 1u) << c.source;
    const ImportStatement& st = block.imports[0];
    // A partial record would print a line that binds less than its source, and the comparison
    // would then say nothing about the printer.
    ASSERT_TRUE(st.fully_recorded) << c.source;
    ImportSpec spec;
    spec.module = st.module_path;
    spec.names = st.names;
    spec.default_import = st.default_import;
    spec.namespace_ = st.namespace_import;
    spec.type_only = st.kind == ImportKind::Type;
    std::string line = generate_import_line_for_lang(c.lang, spec);
    // The Go printer gives just the import declaration, so the package clause is put in front to
    // form a file that can be parsed.
    if (c.lang == LangId::Go) line = "package main\n" + line + "\n";
    const ImportBlock again = collect(c.lang, line);
    ASSERT_EQ(again.imports.size(), 1u) << line;
    // Printers may reorder names: `Optional, List` comes back as `List, Optional`. Sorting both
    // copies compares the contents without regard to order.
    Names want = st.names, got = again.imports[0].names;
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << line;
    EXPECT_EQ(again.imports[0].module_path, st.module_path) << line;
    EXPECT_EQ(again.imports[0].default_import, st.default_import) << line;
    EXPECT_EQ(again.imports[0].kind, st.kind) << line;
  }
}

// A language without a handler is not an error. Its lookup gives null, each module counts as
// External and the printed line is empty, so callers can use these functions for any of the listed
// languages.
TEST(Registry, HandlersAndFallbacks) {
  const LangId with[] = {LangId::TypeScript, LangId::Tsx,      LangId::JavaScript, LangId::Python,
                         LangId::Rust,       LangId::Go,       LangId::Solidity,   LangId::Vue};
  for (LangId lang : with) EXPECT_NE(handler_for_lang(lang), nullptr) << parser::lang_name(lang);
  // Pointer equality shows that TypeScript and JavaScript share one handler object, not two that
  // behave alike.
  EXPECT_EQ(handler_for_lang(LangId::TypeScript), handler_for_lang(LangId::JavaScript));
  const LangId without[] = {LangId::Zig, LangId::Bash, LangId::Html, LangId::Markdown,
                            LangId::Scss, LangId::Json, LangId::Yaml};
  for (LangId lang : without) {
    EXPECT_EQ(handler_for_lang(lang), nullptr) << parser::lang_name(lang);
    // "./x" would be Internal under the TypeScript rules, so External here can come only from the
    // fallback.
    EXPECT_EQ(classify_group_for_lang(lang, "./x"), ImportGroup::External);
    EXPECT_EQ(generate_named_import_line(lang, "x", {}, false), "");
  }
  // Edge cases of the grouping: a lone dot is Internal, the empty module is External, and "~/lib"
  // is External because it does not start with a dot. Rust's `self::` counts as Internal, and
  // Python's `__future__` as Stdlib although the collector gives no statement for it.
  struct { LangId lang; std::string_view module; ImportGroup group; } groups[] = {
      {LangId::TypeScript, "./a", ImportGroup::Internal}, {LangId::TypeScript, "~/lib", ImportGroup::External},
      {LangId::TypeScript, "", ImportGroup::External},    {LangId::Solidity, "../b.sol", ImportGroup::Internal},
      {LangId::Vue, ".", ImportGroup::Internal},          {LangId::Python, "", ImportGroup::External},
      {LangId::Python, "os.path", ImportGroup::Stdlib},   {LangId::Python, "__future__", ImportGroup::Stdlib},
      {LangId::Rust, "core::mem", ImportGroup::Stdlib},   {LangId::Rust, "self::a", ImportGroup::Internal},
      {LangId::Rust, "serde", ImportGroup::External},     {LangId::Go, "os/exec", ImportGroup::Stdlib},
      {LangId::Go, "github.com/x/y", ImportGroup::External},
  };
  for (const auto& g : groups) EXPECT_EQ(classify_group_for_lang(g.lang, g.module), g.group) << g.module;
  EXPECT_EQ(group_name(ImportGroup::Stdlib), "stdlib");
  EXPECT_EQ(group_name(ImportGroup::External), "external");
  EXPECT_EQ(group_name(ImportGroup::Internal), "internal");
}

}  // namespace
}  // namespace qor::imports::test
