/*
 * Narrows same-named symbol matches to one enclosing scope and turns the matches it is given into
 * a JSON array in the same order.
 */
#include "parser/symbol_choice.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qor::parser {

void retain_symbols_in_scope(std::vector<SymbolMatch>& candidates, std::string_view scope) {
  // Each container name is compared whole. A candidate without a parent stays only through its
  // chain, since an empty optional never equals the scope.
  std::erase_if(candidates, [&](const SymbolMatch& c) {
    const auto& chain = c.symbol.scope_chain;
    const bool in_chain = std::find(chain.begin(), chain.end(), scope) != chain.end();
    return !in_chain && c.symbol.parent != std::optional<std::string>(std::string(scope));
  });
}

nlohmann::json candidates_json(const std::vector<SymbolMatch>& candidates) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : candidates) {
    const auto& s = c.symbol;
    const std::string qualified =
        s.scope_chain.empty() ? s.name : fmt::format("{}::{}", fmt::join(s.scope_chain, "::"), s.name);
    // Start lines count from 0, so 0 becomes 1; the sum is taken in 64 bits.
    out.push_back({{"name", s.name},
                   {"qualified", qualified},
                   {"line", std::uint64_t{s.range.start_line} + 1},
                   {"kind", std::string(symbol_kind_name(s.kind))}});
  }
  return out;
}

}  // namespace qor::parser
