// The choice among several definitions of one name that the commands addressing a symbol by name
// share (edit_symbol; the refactorings that move and inline symbols): narrowing by an enclosing
// container, and the list of candidates an ambiguity answer shows.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "parser/resolver.h"

namespace qor::commands::move_symbol {

// Keeps the candidates inside `scope`: one of their enclosing containers, or their parent, is named
// exactly `scope`. May leave none.
void retain_symbols_in_scope(std::vector<parser::SymbolMatch>& candidates, std::string_view scope);

// One {"kind","line","name","qualified"} per candidate: "qualified" is the scope chain and the name
// joined with "::", "line" the 1-based start line.
nlohmann::json candidates_json(const std::vector<parser::SymbolMatch>& candidates);

}  // namespace qor::commands::move_symbol
