// Semantic ranking: scores bit for bit equal to numpy's single-precision sequential sums (through
// the vector kernel, its tails and its parallel split), the pool size and its cut, ties in index
// order, the exported boost, a zero query, vectors whose scores are not finite, and the selection
// of the pool against a full stable sort.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "semantic_index/index.h"
#include "semantic_index/rank.h"
#include "semantic_index/scan.h"
#include "storage_test_support.h"
#include "test_paths.h"

namespace qor::semantic_index {
namespace {

namespace fs = std::filesystem;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

SemanticEntry entry(std::string name, std::vector<float> vector, bool exported = false) {
  SemanticEntry e;
  // Must come before the move on the next line, as the path is built from the parameter.
  e.file = "/p/" + name + ".py";
  e.name = std::move(name);
  e.snippet = "snippet of " + e.name;
  e.start_line = 3;
  e.end_line = 7;
  e.exported = exported;
  e.kind = parser::SymbolKind::Function;
  e.vector = std::move(vector);
  return e;
}

// Sets only what scoring and ranking use here; the root, fingerprint and stamps stay at their
// defaults.
SemanticIndex index_of(std::vector<SemanticEntry> entries, std::uint32_t dimension) {
  SemanticIndex index;
  index.entries = std::move(entries);
  index.dimension = dimension;
  return index;
}

// Components in [-1, 1) from a fixed xorshift sequence, with a spread of magnitudes so that the
// order of additions shows in the low bits.
struct Numbers {
  // Must not start at 0: xorshift maps zero to zero and would yield the same number for ever.
  std::uint64_t state;
  float next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The top 24 bits divided by 2^24 give a value in [0, 1) that a float holds exactly, then
    // stretched to [-1, 1). Top bits of 0x800000, for example, give 0.5 and so 0.0.
    const float unit = static_cast<float>(state >> 40) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
    // When the two lowest bits are zero, about one time in four, the value shrinks a thousandfold.
    return (state & 3) == 0 ? unit * 1e-3f : unit;
  }
  std::vector<float> vector(std::size_t dim) {
    std::vector<float> v(dim);
    for (float& x : v) x = next();
    return v;
  }
};

// Eight hex digits, padded with zeros, so 1.0f reads 3f800000 and equal texts mean equal bits.
std::string hex_bits(float f) {
  std::ostringstream out;
  out << std::hex;
  // Must directly precede the number, because a stream forgets its width after one output.
  out.width(8);
  out.fill('0');
  out << std::bit_cast<std::uint32_t>(f);
  return out.str();
}

// numpy's scores of every entry, one text per entry ("nan" for NaN).
std::vector<std::string> numpy_scores(const SemanticIndex& index, const std::vector<float>& q) {
  // The input is text: the dimension and entry count, then the query, then one line per entry
  // starting with its exported flag. Floats travel as bit patterns, since decimal text could round
  // them and spoil an exact comparison.
  test::TempDir dir;
  std::ostringstream in;
  in << q.size() << ' ' << index.entries.size() << '\n';
  for (float x : q) in << hex_bits(x) << ' ';
  in << '\n';
  for (const SemanticEntry& e : index.entries) {
    in << (e.exported ? '1' : '0');
    for (float x : e.vector) in << ' ' << hex_bits(x);
    in << '\n';
  }
  const fs::path input = dir.path() / "vectors.txt";
  test::write_file(input, in.str());
  const std::string script =
      (fs::path(::qor::test::fixtures_dir()).parent_path() / "unit/semantic_index/cosine_reference.py").string();
  std::istringstream out(test::shell_output("/usr/bin/python3 '" + script + "' '" + input.string() + "'"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> our_scores(const SemanticIndex& index, const std::vector<float>& q) {
  std::vector<std::string> out;
  // NaN has many bit patterns, so all of them become one word before the comparison.
  for (float s : score_entries(index, entry_norms(index), q)) out.push_back(std::isnan(s) ? "nan" : hex_bits(s));
  return out;
}

TEST(SemanticScores, EqualNumpySequentialSumsBitForBit) {
  struct Case {
    const char* what;
    // A dimension of 384 is 48 whole steps of 8, while 13 leaves 5 components over. With the short
    // entry added below, 21 entries become 22: two full groups of 8 lanes and 6 left.
    std::size_t dim, entries;
  };
  // 8 lanes and 8 components per step: tails of both, and an index large enough to be split
  // between the pool's workers.
  const Case cases[] = {{"fewer entries than lanes", 384, 5},
                        {"component tail", 13, 21},
                        {"short vectors", 3, 17},
                        {"split between workers", 384, 9000}};
  for (const Case& c : cases) {
    Numbers numbers{0x9E3779B97F4A7C15ull + c.dim};
    std::vector<SemanticEntry> entries;
    for (std::size_t i = 0; i < c.entries; ++i) {
      // Every third entry is exported, so the boost is part of the bit-for-bit comparison as well.
      entries.push_back(entry("e" + std::to_string(i), numbers.vector(c.dim), i % 3 == 0));
    }
    // An entry of another length scores 0 and stays.
    entries.push_back(entry("short", numbers.vector(c.dim - 1)));
    const SemanticIndex index = index_of(std::move(entries), static_cast<std::uint32_t>(c.dim));
    const std::vector<float> q = numbers.vector(c.dim);
    const auto expected = numpy_scores(index, q);
    // The sizes must agree before the lists are compared; on failure the first line the script
    // printed is shown, as it may say why.
    ASSERT_EQ(expected.size(), index.entries.size()) << c.what << ": " << (expected.empty() ? "" : expected[0]);
    EXPECT_EQ(our_scores(index, q), expected) << c.what;
    // The bits must be those of +0; a negative zero would read 80000000.
    EXPECT_EQ(expected.back(), "00000000") << c.what;
  }
}

TEST(SemanticScores, NonFiniteComponentsMatchNumpy) {
  const std::vector<float> q = {0.5f, -0.25f, 1.0f};
  // 3e38 fits in a float but its square does not, so the overflow entry has finite components and
  // an infinite norm.
  const SemanticIndex index = index_of({entry("inf", {kInf, 0.0f, 1.0f}), entry("nan", {kNaN, 1.0f, 1.0f}),
                                        entry("overflow", {3e38f, 3e38f, 1.0f}), entry("zero", {0.0f, 0.0f, 0.0f}),
                                        entry("plain", {1.0f, 2.0f, 3.0f}, true)},
                                       3);
  const auto ours = our_scores(index, q);
  EXPECT_EQ(ours, numpy_scores(index, q));
  EXPECT_EQ(ours[3], "00000000");  // a zero norm gives 0, not NaN
}

TEST(CandidatePool, SizeFollowsTopK) {
  // The pool is three times top_k, held between 10 and 100: 3 gives 9 and is raised to 10, 4 gives
  // 12, 33 gives 99, and 34 gives 102 and is lowered to 100.
  const std::pair<std::uint64_t, std::size_t> cases[] = {{1, 10}, {3, 10}, {4, 12}, {33, 99}, {34, 100}, {50, 100},
                                                         {100, 100}};
  for (auto [top_k, pool] : cases) EXPECT_EQ(candidate_pool_size(top_k), pool) << top_k;
}

std::vector<std::string> names(const RankedHits& ranked) {
  std::vector<std::string> out;
  for (const SemanticHit& h : ranked.hits) out.push_back(h.name);
  return out;
}

RankedHits rank(const SemanticIndex& index, const std::vector<float>& q, std::size_t pool) {
  return rank_semantic_entries(index, entry_norms(index), q, pool);
}

TEST(SemanticRanking, PoolOfExactlyPEntriesIsNotCutOneMoreIs) {
  // The two values reach the lower and upper bound of the pool, 10 and 100.
  for (std::uint64_t top_k : {1u, 50u}) {
    const std::size_t pool = candidate_pool_size(top_k);
    Numbers numbers{7};
    std::vector<SemanticEntry> entries;
    for (std::size_t i = 0; i < pool; ++i) entries.push_back(entry("e" + std::to_string(i), numbers.vector(4)));
    SemanticIndex index = index_of(entries, 4);
    const std::vector<float> q = numbers.vector(4);
    RankedHits exact = rank(index, q, pool);
    EXPECT_EQ(exact.hits.size(), pool);
    EXPECT_FALSE(exact.cut);
    // Adding to the index directly is fine here because rank computes the norms anew on each call;
    // norms kept from before would be one short.
    index.entries.push_back(entry("extra", numbers.vector(4)));
    RankedHits more = rank(index, q, pool);
    EXPECT_EQ(more.hits.size(), pool);
    EXPECT_TRUE(more.cut);
    for (std::size_t i = 1; i < more.hits.size(); ++i) EXPECT_GE(more.hits[i - 1].score, more.hits[i].score);
  }
}

TEST(SemanticRanking, TiesKeepIndexOrderAndTheBoostCounts) {
  // With this query the similarity is the first component divided by the norm. The vectors of
  // plain and boosted have length 1, so theirs are 0.52 and 0.5, while the two equal ones come to
  // 0.3 / sqrt(0.9), about 0.316.
  const std::vector<float> q = {1.0f, 0.0f};
  // Similarity 0.5 exported (0.55) against 0.52 unexported; two equal entries in index order.
  const SemanticIndex index =
      index_of({entry("same_a", {0.3f, 0.9f}), entry("plain", {0.52f, std::sqrt(1 - 0.52f * 0.52f)}),
                entry("boosted", {0.5f, std::sqrt(0.75f)}, true), entry("same_b", {0.3f, 0.9f})},
               2);
  const RankedHits ranked = rank(index, q, 10);
  EXPECT_EQ(names(ranked), (std::vector<std::string>{"boosted", "plain", "same_a", "same_b"}));
  EXPECT_FALSE(ranked.cut);
  const SemanticHit& top = ranked.hits[0];
  EXPECT_NEAR(top.score, 0.55f, 1e-6f);
  // entry() sets no source, so "semantic" here is filled in by the ranking.
  EXPECT_EQ((std::tuple(top.file, top.snippet, top.source, top.start_line, top.end_line, top.exported)),
            (std::tuple(fs::path("/p/boosted.py"), std::string("snippet of boosted"), std::string("semantic"), 3u, 7u,
                        true)));
}

TEST(SemanticRanking, ZeroQueryGivesFirstEntriesInIndexOrder) {
  std::vector<SemanticEntry> entries;
  // Every second entry is exported, which must not lift it: a boosted zero is still zero and the
  // tie falls back to index order.
  for (int i = 0; i < 12; ++i) entries.push_back(entry("e" + std::to_string(i), {1.0f, float(i)}, i % 2 == 1));
  const RankedHits ranked = rank(index_of(entries, 2), {0.0f, 0.0f}, 10);
  EXPECT_EQ(names(ranked), (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9"}));
  EXPECT_TRUE(ranked.cut);
  // Comparing the bits rules out a negative zero, which a comparison of floats would accept.
  for (const SemanticHit& h : ranked.hits) EXPECT_EQ(std::bit_cast<std::uint32_t>(h.score), 0u);
}

TEST(SemanticRanking, NonFiniteScoresRankAfterFiniteOnesNaNLast) {
  const std::vector<float> q = {1.0f, 0.0f};
  std::vector<SemanticEntry> entries;
  // Many of each, so that a sort without a strict weak order would be exercised.
  for (int i = 0; i < 40; ++i) {
    entries.push_back(entry("nan" + std::to_string(i), {kNaN, 1.0f}));
    entries.push_back(entry("low" + std::to_string(i), {-1.0f, 0.5f}));
    entries.push_back(entry("inf" + std::to_string(i), {kInf, 0.0f}));  // inf / inf: NaN
  }
  entries.push_back(entry("best", {1.0f, 0.1f}));
  const SemanticIndex index = index_of(entries, 2);
  const RankedHits ranked = rank(index, q, 100);
  // Of 121 entries 41 have finite scores, the forty low ones and best, so a pool of 100 has to
  // take in 59 NaNs and the border between the two groups falls inside the result.
  ASSERT_EQ(ranked.hits.size(), 100u);
  EXPECT_TRUE(ranked.cut);
  EXPECT_EQ(ranked.hits[0].name, "best");
  bool seen_nan = false;
  for (const SemanticHit& h : ranked.hits) {
    if (std::isnan(h.score)) seen_nan = true;
    // Once one NaN has appeared, each later hit must be NaN too.
    EXPECT_TRUE(!seen_nan || std::isnan(h.score)) << h.name << " after a NaN";
  }
  // A negative result puts the first score ahead. Finite scores come first from high to low, then
  // infinities of either sign, then NaN. Two NaNs compare equal, without which the order would not
  // be a strict weak one.
  EXPECT_EQ(compare_scores(kInf, 1.0f), 1);
  EXPECT_EQ(compare_scores(-kInf, 1.0f), 1);
  EXPECT_EQ(compare_scores(kInf, kNaN), -1);
  EXPECT_EQ(compare_scores(kNaN, kNaN), 0);
  EXPECT_EQ(compare_scores(0.5f, 0.25f), -1);
}

// The pool by a stable sort of every score, the plain reading of the ranking.
RankedHits rank_by_full_sort(const SemanticIndex& index, const std::vector<float>& q, std::size_t pool) {
  const std::vector<float> scores = score_entries(index, entry_norms(index), q);
  std::vector<std::size_t> order(scores.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stability is what keeps equal scores in index order, the same rule the real selection has to
  // follow.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return compare_scores(scores[a], scores[b]) < 0; });
  RankedHits out;
  // Taken before the resize, after which the order can no longer be longer than the pool.
  out.cut = order.size() > pool;
  order.resize(std::min(order.size(), pool));
  // Name and score are enough, since names_and_bits compares nothing else.
  for (std::size_t i : order) out.hits.push_back({.name = index.entries[i].name, .score = scores[i]});
  return out;
}

std::vector<std::pair<std::string, std::uint32_t>> names_and_bits(const RankedHits& ranked) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  // As bits, a NaN equals the same NaN, whereas as floats it would differ from itself and fail the
  // comparison.
  for (const SemanticHit& h : ranked.hits) out.emplace_back(h.name, std::bit_cast<std::uint32_t>(h.score));
  return out;
}

TEST(SemanticRanking, SelectionEqualsAFullStableSort) {
  struct Case {
    const char* what;
    std::size_t entries;
    std::size_t distinct;  // vectors drawn from this many (0: every entry its own), so scores tie
    std::size_t pool;
    bool zero_query = false;
    bool zero_vectors = false;  // every fifth entry all zeros
    bool negative = false;      // the query points away from every entry
    bool non_finite = false;    // every ninth entry holds a NaN or an infinity
  };
  // Above 8192 entries the scan is split between the pool's workers, each keeping its own best.
  const Case cases[] = {
      {"fewer entries than the pool", 5, 0, 10},
      {"one entry", 1, 0, 10},
      {"every score equal", 40, 1, 10},
      {"ties among few vectors", 300, 4, 30},
      {"zero vectors among negatives", 60, 0, 10, false, true, true},
      {"only negative scores", 50, 0, 12, false, false, true},
      {"zero query", 25, 0, 10, true},
      {"non-finite scores", 90, 0, 100, false, false, false, true},
      {"split, distinct scores", 20000, 0, 100},
      {"split, ties across slices", 20000, 3, 100},
      {"split, every score equal", 12000, 1, 100},
      {"split, zero query", 9000, 0, 10, true},
      {"split, zero vectors and negatives", 17000, 0, 100, false, true, true},
      {"split, non-finite scores", 10000, 5, 100, false, false, false, true},
  };
  constexpr std::size_t kDim = 19;
  for (const Case& c : cases) {
    Numbers numbers{0xA5A5A5A5ull + c.entries};
    std::vector<float> q = numbers.vector(kDim);
    if (c.zero_query) q.assign(kDim, 0.0f);
    std::vector<std::vector<float>> drawn;
    // At least one vector is drawn even when distinct is 0; it then goes unused and merely
    // advances the number sequence.
    for (std::size_t i = 0; i < std::max<std::size_t>(c.distinct, 1); ++i) drawn.push_back(numbers.vector(kDim));
    std::vector<SemanticEntry> entries;
    for (std::size_t i = 0; i < c.entries; ++i) {
      // The term i / 5 breaks the plain cycle, so equal vectors lie unevenly across the index.
      // With four vectors, entries 0 to 5 take numbers 0, 3, 2, 1, 0, 0.
      std::vector<float> v = c.distinct ? drawn[(i * 7 + i / 5) % c.distinct] : numbers.vector(kDim);
      if (c.negative) {
        // Each component gets the sign opposite to the query's, so no product in the sum is
        // positive and the score falls below zero.
        for (std::size_t k = 0; k < kDim; ++k) v[k] = -std::abs(v[k]) * (q[k] < 0 ? -1.0f : 1.0f);
      }
      // Has to follow the sign change. A zero vector scores 0 and outranks all negative scores: of
      // 60 entries 12 are zero, so they alone fill the pool of 10, in index order.
      if (c.zero_vectors && i % 5 == 2) v.assign(kDim, 0.0f);
      // The place of the odd value moves with i, so it lands in different lanes and in the tail:
      // entry 4 has an infinity at component 4, entry 13 a NaN at component 13.
      if (c.non_finite && i % 9 == 4) v[i % kDim] = i % 2 ? kNaN : kInf;
      entries.push_back(entry("e" + std::to_string(i), std::move(v), i % 4 == 1 && !c.negative));
    }
    const SemanticIndex index = index_of(std::move(entries), kDim);
    const RankedHits ours = rank(index, q, c.pool);
    const RankedHits expected = rank_by_full_sort(index, q, c.pool);
    EXPECT_EQ(names_and_bits(ours), names_and_bits(expected)) << c.what;
    EXPECT_EQ(ours.cut, expected.cut) << c.what;
  }
}

TEST(SemanticRanking, DimensionOtherThanTheQueryGivesNothing) {
  const SemanticIndex index = index_of({entry("a", {1.0f, 0.0f, 0.0f})}, 3);
  // A query of two components against an index of three is answered with an empty result, and cut
  // stays false because no candidate was dropped.
  const RankedHits ranked = rank(index, {1.0f, 0.0f}, 10);
  EXPECT_TRUE(ranked.hits.empty());
  EXPECT_FALSE(ranked.cut);
  EXPECT_TRUE(rank(index_of({}, 2), {1.0f, 0.0f}, 10).hits.empty());
}

TEST(ScanNorms, ComputedOncePerIndexObject) {
  auto first = std::make_shared<SemanticIndex>(index_of({entry("a", {3.0f, 4.0f})}, 2));
  ScanNorms norms;
  // Remembers where the norms are stored; finding the same address later shows that the second
  // request reused them.
  const float* held = norms.of(first).data();
  EXPECT_EQ(norms.of(first)[0], 5.0f);
  EXPECT_EQ(norms.of(first).data(), held);
  // first is still alive, so the two indexes have different addresses and cannot be taken for each
  // other.
  auto second = std::make_shared<SemanticIndex>(index_of({entry("a", {6.0f, 8.0f})}, 2));
  // Entry vectors of 3, 4 and 6, 8 have norms 5 and 10, so norms kept from the first index would
  // show up as 5.
  EXPECT_EQ(norms.of(second)[0], 10.0f);
}

}  // namespace
}  // namespace qor::semantic_index
