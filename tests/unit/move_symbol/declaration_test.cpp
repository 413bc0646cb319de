/*
 * Checks how a declaration is cut out of one text and prepared for another. The first three tests
 * take single steps on byte offsets: finding the export keyword, removing the lines, adding an
 * export and appending to a destination. The last runs cut_declaration from a symbol's range to
 * the moved text and the text left behind, or to a refusal. Ranges start at the declaration's own
 * keyword, so an `export` lies in front of them and has to be looked for there.
 */
#include "move_symbol/declaration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::move_symbol {
namespace {

namespace fs = std::filesystem;

TEST(MoveSymbolExportKeyword, FindsTheKeywordTheDeclarationFollows) {
  struct Case {
    std::string text;
    // Byte offset of the declaration's own keyword: in the third case `const` stands at 11 and its
    // `export` at 3, with two spaces between them.
    std::size_t start;
    std::optional<std::size_t> found;
  };
  const std::vector<Case> cases = {
      {"export function f() {}", 7, 0},
      {"export default function f() {}", 15, 0},
      {"x;\nexport  const a = 1;", 11, 3},
      // Another word in between, or export as part of a longer name, is no keyword of this one.
      {"export declare function f();", 15, std::nullopt},
      {"reexport function f() {}", 9, std::nullopt},
      {"function f() {}", 0, std::nullopt},
      {"exp f", 4, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_export_keyword(c.text, c.start), c.found) << c.text;
}

TEST(MoveSymbolCut, TakesTheLinesTheDeclarationStoodOnAndOneBlankLine) {
  struct Case {
    std::string text;
    std::string declaration;
    std::string left;
  };
  // First case: the indentation, the spaces after the brace, the line break and one blank line go,
  // so one blank line stays between a and b. In the second, `a; ` shares the line and is kept, and
  // the removed line break puts b behind it. A CRLF counts as one break.
  const std::vector<Case> cases = {
      {"a;\n\n  function f() {}  \n\nb;\n", "function f() {}", "a;\n\nb;\n"},
      {"a; function f() {}\nb;\n", "function f() {}", "a; b;\n"},
      {"function f() {}\r\n\r\nb;\r\n", "function f() {}", "b;\r\n"},
      {"function f() {}", "function f() {}", ""},
  };
  for (const Case& c : cases) {
    const std::size_t start = c.text.find(c.declaration);
    auto cut = remove_declaration(c.text, start, start + c.declaration.size());
    ASSERT_TRUE(cut) << c.text;
    EXPECT_EQ(*cut, c.left) << c.text;
  }
}

TEST(MoveSymbolDestinationText, ExportsOnlyWhatWasNotExportedBeforeItsKeyword) {
  EXPECT_EQ(destination_text("  /** Doc */\nexport function f() {}\n", std::nullopt),
            "/** Doc */\nexport function f() {}");
  EXPECT_EQ(destination_text("function f() {}", 0), "export function f() {}");
  const std::string decorated = "@Injectable()\nclass S {}";
  // The offset counts from the start of the text passed in; here it is 14, so `export ` lands
  // after the decorator. With nullopt no keyword is added.
  EXPECT_EQ(destination_text(decorated, decorated.find("class")), "@Injectable()\nexport class S {}");
  EXPECT_EQ(append_declaration("", "const a = 1;"), "const a = 1;\n");
  // The three trailing line breaks shrink to one blank line between the declarations.
  EXPECT_EQ(append_declaration("const b = 2;\n\n\n", "const a = 1;"), "const b = 2;\n\nconst a = 1;\n");
}

TEST(MoveSymbolCutDeclaration, TheMovedTextAndWhatTheSourceKeeps) {
  struct Case {
    const char* what;
    std::string text;
    parser::SymbolRange range;  // as the parser gives it: from the declaration's own keyword
    bool exported;
    std::string name;
    std::string moved;  // empty: refused
    std::string left;   // the source's text, or the refusal's reason
    bool is_default = false;
  };
  // Columns are zero-based bytes: in the last case the accented letter takes bytes 2 and 3, so a
  // start at 3 falls inside it.
  const Case cases[] = {
      {"an exported function leaves with its export", "export function f() {}\nconst y = 1;\n", {0, 7, 0, 22}, true,
       "f", "export function f() {}", "const y = 1;\n"},
      {"an unexported one gains an export", "function f() {}\n", {0, 0, 0, 15}, false, "f", "export function f() {}", ""},
      {"a default export stays one", "export default function f() {}\n", {0, 15, 0, 30}, true, "f",
       "export default function f() {}", "", true},
      {"a statement binding two names", "const a = 1, b = 2;\n", {0, 0, 0, 19}, false, "a", "",
       "the declaration of 'a' also binds b; declare 'a' on its own first"},
      {"a range inside a character", "/*\xC3\xA9*/function f() {}\n", {0, 3, 0, 21}, false, "f", "",
       "symbol byte range [3..21) is not on UTF-8 boundaries"},
  };
  for (const auto& c : cases) {
    parser::Symbol target;
    target.name = c.name;
    target.range = c.range;
    target.exported = c.exported;
    auto cut = cut_declaration(c.text, parser::LangId::TypeScript, target, c.name);
    if (c.moved.empty()) {
      ASSERT_FALSE(cut) << c.what;
      // These refusals carry a reason and leave error unset.
      EXPECT_FALSE(cut.error().error) << c.what;
      EXPECT_EQ(cut.error().reason, c.left) << c.what;
      continue;
    }
    ASSERT_TRUE(cut) << c.what << ": " << cut.error().reason;
    EXPECT_EQ(cut->moved, c.moved) << c.what;
    EXPECT_EQ(cut->source_without, c.left) << c.what;
    EXPECT_EQ(cut->is_default, c.is_default) << c.what;
  }
}

}  // namespace
}  // namespace qor::move_symbol
