// What a semantic query shows: ranked semantic hits and lexical file hits merged into one list,
// the best results' snippets replaced by the source lines they point at, and the list written as
// JSON result objects and as the listing text with its closing lines.
//
// Pure computation except the previews, which read each previewed file once. Any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "parser/symbol.h"
#include "query_shape/query_shape.h"
#include "semantic_index/evidence.h"
#include "semantic_index/rank.h"

namespace qor::semantic_index {

inline constexpr float kHybridBoost = 1.1f;
inline constexpr float kLexicalOnlyCap = 0.25f;
inline constexpr std::size_t kResultsPerFile = 2;
inline constexpr float kWeakMatchLevel = 0.35f;
inline constexpr std::string_view kLexicalOnlySnippet = "[lexical match — use qor_zoom or read for context]";

struct SemanticSearchResult {
  std::filesystem::path file;
  std::string name;  // empty for a lexical hit
  std::string snippet;
  std::optional<float> semantic_score;
  std::optional<float> lexical_score;
  std::string source;  // "semantic" or "lexical"
  std::uint32_t start_line = 0;  // 0-based
  std::uint32_t end_line = 0;    // 0-based, inclusive
  float score = 0;               // what the list is ordered by
  bool hybrid_boosted = false;
  parser::SymbolKind kind = parser::SymbolKind::FileSummary;

  // Neither a lexical hit nor a file summary.
  bool is_code() const { return source != "lexical" && kind != parser::SymbolKind::FileSummary; }
};

// How much a lexical-only result's score counts for a query of this kind.
float lexical_weight(query_shape::Kind kind);

// The two lists as one, at most `limit` long. Without evidence the semantic hits keep their rank
// order; with both, semantic hits in files with evidence are boosted, evidence files without a hit
// join as lexical-only results, everything is ordered by score (then file path by components, then
// name) and no file keeps more than kResultsPerFile results.
std::vector<SemanticSearchResult> merge_results(const std::vector<SemanticHit>& hits,
                                                const std::vector<LexicalHit>& evidence, query_shape::Kind kind,
                                                std::size_t limit);

// Replaces the snippets of code results: positions 1 to 3 get up to 20, 5 and 5 of their source
// lines (a relative path is read from `project_root`), later ones none. Returns whether a later
// one with a line range was emptied, which makes the zoom line due.
bool apply_source_previews(std::vector<SemanticSearchResult>& results, const std::filesystem::path& project_root);

nlohmann::json result_objects(const std::vector<SemanticSearchResult>& results);

// The results grouped by file in order of first appearance, paths relative to the root when below it.
std::string result_listing(const std::vector<SemanticSearchResult>& results, const std::filesystem::path& project_root);

// The semantic path's text: the listing with "Found {} result(s).", the more-results, weak-match
// and zoom lines as they apply; "Found 0 results." alone for an empty list.
std::string answer_text(const std::vector<SemanticSearchResult>& results, const std::filesystem::path& project_root,
                        bool more_available, bool zoom_due);

}  // namespace qor::semantic_index
