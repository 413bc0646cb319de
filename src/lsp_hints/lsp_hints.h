// The harness's symbol hints: which declaration the agent means when a name is ambiguous, as the
// harness's own language-server view of the project knows it. A request may carry them in its
// "lsp_hints" value; the commands that address a symbol by name read them and narrow several
// candidates of the symbol resolver (parser/resolver.h) to the one a hint designates.
//
// Hints never add a candidate and never turn one candidate into none. A malformed value is logged
// and ignored as a whole. Pure functions apart from the log lines and path canonicalisation; safe
// from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "parser/resolver.h"

namespace qor::lsp_hints {

struct LspSymbolHint {
  std::string name;                 // compared byte for byte with a candidate's name
  std::string file;                 // a path (relative ones mean the project's) or a "file://" URI
  std::uint32_t line = 0;           // zero-based, as the Language Server Protocol counts
  std::optional<std::string> kind;  // read, never compared

  friend bool operator==(const LspSymbolHint&, const LspSymbolHint&) = default;
};

struct LspHints {
  std::vector<LspSymbolHint> symbols;

  friend bool operator==(const LspHints&, const LspHints&) = default;
};

// Accepted forms: {"symbols": [hint...]} (other keys ignored) or [[hint...]] (exactly one
// element); a hint is {"name", "file", "line", "kind"?} (other keys ignored, "kind" may be null) or
// [name, file, line] / [name, file, line, kind]. Anything else is malformed; the error names the
// expected record ("struct LspHints", "struct LspSymbolHint") or the missing field.
tl::expected<LspHints, std::string> read_lsp_hints(const nlohmann::json& value);

// The request's hints: nothing without a value; the hints (debug line with their count); nothing
// with a warning for a malformed value. Never fails.
std::optional<LspHints> parse_lsp_hints(const std::optional<nlohmann::json>& value);

// Whether the hint designates the candidate: same name; same file (canonical paths equal when
// both resolve, else the texts with "\" as "/" equal or one a "/"-bounded suffix of the other);
// line within the candidate's range, both ends included. Relative paths are taken against
// `project_root`; without one they are compared as text only.
bool hint_matches_candidate(const parser::SymbolMatch& candidate, const LspSymbolHint& hint,
                            const std::optional<std::filesystem::path>& project_root);

// Several candidates narrowed by the hints: when exactly one candidate is
// designated by some hint, a list of that candidate alone; otherwise the list unchanged.
std::vector<parser::SymbolMatch> disambiguate_candidates(std::vector<parser::SymbolMatch> candidates,
                                                         const LspHints& hints,
                                                         const std::optional<std::filesystem::path>& project_root);

// The choice a command addressing a symbol by name makes among the resolver's candidates: those in
// `scope` when several remain and a scope is given (parser::retain_symbols_in_scope), then the
// request's raw hints (parse_lsp_hints, then disambiguate_candidates).
std::vector<parser::SymbolMatch> narrow_candidates(std::vector<parser::SymbolMatch> candidates,
                                                   const std::optional<std::string>& scope,
                                                   const std::optional<nlohmann::json>& request_hints,
                                                   const std::optional<std::filesystem::path>& project_root);

// {"start_line","start_col","end_line","end_col"}, each the stored 0-based value plus 1.
nlohmann::json range_to_json(const parser::SymbolRange& range);

}  // namespace qor::lsp_hints
