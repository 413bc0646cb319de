// Call sites as the call-graph walks report them: one answer line per site however many edges the
// resolver and the heuristics recorded for it, and the fields that say how an edge was found.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "callgraph_store/queries.h"

namespace qor::callgraph_store {

// Drops every row whose call site (calling file, line, target file, target symbol) came before.
std::vector<CallEdge> dedupe_call_sites(std::vector<CallEdge> rows);

// Distinct call sites (calling file, target file, target symbol, line) among the rows.
std::uint64_t count_distinct_callers(std::vector<CallEdge> rows);

// "approximate" and "resolved_by" for a heuristic edge; nothing for the resolver's own.
void add_provenance_fields(nlohmann::json& object, std::string_view provenance);

}  // namespace qor::callgraph_store
