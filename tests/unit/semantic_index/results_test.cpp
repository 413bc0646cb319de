// Merging semantic and lexical hits, source previews, result objects and the answer text, with
// exact texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "semantic_index/results.h"
#include "storage_test_support.h"

namespace qor::semantic_index {
namespace {

namespace fs = std::filesystem;
using parser::SymbolKind;
using query_shape::Kind;

// Line numbers are zero-based here, while the answer text and result objects show them one higher.
// The snippet is built from the name so that a test can tell whether it was kept or replaced.
SemanticHit hit(fs::path file, std::string name, float score, std::uint32_t start = 0, std::uint32_t end = 0,
                SymbolKind kind = SymbolKind::Function) {
  SemanticHit h;
  h.file = std::move(file);
  h.name = std::move(name);
  h.snippet = "snippet " + h.name;
  h.start_line = start;
  h.end_line = end;
  h.score = score;
  h.kind = kind;
  return h;
}

// Lexical results have an empty name, so they are shown by file with a prefix, which lets one list
// check the order of both sources.
std::vector<std::string> names(const std::vector<SemanticSearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.source == "lexical" ? "lex:" + r.file.string() : r.name);
  return out;
}

TEST(MergeResults, WithoutEvidenceRankOrderAndNoPerFileLimit) {
  const std::vector<SemanticHit> hits = {hit("/p/a.py", "a1", 0.9f), hit("/p/a.py", "a2", 0.8f),
                                         hit("/p/a.py", "a3", 0.7f), hit("/p/b.py", "b1", 0.95f)};
  // The rank order is kept as given, even where scores disagree with it.
  EXPECT_EQ(names(merge_results(hits, {}, Kind::Identifier, 10)),
            (std::vector<std::string>{"a1", "a2", "a3", "b1"}));
  // The cut takes the first two in the given order, so b1 is lost although it has the highest
  // score.
  EXPECT_EQ(names(merge_results(hits, {}, Kind::Identifier, 2)), (std::vector<std::string>{"a1", "a2"}));
}

TEST(MergeResults, BoostPerFileLimitAndLexicalOnlyResults) {
  // With evidence present the results are sorted by score and each file keeps at most two, so the
  // third hit in a.py goes even though ten are allowed.
  const std::vector<SemanticHit> hits = {hit("/p/a.py", "a1", 0.6f), hit("/p/a.py", "a2", 0.5f),
                                         hit("/p/a.py", "a3", 0.4f), hit("/p/c.py", "c1", 0.45f)};
  const std::vector<LexicalHit> evidence = {{"/p/b.py", 1.0f}, {"/p/c.py", 0.5f}};
  const auto merged = merge_results(hits, evidence, Kind::Identifier, 10);
  // c1 boosted to 0.495; b.py lexical-only at min(1.0 × 0.8, 0.25); a3 dropped by the per-file limit.
  EXPECT_EQ(names(merged), (std::vector<std::string>{"a1", "a2", "c1", "lex:/p/b.py"}));
  // Written as the same float product the merge computes, because a literal 0.495f could differ in
  // the last bit and this comparison is exact.
  EXPECT_EQ(merged[2].score, 0.45f * 1.1f);
  EXPECT_TRUE(merged[2].hybrid_boosted);
  EXPECT_EQ(merged[2].lexical_score, 0.5f);
  // The score before the boost is kept beside the boosted one; the weak-match line in the answer
  // text relies on it.
  EXPECT_EQ(merged[2].semantic_score, 0.45f);
  EXPECT_EQ(merged[3].score, 0.25f);

  const nlohmann::json lexical = result_objects(merged)[3];
  // Compares the complete object, so an added or missing key fails too. Fields without a value are
  // present as null instead of being left out.
  EXPECT_EQ(lexical, nlohmann::json({{"end_line", nullptr},
                                     {"file", "/p/b.py"},
                                     {"hybrid_boosted", false},
                                     {"kind", "file_summary"},
                                     {"lexical_score", 1.0},
                                     {"location", "[lexical match]"},
                                     {"name", ""},
                                     {"score", 0.25},
                                     {"semantic_score", nullptr},
                                     {"snippet", "[lexical match — use qor_zoom or read for context]"},
                                     {"source", "lexical"},
                                     {"start_line", nullptr}}));
}

TEST(MergeResults, LexicalWeightByKind) {
  const std::vector<LexicalHit> evidence = {{"/p/b.py", 1.0f}};
  // A full lexical score times the weight for Identifier or Path exceeds the cap of 0.25. Natural
  // language has weight 0, yet its result is still listed, with score 0.
  const std::pair<Kind, float> cases[] = {{Kind::NaturalLanguage, 0.0f}, {Kind::Identifier, 0.25f},
                                          {Kind::Path, 0.25f}};
  for (auto [kind, score] : cases) {
    EXPECT_EQ(merge_results({}, evidence, kind, 5)[0].score, score);
    // Beside a semantic hit the lexical-only result sorts by its score; find it by its source.
    const auto both = merge_results({hit("/p/x.py", "x", 0.1f)}, evidence, kind, 5);
    const auto lexical = std::find_if(both.begin(), both.end(), [](const auto& r) { return r.source == "lexical"; });
    ASSERT_NE(lexical, both.end());
    EXPECT_EQ(lexical->score, score);
  }
  // A low lexical score keeps the product under the cap, 0.2 × 0.5 = 0.1, so the weight for Mixed
  // itself becomes visible; a score of 1.0 would show just the cap.
  EXPECT_EQ(merge_results({}, {{"/p/b.py", 0.2f}}, Kind::Mixed, 5)[0].score, 0.2f * 0.5f);
}

TEST(MergeResults, TiesByPathComponentsThenNameNonFiniteLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // b.py has exactly two hits, so the per-file limit drops neither, and x comes before y by name
  // although it is given later. Infinity is placed behind even the negative score.
  const std::vector<SemanticHit> hits = {
      hit("/p/x.py", "nan", nan),     hit("/p/b/z.py", "z", 0.5f),  hit("/p/b.py", "y", 0.5f),
      hit("/p/b.py", "x", 0.5f),      hit("/p/q.py", "inf", inf),  hit("/p/r.py", "low", -0.5f),
      hit("/p/s.py", "nan2", nan),    hit("/p/a.py", "top", 0.9f)};
  // Component order puts "/p/b" before "/p/b.py"; a plain string comparison would not. Two NaN
  // scores tie and fall back to the path: "/p/s.py" before "/p/x.py".
  EXPECT_EQ(names(merge_results(hits, {{"/p/none.py", 0.0001f}}, Kind::NaturalLanguage, 20)),
            (std::vector<std::string>{"top", "z", "x", "y", "lex:/p/none.py", "low", "inf", "nan2", "nan"}));
}

TEST(ResultObjects, ScoresWidenedAndNullWhenNotFinite) {
  SemanticSearchResult r;
  r.file = "/p/a.py";
  r.name = "f";
  r.source = "semantic";
  r.kind = SymbolKind::Method;
  r.start_line = 4;
  r.end_line = 9;
  // The nearest float to 0.1 becomes 0.10000000149011612 when widened to double, and that is the
  // text expected below.
  r.score = 0.1f;
  // JSON has no way to write infinity, so the field must come out as null.
  r.semantic_score = std::numeric_limits<float>::infinity();
  EXPECT_EQ(result_objects({r}).dump(),
            "[{\"end_line\":10,\"file\":\"/p/a.py\",\"hybrid_boosted\":false,\"kind\":\"method\",\"lexical_score\":null,"
            "\"location\":\"line range\",\"name\":\"f\",\"score\":0.10000000149011612,\"semantic_score\":null,"
            "\"snippet\":\"\",\"source\":\"semantic\",\"start_line\":5}]");
  // The line numbers stay set on the result, which shows that the kind alone hides them for a file
  // summary.
  r.kind = SymbolKind::FileSummary;
  const auto summary = result_objects({r})[0];
  EXPECT_EQ(summary["location"], "[file summary]");
  EXPECT_TRUE(summary["start_line"].is_null());
}

class Previews : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string body;
    // Lines end in CR LF while the expected previews hold bare line feeds, so the tests also check
    // that the CR is removed.
    for (int i = 1; i <= 60; ++i) body += "line " + std::to_string(i) + "\r\n";
    test::write_file(dir.path() / "big.py", body);
  }
  test::TempDir dir;
};

TEST_F(Previews, LinesByPositionAndTheZoomLine) {
  const fs::path big = dir.path() / "big.py";
  // Zero-based 5 to 54 covers 50 lines, shown as 6 to 55, all within the 60-line file.
  const auto function = [&](std::string name, float score) { return hit(big, std::move(name), score, 5, 54); };
  std::vector<SemanticSearchResult> results = merge_results(
      {function("first", 0.9f), function("second", 0.8f), hit(dir.path() / "gone.py", "gone", 0.7f, 0, 3),
       function("fourth", 0.6f)},
      {}, Kind::Identifier, 10);
  EXPECT_TRUE(apply_source_previews(results, dir.path()));
  std::string first;
  // The first result gets 20 lines, 6 to 25, which leaves 30 of its 50.
  for (int i = 6; i <= 25; ++i) first += (i > 6 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(results[0].snippet, first + "\n+30 more lines");
  // The second position gets five lines of the same range, leaving 45.
  EXPECT_EQ(results[1].snippet, "line 6\nline 7\nline 8\nline 9\nline 10\n+45 more lines");
  EXPECT_EQ(results[2].snippet, "");  // the file was deleted since indexing
  // The range lies inside a readable file, so the empty preview comes from the fourth position
  // alone.
  EXPECT_EQ(results[3].snippet, "");

  std::string second = "line 6\nline 7\nline 8\nline 9\nline 10\n+45 more lines";
  const auto indented = [](const std::string& lines) {
    std::string out;
    // Puts each line on a new row behind six spaces. When no further line feed is found, nl is set
    // to the end of the text, so the next start lies past it and the loop ends after the last
    // line.
    for (std::size_t at = 0, nl; at <= lines.size(); at = nl + 1) {
      nl = lines.find('\n', at);
      if (nl == std::string::npos) nl = lines.size();
      out += "\n      " + lines.substr(at, nl - at);
    }
    return out;
  };
  // Results are grouped under the first appearance of their file: fourth joins the big.py block
  // although gone ranks above it. Entries with an empty snippet print their heading alone.
  EXPECT_EQ(answer_text(results, dir.path(), false, true),
            "big.py\n  first [function] lines 6-55" + indented(first + "\n+30 more lines") +
                "\n  second [function] lines 6-55" + indented(second) +
                "\n  fourth [function] lines 6-55\n\ngone.py\n  gone [function] lines 1-4\n\nFound 4 result(s)."
                "\nZoom any result for full source: qor_zoom <file> <symbol>.");
}

TEST_F(Previews, RangeBeyondTheFileAndNoZoomWithoutARange) {
  std::vector<SemanticSearchResult> results =
      merge_results({hit(dir.path() / "big.py", "past", 0.9f, 70, 80), hit("/p/a.py", "a", 0.8f),
                     hit("/p/b.py", "b", 0.7f), hit("/p/c.py", "c", 0.6f, 5, 4),
                     hit("/p/d.py", "d", 0.5f, 0, 9, SymbolKind::FileSummary)},
                    {}, Kind::Identifier, 10);
  // No result here offers anything to zoom: past starts after the last line of the file, a and b
  // have the range 0 to 0, c ends before it starts, and d is a file summary.
  EXPECT_FALSE(apply_source_previews(results, dir.path()));
  EXPECT_EQ(results[0].snippet, "");
  EXPECT_EQ(results[4].snippet, "snippet d");  // a file summary keeps its snippet
}

TEST(AnswerText, ListingAndClosingLines) {
  std::vector<SemanticSearchResult> results =
      merge_results({hit("/root/src/a.py", "alpha", 0.34f, 0, 1), hit("/root/src/a.py", "Summary", 0.2f, 0, 0,
                                                                         SymbolKind::FileSummary)},
                    {{"/root/src/a.py", 0.3f}, {"/elsewhere/b.py", 0.9f}}, Kind::Identifier, 10);
  // The lexical-only b.py (0.25) sorts between alpha (0.374) and the boosted summary (0.22).
  ASSERT_EQ(results[2].name, "Summary");
  // The CR and the final line feed must not show up in the answer: two indented lines are expected
  // and no blank third one.
  results[0].snippet = "def alpha():\r\n    pass\n";
  // A snippet of white space alone prints nothing under its heading.
  results[2].snippet = "  \n";
  // alpha is boosted to 0.374, above the weak level, but its own semantic score 0.34 is below it.
  EXPECT_EQ(results[0].score, 0.34f * 1.1f);
  // Summary is listed with alpha under src/a.py although b.py ranks between them. A file outside
  // the root keeps its full path.
  EXPECT_EQ(answer_text(results, "/root", true, true),
            "src/a.py\n  alpha [function] lines 1-2\n      def alpha():\n          pass\n  Summary [file summary]"
            "\n\n/elsewhere/b.py [lexical match]\n\nFound 3 result(s). More results available; raise topK to see "
            "more.\nTop match is weak — consider rephrasing or using grep for exact terms.\nZoom any result for full "
            "source: qor_zoom <file> <symbol>.");
  // A lexical-only first result has no semantic score: no weak line.
  const auto lexical = merge_results({}, {{"/root/b.py", 0.1f}}, Kind::Identifier, 10);
  EXPECT_EQ(answer_text(lexical, "/root", false, false), "b.py [lexical match]\n\nFound 1 result(s).");
  // With no results both flags are ignored, and the closing line has its own wording.
  EXPECT_EQ(answer_text({}, "/root", true, true), "Found 0 results.");
}

}  // namespace
}  // namespace qor::semantic_index
