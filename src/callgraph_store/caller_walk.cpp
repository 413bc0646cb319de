#include "callgraph_store/caller_walk.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "callgraph_store/call_sites.h"
#include "callgraph_store/resolve.h"
#include "callgraph_store/schema.h"
#include "callgraph_store/targets.h"

namespace qor::callgraph_store {

tl::expected<void, CallgraphStoreError> collect_callers(CallgraphStore& store, const std::string& file,
                                                        const std::string& symbol, std::uint32_t max_depth,
                                                        std::uint32_t level, VisitedTargets& visited,
                                                        std::vector<CallEdge>& out, bool& depth_limited,
                                                        std::uint64_t& truncated) {
  auto count_beyond = [&](const std::string& f, const std::string& s) -> tl::expected<void, CallgraphStoreError> {
    auto rows = callers_of(store, f, s);
    if (!rows) return tl::unexpected(rows.error());
    const std::uint64_t n = count_distinct_callers(std::move(*rows));
    if (n > 0) {
      depth_limited = true;
      truncated += n;
    }
    return {};
  };
  if (level >= max_depth) return count_beyond(file, symbol);
  if (!visited.emplace(file, symbol).second) return {};
  auto rows = callers_of(store, file, symbol);
  if (!rows) return tl::unexpected(rows.error());
  for (auto& row : *rows) {
    out.push_back(row);
    // Depth is capped at 100 by every command, which bounds this recursion.
    auto next = level + 1 < max_depth
                    ? collect_callers(store, row.source.file_path, row.source.scoped_name, max_depth, level + 1, visited,
                                      out, depth_limited, truncated)
                    : count_beyond(row.source.file_path, row.source.scoped_name);
    if (!next) return next;
  }
  return {};
}

std::optional<std::string> unlinked_callers_note(const StoreNode& target) {
  if (links_plain_calls_across_files(target.lang) || target.kind == "method") return std::nullopt;
  if (target.lang == parser::LangId::C && target.signature && target.signature->starts_with("static ")) {
    return std::nullopt;
  }
  return fmt::format("{} calls by bare name are linked within their own file only: callers in other files may be missing",
                     parser::lang_name(target.lang));
}

tl::expected<std::uint64_t, CallgraphStoreError> count_store_files(CallgraphStore& store) {
  auto guard = store.lock();
  auto ready = read_ready_state(guard.conn());
  if (!ready) return tl::unexpected(ready.error());
  if (!*ready) return tl::unexpected(CallgraphStoreError::Unavailable{std::string(kNotReadyReason)});
  auto st = guard.conn().prepare("SELECT COUNT(*) FROM files");
  if (!st) return tl::unexpected(st.error());
  auto row = st->step();
  if (!row) return tl::unexpected(row.error());
  auto count = st->row<std::int64_t>();
  if (!count) return tl::unexpected(count.error());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(std::get<0>(*count), 0));
}

nlohmann::json CallersResult::to_json() const {
  std::map<std::string, nlohmann::json> groups;
  for (const auto& row : callers) {
    nlohmann::json site = {{"symbol", row.source.scoped_name}, {"line", row.line}};
    add_provenance_fields(site, row.provenance);
    auto [at, fresh] = groups.try_emplace(row.source.file_path, nlohmann::json::array());
    at->second.push_back(std::move(site));
  }
  nlohmann::json grouped = nlohmann::json::array();
  for (auto& [file, sites] : groups) grouped.push_back({{"file", file}, {"callers", std::move(sites)}});
  nlohmann::json out = {{"symbol", symbol},
                        {"file", file},
                        {"callers", std::move(grouped)},
                        {"total_callers", total_callers},
                        {"scanned_files", scanned_files},
                        {"depth_limited", depth_limited},
                        {"truncated", truncated}};
  if (note) out["note"] = *note;
  return out;
}

tl::expected<CallerSites, CallgraphStoreError> walk_callers(CallgraphStore& store, const StoreNode& target,
                                                            std::uint32_t depth) {
  CallerSites found;
  VisitedTargets visited;
  std::vector<CallEdge> rows;
  if (auto walked = collect_callers(store, target.file_path, target.scoped_name, std::max<std::uint32_t>(depth, 1), 0,
                                    visited, rows, found.depth_limited, found.truncated);
      !walked) {
    return tl::unexpected(walked.error());
  }
  found.sites = dedupe_call_sites(std::move(rows));
  return found;
}

tl::expected<CallersResult, CallgraphStoreError> callers_result(CallgraphStore& store, std::string_view path,
                                                                std::string_view symbol, std::uint32_t depth) {
  auto target = resolve_target(store, path, symbol);
  if (!target) return tl::unexpected(target.error());
  auto found = walk_callers(store, target->node, depth);
  if (!found) return tl::unexpected(found.error());
  CallersResult result;
  result.callers = std::move(found->sites);
  result.total_callers = result.callers.size();
  result.depth_limited = found->depth_limited;
  result.truncated = found->truncated;
  auto files = count_store_files(store);
  if (!files) return tl::unexpected(files.error());
  result.scanned_files = *files;
  result.note = unlinked_callers_note(target->node);
  result.symbol = target->node.scoped_name;
  result.file = target->node.file_path;
  return result;
}

}  // namespace qor::callgraph_store
