// The C and C++ include handler: which directives are imports, their paths, kinds, groups and
// ranges, and the include line it prints.
#include <gtest/gtest.h>

#include "imports/c/c.h"
#include "structured_test_support.h"

namespace qor::imports::test {
namespace {


// The guard cases turn on the macro name: A_H is tested by #ifndef and then defined, so its
// includes count, while an #ifndef without a define, or an #ifdef that defines its own name,
// yields nothing. Blanks inside the delimiters are trimmed from the path, so a path of three
// blanks is empty and dropped, while the text column keeps " local.h " as written. A final false
// in a row marks a statement that holds more than the recorded fields, here a trailing comment.
INSTANTIATE_TEST_SUITE_P(
    CIncludes, StructuredCollect,
    ::testing::Values(
        SCase{"system_and_local", LangId::C, "#include <stdio.h>\n#include \"util.h\"\nint x;\n",
              {{"stdio.h", {}, "system", {}, none, "system", SE, Std, "#include <stdio.h>"},
               {"util.h", {}, "local", {}, none, "local", SE, Ext, "#include \"util.h\""}}},
        SCase{"cpp_shares_the_handler", LangId::Cpp, "#include <vector>\n#include \"a/b.hpp\"\n",
              {{"vector", {}, "system", {}, none, "system", SE, Std, "#include <vector>"},
               {"a/b.hpp", {}, "local", {}, none, "local", SE, Ext, "#include \"a/b.hpp\""}}},
        SCase{"include_guard_holds_the_includes", LangId::C,
              "/* a.h */\n#ifndef A_H\n#define A_H\n#include <stdio.h>\n#include \"b.h\"\n#endif\n",
              {{"stdio.h", {}, "system", {}, none, "system", SE, Std, "#include <stdio.h>"},
               {"b.h", {}, "local", {}, none, "local", SE, Ext, "#include \"b.h\""}}},
        SCase{"other_conditionals_hide_theirs", LangId::C,
              "#ifndef A_H\n#include <stdio.h>\n#endif\n#ifdef B\n#define B\n#include <b.h>\n#endif\n", {}},
        SCase{"macro_and_empty_paths_are_not_imports", LangId::C,
              "#include MACRO_HEADER\n#include \"\"\n#include \"   \"\n#include <>\n#include <ok.h>\n",
              {{"ok.h", {}, "system", {}, none, "system", SE, Std, "#include <ok.h>"}}},
        SCase{"blanks_inside_the_delimiters", LangId::C, "#include \" local.h \"\n",
              {{"local.h", {}, "local", {}, none, "local", SE, Ext, "#include \" local.h \""}}},
        SCase{"unterminated_quote", LangId::C, "#include <a.h>\n#include \"\n",
              {{"a.h", {}, "system", {}, none, "system", SE, Std, "#include <a.h>"}}},
        SCase{"crlf_line_ends_stay_outside", LangId::Cpp, "#include <a>\r\n#include <b>\r\n\r\nint x;\r\n",
              {{"a", {}, "system", {}, none, "system", SE, Std, "#include <a>"},
               {"b", {}, "system", {}, none, "system", SE, Std, "#include <b>"}}},
        SCase{"trailing_comment_is_not_recorded", LangId::C, "#include <stdio.h> // printf\n",
              {{"stdio.h", {}, "system", {}, none, "system", SE, Std, "#include <stdio.h> // printf", false}}},
        SCase{"last_line_without_line_end", LangId::C, "#include \"z.h\"",
              {{"z.h", {}, "local", {}, none, "local", SE, Ext, "#include \"z.h\""}}}),
    scase_name);

// Removing a statement by its range leaves the directive's line end where it was.
TEST(CIncludesRange, EndsBeforeTheLineFeed) {
  const std::string source = "#include <a.h>\n#include <b.h>\n";
  const ImportBlock block = collect(LangId::C, source);
  // Must stop the test on failure, because imports[0] is indexed below.
  ASSERT_EQ(block.imports.size(), 2u);
  // The end is exclusive: the first directive covers bytes 0 to 14, and byte 14 is the line feed.
  EXPECT_EQ(source[block.imports[0].byte_range.end], '\n');
  std::string removed = source;
  removed.erase(block.imports[0].byte_range.start, block.imports[0].byte_range.end - block.imports[0].byte_range.start);
  EXPECT_EQ(removed, "\n#include <b.h>\n");
  // The block ends with its last statement, at 29 of 30 bytes, so the final line feed stays
  // outside it too.
  EXPECT_EQ(block.byte_range, (ByteRange{0, source.size() - 1}));
}

// The import kind is looked at first and the default import only when the kind is unset. Whichever
// value is used, anything but exactly "local", or no value at all, prints angle brackets.
TEST(CIncludesPrinter, KindChoosesTheDelimiters) {
  struct {
    std::optional<std::string> import_kind, default_import;
    std::string want;
  } cases[] = {
      {"local", none, "#include \"x/y.h\""},
      {none, "local", "#include \"x/y.h\""},
      {"system", "local", "#include <x/y.h>"},  // the import kind wins over the default
      {"Local", none, "#include <x/y.h>"},      // only exactly "local" is quoted
      {none, none, "#include <x/y.h>"},
  };
  for (const auto& c : cases) {
    OwnedSpec spec{"x/y.h"};
    spec.import_kind = c.import_kind;
    spec.default_import = c.default_import;
    EXPECT_EQ(c::generate_c_include_line(spec.view()), c.want) << c.want;
    // The lookup by language has to reach the same printer, so Cpp must give the line the C
    // function gives.
    EXPECT_EQ(generate_import_line_for_lang(LangId::Cpp, spec.view()), c.want);
  }
}

// A bare path has lost its delimiters, so even "./x.h" is classed as Stdlib here. The collected
// cases above can tell "util.h" from <stdio.h> because the directive still shows its quotes.
TEST(CIncludesGroup, BarePathsAreStdlibParsedQuotesExternal) {
  EXPECT_EQ(classify_group_for_lang(LangId::C, "local.h"), ImportGroup::Stdlib);
  EXPECT_EQ(classify_group_for_lang(LangId::Cpp, "./x.h"), ImportGroup::Stdlib);
  EXPECT_EQ(handler_for_lang(LangId::C), handler_for_lang(LangId::Cpp));
}

}  // namespace
}  // namespace qor::imports::test
