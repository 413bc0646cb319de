/*
 * Works out which callers a change to one symbol touches and renders that as JSON. impact_result
 * resolves the symbol, walks its callers, has describe_sites turn the walk's edges into caller
 * entries, then fetches the note. An error from resolving, walking or the note is returned at once
 * with no partial result, whereas a calling file that cannot be read only costs its sites their
 * call_expression. to_json works from the finished result alone and does not touch the store or
 * disk.
 */
#include "callgraph_store/impact.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "callgraph/parameters.h"
#include "callgraph_store/call_sites.h"
#include "callgraph_store/caller_walk.h"
#include "callgraph_store/targets.h"
#include "support/fs_atomic.h"
#include "support/text.h"

namespace qor::callgraph_store {
namespace {

std::vector<std::string> parameters_of(const StoreNode& node) {
  return node.signature ? callgraph::extract_parameters(*node.signature, node.lang) : std::vector<std::string>{};
}

// Each site with its caller's parameters and its calling line, read once per caller file; a file
// that cannot be read or is not UTF-8 gives no lines. Sorted by calling file, then line.
std::vector<ImpactCaller> describe_sites(const CallgraphStore& store, std::vector<CallEdge> rows,
                                         std::uint64_t& affected_files) {
  // A failed read stays here as an empty optional, so a bad file with many sites is tried once,
  // not once per site.
  std::map<std::string, std::optional<std::string>> texts;
  std::set<std::string> files;
  std::vector<ImpactCaller> callers;
  for (auto& row : rows) {
    auto [text, fresh] = texts.try_emplace(row.source.file_path);
    if (fresh) {
      auto bytes = fs_atomic::read_file(store.root_path() / row.source.file_path);
      if (bytes && text::is_valid_utf8(*bytes)) text->second = std::move(*bytes);
    }
    ImpactCaller caller;
    if (text->second) caller.call_expression = line_of(*text->second, row.line);
    caller.parameters = parameters_of(row.source);
    files.insert(row.source.file_path);
    // Moved last, because the steps above still read the row's path, line and source node.
    caller.edge = std::move(row);
    callers.push_back(std::move(caller));
  }
  // Stable, so sites that share a file and line keep the order the walk gave them.
  std::stable_sort(callers.begin(), callers.end(), [](const ImpactCaller& a, const ImpactCaller& b) {
    return std::tie(a.edge.source.file_path, a.edge.line) < std::tie(b.edge.source.file_path, b.edge.line);
  });
  // Counts distinct paths, unreadable files included: three sites in two files give 2.
  affected_files = files.size();
  return callers;
}

}  // namespace

std::optional<std::string> line_of(std::string_view text, std::uint32_t line) {
  std::size_t start = 0;
  for (std::uint32_t n = 1; n < std::max<std::uint32_t>(line, 1); ++n) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
  // A final line feed ends the last line; it does not start another.
  if (start >= text.size()) return std::nullopt;
  std::string_view rest = text.substr(start);
  // On a last line without a line feed, find gives npos and substr keeps the whole rest.
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  return std::string(text::trim_whitespace(rest));
}

nlohmann::json ImpactResult::to_json() const {
  nlohmann::json sites = nlohmann::json::array();
  for (const auto& c : callers) {
    const StoreNode& from = c.edge.source;
    nlohmann::json site = {{"caller_symbol", from.scoped_name},
                           {"caller_file", from.file_path},
                           {"line", c.edge.line},
                           {"is_entry_point", from.is_callgraph_entry_point},
                           {"parameters", c.parameters}};
    // The optional keys are left out when there is no value, not written as null, so a reader must
    // test for them.
    if (from.signature) site["signature"] = *from.signature;
    if (c.call_expression) site["call_expression"] = *c.call_expression;
    add_provenance_fields(site, c.edge.provenance);
    sites.push_back(std::move(site));
  }
  // total_affected counts call sites, so it can exceed affected_files when one file holds several.
  nlohmann::json out = {{"symbol", target.scoped_name},
                        {"file", target.file_path},
                        {"parameters", parameters},
                        {"total_affected", callers.size()},
                        {"affected_files", affected_files},
                        {"callers", std::move(sites)},
                        {"depth_limited", depth_limited},
                        {"truncated", truncated}};
  if (target.signature) out["signature"] = *target.signature;
  if (note) out["note"] = *note;
  return out;
}

tl::expected<ImpactResult, CallgraphStoreError> impact_result(CallgraphStore& store, std::string_view path,
                                                              std::string_view symbol, std::uint32_t depth) {
  auto target = resolve_target(store, path, symbol);
  if (!target) return tl::unexpected(target.error());
  auto found = walk_callers(store, target->node, depth);
  if (!found) return tl::unexpected(found.error());
  ImpactResult result;
  result.depth_limited = found->depth_limited;
  result.truncated = found->truncated;
  result.parameters = parameters_of(target->node);
  // Takes the sites out of `found` and sets affected_files through the reference.
  result.callers = describe_sites(store, std::move(found->sites), result.affected_files);
  auto note = callers_note(store, target->node);
  if (!note) return tl::unexpected(note.error());
  result.note = std::move(*note);
  // The node is moved only now, since the parameters and the note are both derived from it.
  result.target = std::move(target->node);
  return result;
}

}  // namespace qor::callgraph_store
