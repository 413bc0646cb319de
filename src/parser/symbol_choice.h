// The choice among several definitions of one name that the commands addressing a symbol by name
// (edit_symbol, move_symbol) make alike: narrowing the resolver's candidates to a scope, and
// listing the candidates left when the choice stays open. Pure; any thread.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "parser/resolver.h"

namespace qor::parser {

// Keeps the candidates inside `scope`: one of their enclosing containers, or their parent, is named
// exactly `scope`. May leave none.
void retain_symbols_in_scope(std::vector<SymbolMatch>& candidates, std::string_view scope);

// One {"kind","line","name","qualified"} per candidate: "qualified" is the scope chain and the name
// joined with "::", "line" the 1-based start line.
nlohmann::json candidates_json(const std::vector<SymbolMatch>& candidates);

}  // namespace qor::parser
