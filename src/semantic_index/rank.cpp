// Compiled with -ffp-contract=off, like scan.cpp.
#include "semantic_index/rank.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "semantic_index/index.h"
#include "semantic_index/scan.h"

namespace qor::semantic_index {

namespace {

int score_class(float s) { return std::isfinite(s) ? 0 : std::isnan(s) ? 2 : 1; }

}  // namespace

std::size_t candidate_pool_size(std::uint64_t top_k) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(3 * top_k, 10), kMaxPool));
}

int compare_scores(float a, float b) {
  const int ca = score_class(a), cb = score_class(b);
  if (ca != cb) return ca < cb ? -1 : 1;
  if (ca != 0 || a == b) return 0;
  return a > b ? -1 : 1;
}

std::vector<float> score_entries(const SemanticIndex& index, std::span<const float> norms, std::span<const float> q) {
  std::vector<float> scores;
  dot_all(index, q, scores);
  const float q_norm = std::sqrt(sequential_dot(q, q));
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const SemanticEntry& e = index.entries[i];
    float similarity = 0;
    if (e.vector.size() == q.size()) {
      const float denominator = q_norm * norms[i];
      similarity = denominator == 0 ? 0.0f : scores[i] / denominator;
    }
    scores[i] = e.exported ? similarity * kExportedBoost : similarity;
  }
  return scores;
}

RankedHits rank_semantic_entries(const SemanticIndex& index, std::span<const float> norms, std::span<const float> q,
                                 std::size_t pool) {
  RankedHits out;
  if (index.entries.empty() || index.dimension != q.size()) return out;
  const std::vector<float> scores = score_entries(index, norms, q);

  // The first pool + 1 of a stable sort by score: ties broken by position give the same order.
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const std::size_t take = std::min(order.size(), pool + 1);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end(),
                    [&](std::size_t a, std::size_t b) {
                      const int c = compare_scores(scores[a], scores[b]);
                      return c != 0 ? c < 0 : a < b;
                    });
  order.resize(take);
  if (take == pool + 1) {
    order.pop_back();
    out.cut = true;
  }
  out.hits.reserve(order.size());
  for (std::size_t i : order) {
    const SemanticEntry& e = index.entries[i];
    out.hits.push_back({e.file, e.name, e.snippet, "semantic", e.start_line, e.end_line, scores[i], e.exported, e.kind});
  }
  return out;
}

std::span<const float> ScanNorms::of(const std::shared_ptr<const SemanticIndex>& index) {
  // While the held index lives no other can share its address.
  if (index_.lock().get() != index.get()) {
    index_ = index;
    norms_ = entry_norms(*index);
  }
  return norms_;
}

}  // namespace qor::semantic_index
