/*
 * Checks the text and path helpers behind moving a declaration from one file to another, without
 * running the command itself. Between them the helpers find an export keyword, cut the declaration
 * out of its source, shape and append it to the destination, and list the files that use it. The
 * text helpers work on plain strings and byte offsets, so the offsets in the tables must be
 * recounted when a sample text changes.
 */
#include "commands/move_symbol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::commands::move_symbol {
namespace {

namespace fs = std::filesystem;

// start is the offset of the declaration and found that of the keyword before it. In the third row
// export begins at 3 and ends at 9, and the two blanks after it lead to const at 11. Only default
// may stand in between.
TEST(MoveSymbolExportKeyword, FindsTheKeywordTheDeclarationFollows) {
  struct Case {
    std::string text;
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

// Indentation, trailing blanks and the line's own end go with the declaration. When other code
// shares the line, that code stays and the next line moves up to it: "a; b;". A CRLF pair counts
// as one line end.
TEST(MoveSymbolCut, TakesTheLinesTheDeclarationStoodOnAndOneBlankLine) {
  struct Case {
    std::string text;
    std::string declaration;
    std::string left;
  };
  const std::vector<Case> cases = {
      {"a;\n\n  function f() {}  \n\nb;\n", "function f() {}", "a;\n\nb;\n"},
      {"a; function f() {}\nb;\n", "function f() {}", "a; b;\n"},
      {"function f() {}\r\n\r\nb;\r\n", "function f() {}", "b;\r\n"},
      {"function f() {}", "function f() {}", ""},
  };
  for (const Case& c : cases) {
    // The end offset passed on is exclusive, one past the closing brace.
    const std::size_t start = c.text.find(c.declaration);
    auto cut = remove_declaration(c.text, start, start + c.declaration.size());
    ASSERT_TRUE(cut) << c.text;
    EXPECT_EQ(*cut, c.left) << c.text;
  }
}

// The second argument is the offset at which "export " goes in; nullopt leaves the text without a
// new keyword. The offset matters for a decorated class: the keyword belongs before class at 14,
// not before the decorator at 0.
TEST(MoveSymbolDestinationText, ExportsOnlyWhatWasNotExportedBeforeItsKeyword) {
  EXPECT_EQ(destination_text("  /** Doc */\nexport function f() {}\n", std::nullopt),
            "/** Doc */\nexport function f() {}");
  EXPECT_EQ(destination_text("function f() {}", 0), "export function f() {}");
  const std::string decorated = "@Injectable()\nclass S {}";
  EXPECT_EQ(destination_text(decorated, decorated.find("class")), "@Injectable()\nexport class S {}");
  EXPECT_EQ(append_declaration("", "const a = 1;"), "const a = 1;\n");
  // Several trailing newlines shrink to a single blank line between the old code and the new.
  EXPECT_EQ(append_declaration("const b = 2;\n\n\n", "const a = 1;"), "const b = 2;\n\nconst a = 1;\n");
}

// Relative callers are joined to the root "/p", and absolute ones stay as they are.
TEST(MoveSymbolPaths, ListsCallersAbsoluteWithoutTheTwoFilesOfTheMove) {
  std::vector<CallerGroup> groups = {{"src/a.ts", {}}, {"/q/b.ts", {}}, {"src/s.ts", {}}, {"src/d.ts", {}}};
  EXPECT_EQ(consumer_paths(groups, "/p", "/p/src/s.ts", "/p/src/d.ts"),
            (std::vector<fs::path>{"/p/src/a.ts", "/q/b.ts"}));
  // Comparing the paths as plain strings would give another order, because '-' sorts before '/'.
  std::vector<fs::path> paths = {"/p/b/c.ts", "/p/b", "/p/a-b.ts", "/p/a/z.ts"};
  sort_paths(paths);
  // Component by component: "/p/a/z.ts" before "/p/a-b.ts" since "a" < "a-b".
  EXPECT_EQ(paths, (std::vector<fs::path>{"/p/a/z.ts", "/p/a-b.ts", "/p/b", "/p/b/c.ts"}));
}

// True means the walk goes on into the entry. The name must match in full and in case, and only
// directories are held back: a file called dist passes.
TEST(MoveSymbolWalkFilter, SkipsHeavyDirectoriesByExactName) {
  const auto entry = [](std::string name, ignore::FileType type) {
    return ignore::Entry{"/p/" + name, type, 1};
  };
  EXPECT_FALSE(walk_dir_filter(entry("build", ignore::FileType::Dir)));
  EXPECT_FALSE(walk_dir_filter(entry("node_modules", ignore::FileType::Dir)));
  EXPECT_TRUE(walk_dir_filter(entry("Build", ignore::FileType::Dir)));
  EXPECT_TRUE(walk_dir_filter(entry("node_modules2", ignore::FileType::Dir)));
  EXPECT_TRUE(walk_dir_filter(entry("dist", ignore::FileType::File)));
}

}  // namespace
}  // namespace qor::commands::move_symbol
