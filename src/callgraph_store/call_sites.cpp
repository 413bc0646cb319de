/*
 * Reduces edge rows to distinct call sites and labels heuristic edges. Both reductions compare the
 * calling file, line, target file and target symbol, so neither the calling symbol nor the
 * provenance tells two sites apart.
 */
#include "callgraph_store/call_sites.h"

#include <set>
#include <string>
#include <tuple>

namespace qor::callgraph_store {
namespace {

// One edge's call site; the calling file comes first in both keys.
using SiteKey = std::tuple<std::string, std::uint32_t, std::string, std::string>;

SiteKey site_key(const CallEdge& row) { return {row.source.file_path, row.line, row.target_file, row.target_symbol}; }

}  // namespace

std::vector<CallEdge> dedupe_call_sites(std::vector<CallEdge> rows) {
  std::set<SiteKey> seen;
  std::vector<CallEdge> kept;
  kept.reserve(rows.size());
  for (auto& row : rows) {
    // The key copies its strings, so the row is still whole when moved out. The first row of a
    // site survives with its own provenance, and the order is kept.
    if (seen.insert(site_key(row)).second) kept.push_back(std::move(row));
  }
  return kept;
}

std::uint64_t count_distinct_callers(std::vector<CallEdge> rows) {
  std::set<std::tuple<std::string, std::string, std::string, std::uint32_t>> sites;
  for (auto& row : rows) {
    sites.emplace(std::move(row.source.file_path), std::move(row.target_file), std::move(row.target_symbol), row.line);
  }
  return sites.size();
}

// A provenance other than these two leaves the object untouched.
void add_provenance_fields(nlohmann::json& object, std::string_view provenance) {
  if (provenance == "name_match") {
    object["approximate"] = true;
    object["resolved_by"] = "name_match";
  } else if (provenance == "type_match") {
    object["approximate"] = false;
    object["resolved_by"] = "type_match";
  }
}

}  // namespace qor::callgraph_store
