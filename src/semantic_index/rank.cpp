// Compiled with -ffp-contract=off, like scan.cpp.
#include "semantic_index/rank.h"

#include <algorithm>
#include <cmath>

#include "semantic_index/index.h"
#include "semantic_index/scan.h"
#include "support/data_parallel.h"

namespace qor::semantic_index {

namespace {

int score_class(float s) { return std::isfinite(s) ? 0 : std::isnan(s) ? 2 : 1; }

// The scores of the entries in [begin, end), written at out[i - begin].
void score_slice(const SemanticIndex& index, std::span<const float> norms, std::span<const float> q, float q_norm,
                 std::size_t begin, std::size_t end, float* out) {
  dot_slice(index, begin, end, q, out);
  for (std::size_t i = begin; i < end; ++i) {
    const SemanticEntry& e = index.entries[i];
    float similarity = 0;
    if (e.vector.size() == q.size()) {
      const float denominator = q_norm * norms[i];
      similarity = denominator == 0 ? 0.0f : out[i - begin] / denominator;
    }
    out[i - begin] = e.exported ? similarity * kExportedBoost : similarity;
  }
}

struct Candidate {
  float score;
  std::size_t position;
};

// The rank order: by score, equal scores by position, which is what a stable sort gives. A strict
// total order, so the best of a union are the best of the best of its parts.
bool ranks_before(const Candidate& a, const Candidate& b) {
  const int c = compare_scores(a.score, b.score);
  return c != 0 ? c < 0 : a.position < b.position;
}

// The `keep` best candidates offered so far: a heap whose top is the one that ranks last, so that
// most offers cost one comparison.
class BestOf {
 public:
  explicit BestOf(std::size_t keep) : keep_(keep) { heap_.reserve(keep); }

  void offer(Candidate c) {
    if (heap_.size() < keep_) {
      heap_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    } else if (keep_ != 0 && ranks_before(c, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
      heap_.back() = c;
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    }
  }

  const std::vector<Candidate>& held() const { return heap_; }

 private:
  std::size_t keep_;
  std::vector<Candidate> heap_;
};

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
  std::vector<float> scores(index.entries.size());
  const float q_norm = std::sqrt(sequential_dot(q, q));
  for_each_slice(scores.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
    score_slice(index, norms, q, q_norm, begin, end, scores.data() + begin);
  });
  return scores;
}

RankedHits rank_semantic_entries(const SemanticIndex& index, std::span<const float> norms, std::span<const float> q,
                                 std::size_t pool) {
  RankedHits out;
  if (index.entries.empty() || index.dimension != q.size()) return out;
  const float q_norm = std::sqrt(sequential_dot(q, q));

  // One more than the pool tells whether it was cut. Each worker keeps its own best while it
  // scores, so the scores of the whole index are never stored nor sorted.
  const std::size_t keep = pool + 1;
  std::vector<BestOf> best(data_parallel::concurrency(), BestOf(keep));
  for_each_slice(index.entries.size(), [&](std::size_t worker, std::size_t begin, std::size_t end) {
    float scores[kSliceEntries];
    score_slice(index, norms, q, q_norm, begin, end, scores);
    BestOf& mine = best[worker];
    for (std::size_t i = begin; i < end; ++i) mine.offer({scores[i - begin], i});
  });
  std::vector<Candidate> order;
  for (const BestOf& b : best) order.insert(order.end(), b.held().begin(), b.held().end());
  std::sort(order.begin(), order.end(), ranks_before);
  if (order.size() > keep) order.resize(keep);
  if (order.size() == keep) {
    order.pop_back();
    out.cut = true;
  }
  out.hits.reserve(order.size());
  for (const Candidate& c : order) {
    const SemanticEntry& e = index.entries[c.position];
    out.hits.push_back({e.file, e.name, e.snippet, "semantic", e.start_line, e.end_line, c.score, e.exported, e.kind});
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
