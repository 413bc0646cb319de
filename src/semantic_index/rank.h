// Semantic ranking: every entry of the index scored by the cosine similarity of its vector with the
// query vector, exported symbols boosted, and the best of them kept as the candidate pool in rank
// order. No minimum score: with few entries, weak and negative ones enter the pool too.
//
// Scores are single-precision and sequential (scan.h), so the same index and query give the same
// bits on every machine. A vector holding an infinite or NaN component gives a score that is not
// finite; such scores rank after every finite one, NaN last, so the order stays a strict weak
// order whatever the vectors hold.
//
// Pure functions; any thread. `ScanNorms` belongs to one thread (the main thread's query path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "parser/symbol.h"

namespace qor::semantic_index {

class SemanticIndex;

inline constexpr float kExportedBoost = 1.1f;
inline constexpr std::size_t kMaxPool = 100;

// P = min(max(3 × top_k, 10), 100).
std::size_t candidate_pool_size(std::uint64_t top_k);

// -1 when score a ranks before b, 1 when after, 0 when neither does (equal finite scores, or two
// non-finite scores of one class): finite scores highest first, then infinite ones, then NaN.
int compare_scores(float a, float b);

struct SemanticHit {
  std::filesystem::path file{};
  std::string name;
  std::string snippet{};
  std::string source = "semantic";
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  float score = 0;  // the cosine similarity, times kExportedBoost when exported
  bool exported = false;
  parser::SymbolKind kind = parser::SymbolKind::Function;
};

struct RankedHits {
  std::vector<SemanticHit> hits;  // at most the pool size, in rank order
  bool cut = false;               // more candidates existed than the pool holds
};

// The score of every entry in index order. `norms` are the index's entry norms (entry_norms);
// an entry of another length than q scores 0.
std::vector<float> score_entries(const SemanticIndex& index, std::span<const float> norms, std::span<const float> q);

// The pool: the `pool` best entries, equal scores in index order. Empty and not cut when the index
// holds no entry or its dimension is not q's length.
RankedHits rank_semantic_entries(const SemanticIndex& index, std::span<const float> norms, std::span<const float> q,
                                 std::size_t pool);

// The entry norms of the index the query path last ranked, computed again only when another index
// comes. An index is a snapshot: one that changes must come as a new object.
class ScanNorms {
 public:
  std::span<const float> of(const std::shared_ptr<const SemanticIndex>& index);

 private:
  std::weak_ptr<const SemanticIndex> index_;
  std::vector<float> norms_;
};

}  // namespace qor::semantic_index
