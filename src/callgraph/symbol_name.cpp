/*
 * Matches a queried name against a file's known names and returns the one full name it stands for.
 * resolve_symbol_name gathers the names from three containers, which may repeat one another;
 * resolve_symbol_name_among compares them, drops repeats and turns zero or several matches into
 * errors.
 */
#include "callgraph/symbol_name.h"

#include <algorithm>

#include "callgraph/file_data.h"

namespace qor::callgraph {

tl::expected<std::string, error::QorError> resolve_symbol_name_among(const std::vector<std::string_view>& candidates,
                                                                     std::string_view file, std::string_view query) {
  const bool scoped = query.find("::") != std::string_view::npos;
  std::vector<std::string> matches;
  for (std::string_view candidate : candidates) {
    bool match = candidate == query;
    // The query "parse" also matches "Parser::parse", whose text after the last "::" is compared.
    // An exact match gets no preference: with both names present the query is ambiguous.
    if (!match && !scoped) {
      const auto cut = candidate.rfind("::");
      match = cut != std::string_view::npos && candidate.substr(cut + 2) == query;
    }
    // One name may come from the metadata and the callers alike; counted twice, it would look
    // ambiguous.
    if (match && std::find(matches.begin(), matches.end(), candidate) == matches.end()) {
      matches.emplace_back(candidate);
    }
  }
  if (matches.empty()) return tl::unexpected(error::QorError(error::SymbolNotFound{std::string(query), std::string(file)}));
  if (matches.size() > 1) {
    std::sort(matches.begin(), matches.end());
    return tl::unexpected(error::QorError(error::AmbiguousSymbol{std::string(query), std::move(matches)}));
  }
  return std::move(matches.front());
}

tl::expected<std::string, error::QorError> resolve_symbol_name(const FileCallData& data, std::string_view file,
                                                               std::string_view query) {
  std::vector<std::string_view> candidates;
  candidates.reserve(data.symbol_metadata.size() + data.calls_by_symbol.size() + data.exported_symbols.size());
  for (const auto& [name, meta] : data.symbol_metadata) candidates.emplace_back(name);
  for (const auto& [name, calls] : data.calls_by_symbol) candidates.emplace_back(name);
  for (const auto& name : data.exported_symbols) candidates.emplace_back(name);
  return resolve_symbol_name_among(candidates, file, query);
}

}  // namespace qor::callgraph
