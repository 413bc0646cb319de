#include "structural/search.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "sorvel_core/match_tree/match_node.h"
#include "sorvel_core/source.h"
#include "structural/source.h"
#include "support/data_parallel.h"
#include "support/text.h"

namespace qor::structural {
namespace {

using json = nlohmann::json;
using sorvel_lang::AstLang;

// What one listed object costs against the bound besides its texts (keys, numbers, punctuation).
constexpr std::size_t kObjectOverhead = 64;

// The match object of one match, and what it costs against the bound.
std::pair<json, std::size_t> match_object(const std::string& file, const sorvel_core::PatternMatch& m,
                                          std::uint64_t context, const std::vector<std::string_view>& lines) {
  std::size_t size = kObjectOverhead + file.size();
  const TSPoint start = ts_node_start_point(m.node.node);
  const std::string_view text = m.node.text();
  size += text.size();
  json vars = json::object();
  for (const auto& [name, node] : m.bindings.single) {
    const std::string_view t = node.text();
    size += kObjectOverhead + name.size() + t.size();
    vars["$" + std::string(name)] = t;
  }
  // A name bound both ways shows its multiple capture.
  for (const auto& [name, nodes] : m.bindings.multi) {
    json texts = json::array();
    for (const auto& n : nodes) {
      const std::string_view t = n.text();
      size += 8 + t.size();
      texts.push_back(t);
    }
    size += kObjectOverhead + name.size();
    vars["$" + std::string(name)] = std::move(texts);
  }
  json obj{{"file", file},
           {"line", std::uint64_t{start.row} + 1},
           {"column", start.column},
           {"text", text},
           {"meta_variables", std::move(vars)}};
  if (context > 0) {
    const std::uint64_t s = start.row, e = sorvel_core::end_position(m.node).row;
    const std::uint64_t first = s > context ? s - context : 0;
    const std::uint64_t n = lines.size();
    // e + context + 1 past the largest integer counts as the number of lines.
    const std::uint64_t limit = context >= n ? n : std::min(n, e + context + 1);
    json ctx_lines = json::array();
    for (std::uint64_t i = first; i < limit; ++i) {
      size += kObjectOverhead + lines[i].size();
      ctx_lines.push_back({{"line", i + 1}, {"text", lines[i]}, {"is_match", s <= i && i <= e}});
    }
    obj["context"] = std::move(ctx_lines);
  }
  return {std::move(obj), size};
}

// Which files are still worth searching while the pool runs: once the files before some index
// together pass the bound, no file behind them can be listed. Finished files report their sizes
// here; the prefix of finished files is summed in order, so the result never depends on timing.
class CutTracker {
 public:
  CutTracker(std::size_t files, std::size_t budget) : sizes_(files, kPending), budget_(budget), cut_(files) {}

  void finished(std::size_t index, std::size_t bytes) {
    std::lock_guard lk(mu_);
    sizes_[index] = bytes;
    if (cut_.load() < sizes_.size()) return;
    while (prefix_end_ < sizes_.size() && sizes_[prefix_end_] != kPending) {
      prefix_bytes_ += sizes_[prefix_end_];
      if (prefix_bytes_ > budget_) {
        cut_.store(prefix_end_);
        return;
      }
      ++prefix_end_;
    }
  }
  // Files behind the cut are not needed.
  bool needed(std::size_t index) const { return index <= cut_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kPending = static_cast<std::size_t>(-1);
  std::mutex mu_;
  std::vector<std::size_t> sizes_;
  std::size_t prefix_end_ = 0, prefix_bytes_ = 0;
  const std::size_t budget_;
  std::atomic<std::size_t> cut_;
};

}  // namespace

FileSearchResult search_file(const std::string& path, const sorvel_core::StructuralPattern& pattern, AstLang lang,
                             std::uint64_t context, std::size_t budget, const std::function<bool()>& keep_going) {
  FileSearchResult result;
  auto doc = read_source(path, lang);
  if (!doc) return result;
  result.searched = true;
  result.parse_errors = ts_node_has_error(doc->root());
  std::vector<std::string_view> lines;
  if (context > 0) lines = text::split_lines(doc->text());
  sorvel_core::find_all_matches(pattern, {doc->root(), &*doc}, [&](sorvel_core::PatternMatch&& m) {
    auto [obj, size] = match_object(path, m, context, lines);
    result.matches.push_back(std::move(obj));
    result.sizes.push_back(size);
    result.bytes += size;
    return result.bytes <= budget && (!keep_going || keep_going());
  });
  return result;
}

SearchOutcome search_files(const std::vector<std::string>& files, const sorvel_core::StructuralPattern& pattern,
                           AstLang lang, std::uint64_t context, std::size_t budget) {
  std::vector<FileSearchResult> results(files.size());
  CutTracker cut(files.size(), budget);
  std::atomic<std::size_t> next{0};
  // Files are taken in list order, so the files before any file in work were all taken earlier.
  data_parallel::run_workers([&](std::size_t) {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      if (!cut.needed(i)) continue;
      results[i] = search_file(files[i], pattern, lang, context, budget, [&] { return cut.needed(i); });
      cut.finished(i, results[i].bytes);
    }
  });

  SearchOutcome out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    auto& r = results[i];
    if (out.truncated) break;
    out.files_searched += r.searched;
    if (r.parse_errors) out.files_with_parse_errors.push_back(files[i]);
    std::size_t listed = 0;
    for (; listed < r.matches.size(); ++listed) {
      if (used + r.sizes[listed] > budget) {
        out.truncated = true;
        break;
      }
      used += r.sizes[listed];
      out.matches.push_back(std::move(r.matches[listed]));
    }
    out.files_with_matches += listed > 0;
  }
  return out;
}

}  // namespace qor::structural
