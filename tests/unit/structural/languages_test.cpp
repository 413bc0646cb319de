// Structural search in every language it lists, over small files cut from real code: each pattern
// (meta-variables included) finds exactly the places a text search for the same code finds.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sorvel_lang/lang.h"
#include "structural/search.h"
#include "test_paths.h"

namespace qor::structural {
namespace {

using sorvel_lang::AstLang;

// Compares two counts for each row of a table: how often a structural pattern matches a fixture
// file, and how often a regular expression for the same code does. read_all loads the file for the
// text count, while search_file is given its path. The regular expressions are the yardstick, so
// each has to be written to hit the same occurrences as its pattern. Only totals are compared, not
// positions.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts matches that do not overlap, from left to right. The expression must consume at least one
// character, because an empty match would leave the rest of the text where it is and the loop
// would not end.
std::size_t grep_count(const std::string& text, const std::string& regex) {
  const RE2 rx(regex);
  // EXPECT, since an ASSERT cannot be used in a function that returns a value. A bad expression
  // then matches nothing and the count is 0.
  EXPECT_TRUE(rx.ok()) << regex;
  re2::StringPiece rest(text);
  std::size_t n = 0;
  while (RE2::FindAndConsume(&rest, rx)) ++n;
  return n;
}

TEST(StructuralLanguages, MatchesAgreeWithGrep) {
  const struct {
    AstLang lang;
    const char* file;
    const char* pattern;
    // Often the fixed opening of the code is enough: \bif \( counts an if statement once, whatever
    // its body. RE2's dot stops at a newline by default, so the .* in the Python row stays on one
    // line.
    const char* grep;  // the same code found as text
  } rows[] = {
      {AstLang::TypeScript, "filter.ts", "operate($$$ARGS)", R"(\boperate\()"},
      {AstLang::Tsx, "Button.story.tsx", "<Button $$$ATTRS />", R"(<Button )"},
      {AstLang::JavaScript, "isexe.js", "require($M)", R"(\brequire\()"},
      {AstLang::Python, "api_jws.py", "raise DecodeError($M) from $E", R"(raise DecodeError\(.*\) from)"},
      {AstLang::Rust, "wait_group.rs", "$A.unwrap()", R"(\.unwrap\(\))"},
      {AstLang::Go, "switch_posix.go", "fmt.Sprintf($$$ARGS)", R"(fmt\.Sprintf\()"},
      {AstLang::C, "tree.c", "ts_free($A)", R"(\bts_free\()"},
      {AstLang::Cpp, "node.cc", "Tree::UnwrapTree($A)", R"(Tree::UnwrapTree\()"},
      {AstLang::Cpp, "node.cc", "std::find($$$A)", R"(std::find\()"},
      {AstLang::Zig, "clamp.zig", "testing.expectEqual($$$ARGS)", R"(testing\.expectEqual\()"},
      {AstLang::Zig, "clamp.zig", "if ($C) $S", R"(\bif \()"},
      {AstLang::CSharp, "Find-VisualStudio.cs", "if ($C) { $$$B }", R"(\bif \()"},
      {AstLang::CSharp, "Find-VisualStudio.cs", "json.Append($A)", R"(json\.Append\()"},
      {AstLang::Solidity, "Vault.sol", "Math.min($A, $B)", R"(Math\.min\()"},
      {AstLang::Solidity, "Vault.sol", "require($C, $E);", R"(\brequire\()"},
      {AstLang::Scss, "_buttons.scss", "@include $M($$$A);", R"(@include )"},
      {AstLang::Vue, "Greeting.vue", "<button @click=$H>$$$</button>", R"(<button @click=)"},
      // JSON has no names, so no spelling of a meta-variable reads as a value: literal code only.
      {AstLang::Json, "go-grammar.json", "\"email\": \"maxbrunsfeld@gmail.com\"", R"("email": "maxbrunsfeld)"},
      {AstLang::Java, "StringJoiner.java", "Objects.requireNonNull($$$A)", R"(Objects\.requireNonNull\()"},
      {AstLang::Ruby, "argument.rb", "raise ArgumentError, $M", R"(raise ArgumentError, )"},
      {AstLang::Kotlin, "Cache.kt", "map.remove($A)", R"(map\.remove\()"},
      {AstLang::Swift, "Downloader.swift", "completion($A)", R"(\bcompletion\([a-z])"},
      {AstLang::Php, "CloudStorageWriteClient.php", "strlen($A)", R"(\bstrlen\()"},
      {AstLang::Php, "CloudStorageWriteClient.php", "$this->writeBufferToGS()", R"(\$this->writeBufferToGS\(\))"},
      {AstLang::Php, "CloudStorageWriteClient.php", "array_key_exists(\"metadata\", $this->context_options)",
       R"(array_key_exists\("metadata", \$this->context_options\))"},
      {AstLang::Lua, "permute.lua", "assert_arg($$$A)", R"(\bassert_arg\()"},
      {AstLang::Perl, "Object.pm", "$self->_croak($A)", R"(\$self->_croak\()"},
  };
  const std::filesystem::path dir = std::filesystem::path(test::fixtures_dir()) / "structural_corpus";
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.file) + ": " + row.pattern);
    const std::filesystem::path file = dir / row.file;
    const std::size_t want = grep_count(read_all(file), row.grep);
    // A missing or changed fixture could give a count of 0, and two zeros would agree without
    // testing anything.
    ASSERT_GT(want, 0u);
    auto pattern = sorvel_lang::compile_lang_pattern(row.lang, row.pattern);
    // Has to stop here on failure, as the pattern is dereferenced in the next call.
    ASSERT_TRUE(pattern) << pattern.error().message();
    const FileSearchResult got = search_file(file.string(), *pattern, row.lang, 0, kMaxAnswerBytes);
    ASSERT_TRUE(got.searched);
    EXPECT_EQ(got.matches.size(), want);
  }
}

}  // namespace
}  // namespace qor::structural
