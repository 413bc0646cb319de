// Lexical evidence from the trigram index: terms by query kind, case folding, the score of a file
// by its recorded trigram count, the candidate limits 500 and 200 with the capped flag, ties by
// file id and the cut to 50 hits.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "search_index/index.h"
#include "semantic_index/evidence.h"

namespace qor::semantic_index {
namespace {

using query_shape::Kind;

// Content with exactly `n` distinct trigrams, the first of them "abc".
std::string with_trigrams(std::size_t n) {
  std::string s = "abc";
  for (std::size_t i = 0; s.size() < n + 2; ++i) s.push_back(static_cast<char>(0x80 + i));
  return s;
}

search_index::SearchIndex index_of(const std::vector<std::string>& contents) {
  search_index::SearchIndex index;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    index.index_file_content("/nowhere/f" + std::to_string(1000 + i), contents[i]);
  }
  index.ready = true;
  return index;
}

std::vector<std::pair<std::string, float>> hits(const LexicalEvidence& ev) {
  std::vector<std::pair<std::string, float>> out;
  for (const LexicalHit& h : ev.hits) out.emplace_back(h.path, h.score);
  return out;
}

TEST(LexicalEvidence, ScoreByRecordedTrigramCount) {
  const auto index = index_of({"abc", with_trigrams(100), "xyz"});
  const float hundred = 1.0f / (1.0f + std::log(100.0f));
  EXPECT_NEAR(hundred, 0.178f, 1e-3f);
  for (const char* query : {"abc", "ABC", "aBc"}) {  // letter case does not matter
    const LexicalEvidence ev = gather_lexical_evidence(&index, query, Kind::Identifier);
    EXPECT_TRUE(ev.available);
    EXPECT_FALSE(ev.capped);
    EXPECT_EQ(hits(ev), (std::vector<std::pair<std::string, float>>{{"/nowhere/f1000", 1.0f},
                                                                     {"/nowhere/f1001", hundred}}))
        << query;
  }
}

TEST(LexicalEvidence, TermsByKind) {
  const auto index = index_of({"the quick fox", "a fox", "quick"});
  // Prose: words of at least three characters; "é" counts as one character.
  EXPECT_EQ(evidence_terms("is a fox quick", Kind::NaturalLanguage), (std::vector<std::string>{"fox", "quick"}));
  EXPECT_EQ(evidence_terms("ab héé fox fox", Kind::NaturalLanguage), (std::vector<std::string>{"héé", "fox", "fox"}));
  EXPECT_TRUE(gather_lexical_evidence(&index, "is a to", Kind::NaturalLanguage).hits.empty());
  const LexicalEvidence fox = gather_lexical_evidence(&index, "where fox", Kind::NaturalLanguage);
  ASSERT_EQ(fox.hits.size(), 2u);
  // Both hold "fox", the only indexed query trigram; the file with fewer trigrams of its own first.
  EXPECT_EQ(fox.hits[0].path, "/nowhere/f1001");
  EXPECT_EQ(fox.hits[1].path, "/nowhere/f1000");
}

TEST(LexicalEvidence, CandidateLimitsAndCap) {
  struct Case {
    const char* query;
    std::size_t files;
    bool capped;
  };
  // One or two indexed trigrams score up to 500 files, more trigrams up to 200.
  const Case cases[] = {{"abc", 500, false}, {"abc", 501, true}, {"abcdef", 200, false}, {"abcdef", 201, true}};
  for (const Case& c : cases) {
    const auto index = index_of(std::vector<std::string>(c.files, "abcdef"));
    const LexicalEvidence ev = gather_lexical_evidence(&index, c.query, Kind::Identifier);
    EXPECT_EQ(ev.capped, c.capped) << c.query << " " << c.files;
    // Equal scores in ascending file id, cut to 50: the lowest ids.
    ASSERT_EQ(ev.hits.size(), kMaxLexicalHits);
    EXPECT_EQ(ev.hits.front().path, "/nowhere/f1000");
    EXPECT_EQ(ev.hits.back().path, "/nowhere/f1049");
  }
}

TEST(LexicalEvidence, OnlyTheLowestIdsAreScoredWhenCapped) {
  // 501 weak files first, then one strong file beyond the limit: it is never scored.
  std::vector<std::string> contents(501, with_trigrams(50));
  contents.push_back("abc");
  const auto index = index_of(contents);
  const LexicalEvidence ev = gather_lexical_evidence(&index, "abc", Kind::Identifier);
  EXPECT_TRUE(ev.capped);
  for (const LexicalHit& h : ev.hits) EXPECT_NE(h.path, "/nowhere/f1501");
}

TEST(LexicalEvidence, UnavailableEmptyAndRemoved) {
  auto index = index_of({"abc", "abc"});
  index.remove_file("/nowhere/f1000");
  const LexicalEvidence ev = gather_lexical_evidence(&index, "abc", Kind::Identifier);
  EXPECT_EQ(hits(ev), (std::vector<std::pair<std::string, float>>{{"/nowhere/f1001", 1.0f}}));
  // A query trigram that no file holds: available, no hits.
  EXPECT_TRUE(gather_lexical_evidence(&index, "qqq", Kind::Identifier).hits.empty());
  index.ready = false;
  const LexicalEvidence unready = gather_lexical_evidence(&index, "abc", Kind::Identifier);
  EXPECT_FALSE(unready.available);
  EXPECT_TRUE(unready.hits.empty());
  EXPECT_FALSE(gather_lexical_evidence(nullptr, "abc", Kind::Identifier).available);
}

}  // namespace
}  // namespace qor::semantic_index
