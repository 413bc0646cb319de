// The query's outer quotes and the notice of a degraded lexical search, as semantic search words them.
#include "semantic_index/search.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qor::semantic_index {
namespace {

TEST(StripOuterQuotes, OnlyAMatchingPairOfTheTrimmedText) {
  // Trimming takes effect just when a pair is removed: " lead" comes back with its space, and
  // spaces inside the quotes stay. A lone quote cannot serve as both ends. The check looks at the
  // two outer characters alone, so "a" "b" loses its first and last quote although they belong to
  // different words.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"two words\"", "two words"}, {"  'x y'  ", "x y"},   {"\" padded \"", " padded "},
      {"\"\"", ""},                   {"\"", "\""},           {"'mixed\"", "'mixed\""},
      {" lead", " lead"},             {"a\"b\"", "a\"b\""},   {"\"a\" \"b\"", "a\" \"b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_outer_quotes(in), out) << in;
}

TEST(DegradedNotice, SpellsOutEachReason) {
  const std::string head = "Lexical search ran in degraded full-file-scan mode.";
  EXPECT_EQ(degraded_notice({}), head);
  // A known code becomes a full sentence, and an unknown one is shown in brackets. The parts are
  // joined with a semicolon, which therefore follows the full stop of the first sentence.
  EXPECT_EQ(degraded_notice({"home_root", "watcher_unavailable"}),
            head +
                " Reasons: Project root is set to your home directory; large file-system indexes are disabled to "
                "avoid scanning the whole home tree.; (Degraded: watcher_unavailable)");
  // The number after the colon is carried into the sentence.
  EXPECT_EQ(degraded_notice({"search_too_many_files:20000"}),
            head +
                " Reasons: Project source-file count exceeds search_index threshold (20000 files); trigram index "
                "disabled. Narrow project_root or open a smaller subdirectory.");
}

}  // namespace
}  // namespace qor::semantic_index
