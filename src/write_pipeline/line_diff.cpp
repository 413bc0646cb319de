#include "write_pipeline/line_diff.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

namespace qor::write_pipeline {

namespace {

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// Myers' divide and conquer over two sequences of line ids: the middle of a shortest path splits
// each problem in two with about half its edit distance, so the recursion is only logarithmically
// deep and the memory linear.
class Myers {
 public:
  Myers(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, Pairs& out)
      : a_(a), b_(b), out_(out) {}

  void run(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) out_.emplace_back(a0++, b0++);
    const std::size_t a_end = a1;
    while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) --a1, --b1;
    if (a0 < a1 && b0 < b1) {
      if (auto split = middle(a0, a1, b0, b1)) {
        run(a0, split->first, b0, split->second);
        run(split->first, a1, split->second, b1);
      }
    }
    for (std::size_t i = a1, j = b1; i < a_end; ++i, ++j) out_.emplace_back(i, j);
  }

 private:
  // A point on a shortest path through the range where the forward and the reverse search meet;
  // nothing when the two ranges have no line in common. Both ranges are non-empty, and their first
  // and their last lines differ, so the point is never a corner and both halves are smaller.
  std::optional<std::pair<std::size_t, std::size_t>> middle(std::size_t a0, std::size_t a1, std::size_t b0,
                                                            std::size_t b1) {
    const long n = static_cast<long>(a1 - a0), m = static_cast<long>(b1 - b0);
    const long max_d = (n + m + 1) / 2, off = max_d, len = 2 * max_d + 2;
    std::vector<long> fwd(len, -1), rev(len, -1);
    fwd[off + 1] = 0;
    rev[off + 1] = 0;
    const long delta = n - m;
    const bool odd = delta % 2 != 0;
    long k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
    auto A = [&](long i) { return a_[a0 + i]; };
    auto B = [&](long j) { return b_[b0 + j]; };
    for (long d = 0; d < max_d; ++d) {
      for (long k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
        const long ko = off + k1;
        long x1 = (k1 == -d || (k1 != d && fwd[ko - 1] < fwd[ko + 1])) ? fwd[ko + 1] : fwd[ko - 1] + 1;
        long y1 = x1 - k1;
        while (x1 < n && y1 < m && A(x1) == B(y1)) ++x1, ++y1;
        fwd[ko] = x1;
        if (x1 > n) {
          k1_end += 2;
        } else if (y1 > m) {
          k1_start += 2;
        } else if (odd) {
          const long k2o = off + delta - k1;
          if (k2o >= 0 && k2o < len && rev[k2o] != -1 && x1 >= n - rev[k2o]) {
            return std::pair{a0 + x1, b0 + y1};
          }
        }
      }
      for (long k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
        const long ko = off + k2;
        long x2 = (k2 == -d || (k2 != d && rev[ko - 1] < rev[ko + 1])) ? rev[ko + 1] : rev[ko - 1] + 1;
        long y2 = x2 - k2;
        while (x2 < n && y2 < m && A(n - x2 - 1) == B(m - y2 - 1)) ++x2, ++y2;
        rev[ko] = x2;
        if (x2 > n) {
          k2_end += 2;
        } else if (y2 > m) {
          k2_start += 2;
        } else if (!odd) {
          const long k1o = off + delta - k2;
          if (k1o >= 0 && k1o < len && fwd[k1o] != -1) {
            const long x1 = fwd[k1o], y1 = off + x1 - k1o;
            if (x1 >= n - x2) return std::pair{a0 + x1, b0 + y1};
          }
        }
      }
    }
    return std::nullopt;
  }

  const std::vector<std::uint32_t>& a_;
  const std::vector<std::uint32_t>& b_;
  Pairs& out_;
};

}  // namespace

Pairs common_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // Equal lines get equal ids; ids count the occurrences on each side.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  std::vector<std::uint32_t> a_ids(a.size()), b_ids(b.size());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;
  auto id_of = [&](std::string_view line) {
    auto [it, added] = ids.try_emplace(line, static_cast<std::uint32_t>(counts.size()));
    if (added) counts.emplace_back(0, 0);
    return it->second;
  };
  for (std::size_t i = 0; i < a.size(); ++i) ++counts[a_ids[i] = id_of(a[i])].first;
  for (std::size_t j = 0; j < b.size(); ++j) ++counts[b_ids[j] = id_of(b[j])].second;

  // Only lines present on both sides can be kept; the search runs over those alone.
  std::vector<std::uint32_t> ra, rb;
  std::vector<std::size_t> ia, ib;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (counts[a_ids[i]].second == 0) continue;
    ra.push_back(a_ids[i]);
    ia.push_back(i);
  }
  for (std::size_t j = 0; j < b.size(); ++j) {
    if (counts[b_ids[j]].first == 0) continue;
    rb.push_back(b_ids[j]);
    ib.push_back(j);
  }
  Pairs reduced;
  Myers(ra, rb, reduced).run(0, ra.size(), 0, rb.size());
  Pairs out;
  out.reserve(reduced.size());
  for (const auto& [i, j] : reduced) out.emplace_back(ia[i], ib[j]);
  return out;
}

std::vector<std::string_view> split_terminated_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      end = text.size();
    } else if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
      end += 2;
    } else {
      end += 1;
    }
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string unified_diff(std::string_view before, std::string_view after, std::string_view path,
                         std::size_t context) {
  if (before == after) return {};
  const auto a = split_terminated_lines(before);
  const auto b = split_terminated_lines(after);
  const Pairs keep = common_lines(a, b);

  // The edit script, each step with the line counts of both sides consumed before it.
  enum class Op : char { Equal = ' ', Delete = '-', Insert = '+' };
  struct Step {
    Op op;
    std::size_t ai, bi;
  };
  std::vector<Step> steps;
  steps.reserve(a.size() + b.size() - keep.size());
  std::size_t i = 0, j = 0;
  auto changes_up_to = [&](std::size_t ai, std::size_t bj) {
    for (; i < ai; ++i) steps.push_back({Op::Delete, i, j});
    for (; j < bj; ++j) steps.push_back({Op::Insert, i, j});
  };
  for (const auto& [ki, kj] : keep) {
    changes_up_to(ki, kj);
    steps.push_back({Op::Equal, i++, j++});
  }
  changes_up_to(a.size(), b.size());

  // An absolute path joins the prefixes as git writes it: "a/abs/p.ts", never "a//abs/p.ts".
  std::string_view shown = path;
  while (!shown.empty() && shown.front() == '/') shown.remove_prefix(1);
  std::string out = fmt::format("--- a/{}\n+++ b/{}\n", shown, shown);
  auto range = [](std::size_t before_count, std::size_t count) {
    if (count == 0) return fmt::format("{},0", before_count);
    if (count == 1) return fmt::format("{}", before_count + 1);
    return fmt::format("{},{}", before_count + 1, count);
  };
  auto line = [&](char prefix, std::string_view text) {
    out += prefix;
    out += text;
    if (text.empty() || (text.back() != '\n' && text.back() != '\r')) out += "\n\\ No newline at end of file\n";
  };

  std::size_t s = 0;
  while (s < steps.size()) {
    while (s < steps.size() && steps[s].op == Op::Equal) ++s;
    if (s == steps.size()) break;
    // One hunk: from `context` lines before its first change to `context` lines after its last,
    // taking in every change that follows within 2 × context unchanged lines.
    const std::size_t first = s > context ? s - context : 0;
    std::size_t last_change = s;
    for (std::size_t t = s + 1; t < steps.size(); ++t) {
      if (steps[t].op == Op::Equal) {
        if (t - last_change > 2 * context) break;
        continue;
      }
      last_change = t;
    }
    const std::size_t end = std::min(steps.size(), last_change + 1 + context);
    std::size_t old_count = 0, new_count = 0;
    for (std::size_t t = first; t < end; ++t) {
      old_count += steps[t].op != Op::Insert;
      new_count += steps[t].op != Op::Delete;
    }
    out += fmt::format("@@ -{} +{} @@\n", range(steps[first].ai, old_count), range(steps[first].bi, new_count));
    for (std::size_t t = first; t < end; ++t) {
      const Step& st = steps[t];
      line(static_cast<char>(st.op), st.op == Op::Insert ? b[st.bi] : a[st.ai]);
    }
    s = end;
  }
  return out;
}

}  // namespace qor::write_pipeline
