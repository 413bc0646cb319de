/*
 * Turns semantic hits and lexical evidence into the answer of a search. merge_results fixes order
 * and length; apply_source_previews then fills snippets by position, so it belongs after the
 * merge. result_objects and result_listing render the same results as JSON and as text, and
 * answer_text adds the closing notes to the listing. Line numbers are 0-based in the results and
 * 1-based in both renderings.
 */
#include "semantic_index/results.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "lexical/path_scope.h"
#include "support/fs_atomic.h"
#include "support/text.h"

namespace qor::semantic_index {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Preview lines by position in the final list: up to 20 for the first result, 5 for the second and
// third, none after that.
constexpr std::size_t kPreviewLines[] = {20, 5, 5};

SemanticSearchResult from_hit(const SemanticHit& hit) {
  SemanticSearchResult r;
  r.file = hit.file;
  r.name = hit.name;
  r.snippet = hit.snippet;
  r.semantic_score = hit.score;
  r.source = "semantic";
  r.start_line = hit.start_line;
  r.end_line = hit.end_line;
  r.score = hit.score;
  r.kind = hit.kind;
  return r;
}

// The score comes from the weighted evidence alone: a hit of 0.6 on a Mixed query gives 0.3, or
// kLexicalOnlyCap if that is lower. The kind FileSummary makes the renderings leave out a line
// range.
SemanticSearchResult lexical_only(const LexicalHit& hit, float weight) {
  SemanticSearchResult r;
  r.file = hit.path;
  r.snippet = std::string(kLexicalOnlySnippet);
  r.lexical_score = hit.score;
  r.source = "lexical";
  r.score = std::min(hit.score * weight, kLexicalOnlyCap);
  r.kind = parser::SymbolKind::FileSummary;
  return r;
}

// Score first (non-finite ones last, NaN after infinities), then file path by components, then name.
bool ranks_before(const SemanticSearchResult& a, const SemanticSearchResult& b) {
  if (int c = compare_scores(a.score, b.score); c != 0) return c < 0;
  if (int c = a.file.compare(b.file); c != 0) return c < 0;
  return a.name < b.name;
}

json optional_score(const std::optional<float>& s) {
  // JSON has no infinity or NaN, so such scores become null like absent ones.
  return s && std::isfinite(*s) ? json(static_cast<double>(*s)) : json(nullptr);
}

// The file's lines as previews take them; none when the file cannot be read.
std::optional<std::vector<std::string>> file_lines(const fs::path& path) {
  auto bytes = fs_atomic::read_file(path);
  if (!bytes) return std::nullopt;
  std::vector<std::string> lines;
  for (std::string_view line : text::split_lines(*bytes)) lines.push_back(text::to_utf8_lossy(line));
  return lines;
}

}  // namespace

// A weight of 0 does not drop the evidence: its files can still appear, scored no higher than 0,
// and the hybrid boost does not depend on the weight.
float lexical_weight(query_shape::Kind kind) {
  switch (kind) {
    case query_shape::Kind::Identifier: return 0.8f;
    case query_shape::Kind::Mixed:
    case query_shape::Kind::ErrorCode:
    case query_shape::Kind::Path: return 0.5f;
    case query_shape::Kind::Regex:
    case query_shape::Kind::NaturalLanguage: return 0.0f;
  }
  return 0.0f;
}

// When one side is empty, the other keeps its given order and is only cut to `limit`, with no
// sorting and no per-file cap. With both present, hits and lexical-only files are ranked together
// and the cap applies.
std::vector<SemanticSearchResult> merge_results(const std::vector<SemanticHit>& hits,
                                                const std::vector<LexicalHit>& evidence, query_shape::Kind kind,
                                                std::size_t limit) {
  std::vector<SemanticSearchResult> out;
  const float weight = lexical_weight(kind);
  if (evidence.empty()) {
    for (std::size_t i = 0; i < hits.size() && i < limit; ++i) out.push_back(from_hit(hits[i]));
    return out;
  }
  if (hits.empty()) {
    for (std::size_t i = 0; i < evidence.size() && i < limit; ++i) out.push_back(lexical_only(evidence[i], weight));
    return out;
  }

  std::map<std::string, float> lexical;
  for (const LexicalHit& e : evidence) lexical[e.path] = e.score;  // a file listed twice keeps the later score
  std::set<std::string> hit_files;
  for (const SemanticHit& hit : hits) {
    SemanticSearchResult r = from_hit(hit);
    hit_files.insert(hit.file.string());
    // Matched by path string, so both sides must spell a file alike. Each hit in a matching file
    // is boosted, while semantic_score keeps the value before the boost.
    if (auto it = lexical.find(hit.file.string()); it != lexical.end()) {
      r.lexical_score = it->second;
      r.score = hit.score * kHybridBoost;
      r.hybrid_boosted = true;
    }
    out.push_back(std::move(r));
  }
  for (const LexicalHit& e : evidence) {
    if (!hit_files.count(e.path)) out.push_back(lexical_only(e, weight));
  }
  std::stable_sort(out.begin(), out.end(), ranks_before);

  std::vector<SemanticSearchResult> kept;
  std::map<std::string, std::size_t> per_file;
  // In rank order, the post-increment lets the first kResultsPerFile results of a file pass and
  // skips the rest, so a file keeps its best ones and skipped results use up none of `limit`.
  for (SemanticSearchResult& r : out) {
    if (kept.size() == limit) break;
    if (per_file[r.file.string()]++ >= kResultsPerFile) continue;
    kept.push_back(std::move(r));
  }
  return kept;
}

// Returns true when a code result after the third has a line range but got no preview. Other
// results keep their snippet yet still take a position: behind a leading file summary, a code
// result gets 5 lines, not 20.
bool apply_source_previews(std::vector<SemanticSearchResult>& results, const fs::path& project_root) {
  bool zoom_due = false;
  std::map<fs::path, std::optional<std::vector<std::string>>> files;  // each file read once
  for (std::size_t pos = 0; pos < results.size(); ++pos) {
    SemanticSearchResult& r = results[pos];
    if (!r.is_code()) continue;
    if (pos >= std::size(kPreviewLines)) {
      r.snippet.clear();
      if (r.end_line >= r.start_line) zoom_due = true;
      continue;
    }
    auto it = files.find(r.file);
    if (it == files.end()) it = files.emplace(r.file, file_lines(project_root / r.file)).first;
    r.snippet.clear();
    if (!it->second) continue;
    const std::vector<std::string>& lines = *it->second;
    // end_line is inclusive, so `end` is one past it, clipped to the file as it is now. With
    // start_line 9 and end_line 39 in a 100-line file, range is 31, and the first result shows 20
    // lines and "+11 more lines". Widening before the addition keeps the largest 32-bit value from
    // wrapping to 0.
    const std::size_t end = std::min<std::size_t>(lines.size(), std::size_t{r.end_line} + 1);
    if (r.start_line >= end) continue;
    const std::size_t range = end - r.start_line;
    const std::size_t shown = std::min(range, kPreviewLines[pos]);
    for (std::size_t i = 0; i < shown; ++i) {
      if (i > 0) r.snippet += '\n';
      r.snippet += lines[r.start_line + i];
    }
    if (shown < range) r.snippet += fmt::format("\n+{} more lines", range - shown);
  }
  return zoom_due;
}

json result_objects(const std::vector<SemanticSearchResult>& results) {
  json out = json::array();
  for (const SemanticSearchResult& r : results) {
    const bool summary = r.kind == parser::SymbolKind::FileSummary;
    const bool lexical = r.source == "lexical";
    // The location tests lexical before summary, because lexical-only results have the kind
    // FileSummary too.
    out.push_back(json{
        {"end_line", summary ? json(nullptr) : json(std::uint64_t{r.end_line} + 1)},
        {"file", text::to_utf8_lossy(r.file.string())},
        {"hybrid_boosted", r.hybrid_boosted},
        {"kind", std::string(parser::symbol_kind_name(r.kind))},
        {"lexical_score", optional_score(r.lexical_score)},
        {"location", lexical ? "[lexical match]" : summary ? "[file summary]" : "line range"},
        {"name", r.name},
        {"score", optional_score(r.score)},
        {"semantic_score", optional_score(r.semantic_score)},
        {"snippet", r.snippet},
        {"source", r.source},
        {"start_line", summary ? json(nullptr) : json(std::uint64_t{r.start_line} + 1)},
    });
  }
  return out;
}

std::string result_listing(const std::vector<SemanticSearchResult>& results, const fs::path& project_root) {
  // Keeps files in the order of their first result, which the map, sorted by path, would lose.
  std::vector<fs::path> order;
  std::map<fs::path, std::vector<const SemanticSearchResult*>> groups;
  for (const SemanticSearchResult& r : results) {
    auto [it, added] = groups.try_emplace(r.file);
    if (added) order.push_back(r.file);
    it->second.push_back(&r);
  }
  std::string out;
  for (const fs::path& file : order) {
    if (!out.empty()) out += "\n\n";
    out += lexical::display_path(file.string(), project_root);
    for (const SemanticSearchResult* r : groups[file]) {
      if (r->source == "lexical") {
        out += " [lexical match]";
        continue;
      }
      if (r->kind == parser::SymbolKind::FileSummary) {
        out += fmt::format("\n  {} [file summary]", r->name);
      } else {
        out += fmt::format("\n  {} [{}] lines {}-{}", r->name, parser::symbol_kind_name(r->kind),
                           std::uint64_t{r->start_line} + 1, std::uint64_t{r->end_line} + 1);
      }
      if (text::trim_whitespace(r->snippet).empty()) continue;
      for (std::string_view line : text::split_lines(r->snippet)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out += "\n      ";
        out += line;
      }
    }
  }
  return out;
}

std::string answer_text(const std::vector<SemanticSearchResult>& results, const fs::path& project_root,
                        bool more_available, bool zoom_due) {
  if (results.empty()) return "Found 0 results.";
  std::string out = fmt::format("{}\n\nFound {} result(s).", result_listing(results, project_root), results.size());
  if (more_available) out += " More results available; raise topK to see more.";
  const auto& first = results.front().semantic_score;
  // Judged by the semantic score, not the final one, so a hybrid boost cannot hide a weak match. A
  // lexical-only top result has no such score and gets no note.
  if (first && *first < kWeakMatchLevel) {
    out += "\nTop match is weak — consider rephrasing or using grep for exact terms.";
  }
  if (zoom_due) out += "\nZoom any result for full source: qor_zoom <file> <symbol>.";
  return out;
}

}  // namespace qor::semantic_index
