// The C# using handler: directives at any depth and in document order, aliases, the global, static
// and unsafe forms, groups and the printed directive; a deeply nested file must not overflow the
// stack.
#include <gtest/gtest.h>

#include "imports/csharp/csharp.h"
#include "structured_test_support.h"

namespace qor::imports::test {
namespace {


// For an alias the path is what stands right of the equals sign, so "unsafe P = int*" gives the
// path int* and the alias P. Directives inside nested namespaces are listed where they occur in
// the text, hence A, B, C, D. A comment inside the name stays in the path and clears the last
// flag, yet the path still counts as Std because its first segment is System.
INSTANTIATE_TEST_SUITE_P(
    CSharpUsings, StructuredCollect,
    ::testing::Values(
        SCase{"plain_and_qualified", LangId::CSharp, "using System;\nusing Newtonsoft.Json;\n",
              {{"System", {}, none, {}, none, none, V, Std, "using System;"},
               {"Newtonsoft.Json", {}, none, {}, none, none, V, Ext, "using Newtonsoft.Json;"}}},
        SCase{"alias", LangId::CSharp, "using F = Foo.Bar;\n",
              {{"Foo.Bar", {}, none, {}, "F", none, V, Ext, "using F = Foo.Bar;"}}},
        SCase{"static", LangId::CSharp, "using static System.Math;\n",
              {{"System.Math", {}, none, {"static"}, none, none, V, Std, "using static System.Math;"}}},
        SCase{"global_before_other_modifiers", LangId::CSharp,
              "global using static System.Console;\nglobal using unsafe P = int*;\n",
              {{"System.Console", {}, none, Mods{"global", "static"}, none, none, V, Std,
                "global using static System.Console;"},
               {"int*", {}, none, Mods{"global", "unsafe"}, "P", none, V, Ext, "global using unsafe P = int*;"}}},
        SCase{"block_and_file_scoped_namespaces_in_document_order", LangId::CSharp,
              "using A;\nnamespace N {\n  using B;\n  namespace M { using C; }\n}\nnamespace F;\nusing D;\nclass K {}\n",
              {{"A", {}, none, {}, none, none, V, Ext, "using A;"},
               {"B", {}, none, {}, none, none, V, Ext, "using B;"},
               {"C", {}, none, {}, none, none, V, Ext, "using C;"},
               {"D", {}, none, {}, none, none, V, Ext, "using D;"}}},
        SCase{"using_statements_in_code_are_not_directives", LangId::CSharp,
              "class K { void F() { using (var s = Open()) {} using var t = Open(); } }\n", {}},
        SCase{"comment_inside_is_not_recorded", LangId::CSharp, "using System./* io */IO;\n",
              {{"System./* io */IO", {}, none, {}, none, none, V, Std, "using System./* io */IO;", false}}},
        SCase{"no_directives", LangId::CSharp, "class K {}\n", {}},
        SCase{"inside_a_conditional_block", LangId::CSharp, "#if DEBUG\nusing Diag;\n#endif\nclass K {}\n",
              {{"Diag", {}, none, {}, none, none, V, Ext, "using Diag;"}}}),
    scase_name);

// Modifiers print in the fixed order global, static, unsafe, whatever order they are given in:
// {"unsafe", "static"} becomes "static unsafe". Names that are unknown or differ in case, such as
// "Static", are dropped without an error.
TEST(CSharpUsingsPrinter, Table) {
  struct {
    Mods modifiers;
    std::optional<std::string> alias;
    std::string want;
  } cases[] = {
      {{}, none, "using Foo.Bar;"},
      {{"static"}, none, "using static Foo.Bar;"},
      {{"global"}, none, "global using Foo.Bar;"},
      {{"static", "global"}, "F", "global using F = Foo.Bar;"},  // an alias directive is never static
      {{"unsafe", "static"}, none, "using static unsafe Foo.Bar;"},
      {{"Static", "other"}, none, "using Foo.Bar;"},
  };
  for (const auto& c : cases) {
    // The two "ignored" values fill fields that a using directive has no place for. No expected
    // line contains the word, so the printer must leave both out.
    OwnedSpec spec{"Foo.Bar", {"ignored"}, c.modifiers, "ignored"};
    spec.alias = c.alias;
    EXPECT_EQ(csharp::generate_csharp_using_line(spec.view()), c.want);
  }
}

// The first segment must match as a whole and in exact case. "System.Collections.Generic" is Std,
// while "Systems" only shares a prefix and "system.IO" differs in case, so both are Ext.
TEST(CSharpUsingsGroup, SystemAndMicrosoftNamespacesOnly) {
  struct { std::string_view path; ImportGroup group; } cases[] = {
      {"System", Std},          {"System.Collections.Generic", Std}, {"Microsoft", Std},
      {"Microsoft.Extensions.Logging", Std}, {"Systems", Ext},     {"MicrosoftX", Ext},
      {"system.IO", Ext},       {"Xunit", Ext},
  };
  for (const auto& c : cases) EXPECT_EQ(csharp::csharp_group(c.path), c.group) << c.path;
}

// Printing a collected directive again gives back its text.
TEST(CSharpUsingsPrinter, CollectedDirectivesPrintBack) {
  // The round trip holds for lines already in the printer's own spacing and modifier order; other
  // spacing would come back normalised.
  for (std::string_view line : {"using System;", "using static System.Math;", "using F = Foo.Bar;",
                                "global using System.Linq;", "global using unsafe P = int*;"}) {
    const ImportBlock block = collect(LangId::CSharp, line);
    ASSERT_EQ(block.imports.size(), 1u) << line;
    // Takes the long way round: the collected statement becomes a spec, and the printer is found
    // by language instead of being called directly.
    EXPECT_EQ(generate_import_line_for_lang(LangId::CSharp, spec_of(block.imports[0]).view()), line);
  }
}

// 100,000 nested namespaces: the directive at the bottom is found, and the walk does not recurse.
TEST(CSharpUsingsDepth, HundredThousandNestedNamespaces) {
  // Top stands outside the nesting and Deep inside all 100,000 levels, so getting both in this
  // order shows that the walk reaches the bottom and keeps document order. One stack frame per
  // level could exhaust the stack on such a depth.
  const std::string source = nested("using Top;\n", "namespace N { ", "using Deep;", " }", 100000);
  const std::vector<SWant> got = structured(LangId::CSharp, source);
  // Stops here on a wrong count, since both elements are read next.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].module, "Top");
  EXPECT_EQ(got[1].module, "Deep");
}

}  // namespace
}  // namespace qor::imports::test
