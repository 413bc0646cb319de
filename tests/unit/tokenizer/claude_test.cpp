// The token counter: the counting rules row by row, the heap merge against the plain scan over all
// pairs that it replaces, bytes that are not UTF-8, and counts from many threads at once.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tokenizer/byte_pair_merge.h"
#include "tokenizer/claude.h"
#include "tokenizer/vocabulary.h"
#include "tokenizer/vocabulary_index.h"

namespace qor::tokenizer::claude {
namespace {

struct TokenCountCase {
  std::string text;
  std::uint64_t count;
};

void PrintTo(const TokenCountCase& c, std::ostream* os) { *os << "\"" << c.text << "\" -> " << c.count; }

class TokenCountTest : public ::testing::TestWithParam<TokenCountCase> {};

TEST_P(TokenCountTest, Count) { EXPECT_EQ(count_tokens(GetParam().text), GetParam().count) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(
    Rules, TokenCountTest,
    ::testing::Values(
        TokenCountCase{"", 0},
        // whole-text shortcut; then pieces that are entries
        TokenCountCase{"hello", 1}, TokenCountCase{"hello world", 2}, TokenCountCase{"Hello, world!", 4},
        // a whitespace run before a letter leaves its last space to the word
        TokenCountCase{"a   b", 3}, TokenCountCase{"  hello   world\n\n", 5},
        // contractions are pieces of their own; an unknown short text is split
        TokenCountCase{"don't", 2}, TokenCountCase{"x=1", 3},
        // 9 units answered by the shortcut, 10 units split into one piece that is an entry
        TokenCountCase{"something", 1}, TokenCountCase{" something", 1},
        // a digit run is one piece however long, then merged
        TokenCountCase{"12345678901234567890", 3},
        // equal pair ids merge leftmost first (rightmost first would give 3 and 4)
        TokenCountCase{"aaaa", 1}, TokenCountCase{"innnninin", 4}, TokenCountCase{"nnniini", 3},
        // merged through the byte index: U+1F600's first three bytes are one entry, its last another;
        // U+FEFF is no text entry, its bytes EF BB BF are one
        TokenCountCase{"\U0001F600", 2}, TokenCountCase{"\uFEFF", 1},
        // Unicode White_Space, not the regex engine's \s: U+180E is no space, U+0085 is
        TokenCountCase{"a\u180Eb", 5}, TokenCountCase{"a \u0085 b", 4}));

// The merge exactly as the flat scan does it: all pair ids scanned per merge, lowest id first,
// lowest index on equal ids. The heap version must agree on every piece.
std::uint64_t scan_merge(std::string_view piece) {
  std::vector<std::size_t> bounds;
  for (std::size_t i = 0; i <= piece.size(); ++i) bounds.push_back(i);
  auto id_at = [&](std::size_t i) -> std::uint32_t {
    if (i + 2 >= bounds.size()) return no_id;
    return any_id(piece.substr(bounds[i], bounds[i + 2] - bounds[i]));
  };
  while (bounds.size() > 2) {
    std::uint32_t best = no_id;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 2 < bounds.size(); ++i) {
      std::uint32_t id = id_at(i);
      if (id < best) best = id, at = i;
    }
    if (best == no_id) break;
    bounds.erase(bounds.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  return bounds.size() - 1;
}

TEST(TokenMergeTest, HeapAgreesWithScanOnRandomPieces) {
  // Small alphabets make many equal pair ids; the extra bytes reach the byte index.
  const std::vector<std::string> alphabets = {"ab", "in", "nt", "+-=", "0123", "e s", "lo", "\xF0\x9F\x98\x80\xE4\xB8\xAD",
                                              std::string("\0\x01 ", 3), "aeiou\n\t"};
  std::mt19937 rng(87);
  // Short pieces take the plain scan, longer ones the queue; the longest get pairs out of order.
  for (int round = 0; round < 3000; ++round) {
    const std::string& alpha = alphabets[round % alphabets.size()];
    std::string piece(1 + rng() % (round % 3 ? 40 : 150), ' ');
    for (char& c : piece) c = alpha[rng() % alpha.size()];
    ASSERT_EQ(merge_count(piece), scan_merge(piece)) << piece;
  }
}

TEST(TokenMergeTest, BoundsAndLongRuns) {
  // Every byte alone has an id, so a piece never counts 0 nor more than its bytes.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(merge_count(std::string(1, char(b))), 1u) << b;
  std::string all;
  for (int b = 255; b >= 0; --b) all.push_back(char(b));
  std::uint64_t n = merge_count(all);
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, all.size());
  EXPECT_EQ(n, scan_merge(all));
  // The longest entries: runs of 1,024 spaces and of 1,024 NUL bytes.
  EXPECT_EQ(merge_count(std::string(1024, ' ')), 1u);
  EXPECT_EQ(merge_count(std::string(1024, '\0')), 1u);
  EXPECT_EQ(merge_count(std::string(2048, '\0')), 2u);
  for (std::string run : {std::string(3000, 'a'), std::string(2500, 'x') + std::string(700, 'y')})
    EXPECT_EQ(merge_count(run), scan_merge(run));
}

TEST(TokenCountTest, BytesThatAreNotUtf8CountAsReplacementCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"x\xE4\xB8", "x\uFFFD"},                  // a cut three-byte character is one subpart
      {"\xC0\xAF" "z", "\uFFFD\uFFFD" "z"},      // an overlong form is two
      {"\xED\xA0\x80" "q", "\uFFFD\uFFFD\uFFFD" "q"},  // a surrogate is three
      {"word \xF0\x9F\x98 word", "word \uFFFD word"},
  };
  for (const auto& [raw, decoded] : cases) EXPECT_EQ(count_tokens(raw), count_tokens(decoded)) << decoded;
}

TEST(TokenCountTest, ManyThreadsCountAlike) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "int main(void) { return x[" + std::to_string(i) + "] * \u4E2D\u6587; }\n";
  std::vector<std::uint64_t> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) threads.emplace_back([&, t] { got[t] = count_tokens(text); });
  for (auto& t : threads) t.join();
  for (std::uint64_t g : got) EXPECT_EQ(g, count_tokens(text));
}

TEST(TokenVocabularyTest, IndexesAnswerEveryRow) {
  for (std::size_t i = 0; i < vocabulary_table_size; ++i)
    ASSERT_EQ(text_id(entry_bytes(vocabulary_table[i])), vocabulary_table[i].id) << i;
  for (std::size_t i = 0; i < byte_vocabulary_table_size; ++i) {
    const VocabularyEntry& e = byte_vocabulary_table[i];
    ASSERT_EQ(text_id(entry_bytes(e)), no_id) << i;
    ASSERT_EQ(any_id(entry_bytes(e)), e.id) << i;
  }
  EXPECT_EQ(any_id("hellox"), no_id);
  EXPECT_EQ(any_id(std::string(1025, ' ')), no_id);
}

}  // namespace
}  // namespace qor::tokenizer::claude
