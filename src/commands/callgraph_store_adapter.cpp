/*
 * Answers call-graph requests from the persisted store, from raw parameters to JSON.
 * answer_from_store runs the stages in order, parameters, path, store and then the command's own
 * work, and the first failure becomes the response. The queries begin by resolving a file and a
 * symbol to one scoped name. The callers and impact queries then share one recursive walk, the
 * call tree descends through callees within a node budget, and the trace_to query searches caller
 * paths with an explicit stack.
 */
#include "commands/callgraph_store_adapter.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_set>
#include <variant>

#include "commands/params.h"
#include "context/context.h"
#include "callgraph_store/schema.h"
#include "callgraph/parameters.h"
#include "support/fs_atomic.h"
#include "support/paths.h"
#include "support/text.h"

namespace qor::commands::callgraph_store_adapter {
namespace {

namespace fs = std::filesystem;
using protocol::BridgeResponse;

// What varies between commands when their parameters are read. default_depth applies when the
// request gives no depth; max_depth is a silent cap, not a reason to refuse.
struct CommandShape {
  std::string_view name;
  std::string_view third;  // the third required string, if any
  std::uint32_t default_depth;
  std::uint32_t max_depth;
};

// The first row is also what shape_of falls back to, so the order of the rows matters.
constexpr CommandShape kShapes[] = {
    {"callers", "", 1, 100},         {"call_tree", "", 5, 100},
    {"impact", "", 5, 100},          {"trace_to", "", 10, 100},
    {"trace_to_symbol", "toSymbol", 10, 16}, {"trace_data", "expression", 5, 100},
};

const CommandShape& shape_of(std::string_view command) {
  for (const auto& s : kShapes) {
    if (s.name == command) return s;
  }
  // An unlisted command is read like "callers": no third string, depth 1 by default.
  return kShapes[0];
}

// One edge's call site; the calling file comes first in both keys.
using SiteKey = std::tuple<std::string, std::uint32_t, std::string, std::string>;

// The calling symbol is not part of the key: rows that agree on calling file, line and target are
// one site. Two calls of the same target on one line therefore count once.
SiteKey site_key(const CallEdge& row) { return {row.source.file_path, row.line, row.target_file, row.target_symbol}; }

// Gives the candidates a fixed order. When all share one scoped name, as after resolve_target, the
// front is the node that starts on the lowest line.
void sort_nodes(std::vector<StoreNode>& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const StoreNode& a, const StoreNode& b) {
    return std::tie(a.scoped_name, a.start_line, a.end_line) < std::tie(b.scoped_name, b.start_line, b.end_line);
  });
}

}  // namespace

tl::expected<CallgraphParams, BridgeResponse> read_params(const protocol::RawRequest& req, std::string_view command) {
  const CommandShape& shape = shape_of(command);
  // A "params" member, when present, holds the parameters instead of the request's own members.
  const nlohmann::json* nested = params::member(req.params, "params");
  // The nested object replaces the outer one entirely: with "params" present, a "file" written
  // beside it is not read.
  params::Reader in(nested ? *nested : req.params, std::string(command), params::Wording::Required);
  CallgraphParams p;
  in.required("file", p.file);
  in.required("symbol", p.symbol);
  if (!shape.third.empty()) in.required(shape.third, p.third);
  // One test after all the required strings; the reader keeps the error until it is asked for.
  if (!in) return tl::unexpected(in.error(req.id));
  // A request for depth 40 becomes 16 for trace_to_symbol and stays 40 for callers. A depth of 0
  // passes through, and each query gives it a meaning of its own.
  p.depth = std::min(in.loose_u32("depth").value_or(shape.default_depth), shape.max_depth);
  if (command == "trace_to_symbol") {
    if (const std::string* to_file = in.loose_string("toFile")) p.to_file = *to_file;
  }
  return p;
}

// A path has to pass the general validation first and then lie under the project root. Without a
// configured root the second test is skipped and the validated path is returned.
tl::expected<fs::path, BridgeResponse> check_callgraph_path(const context::AppContext& ctx, std::string_view request_id,
                                                             std::string_view path) {
  auto validated = ctx.validate_path(request_id, path);
  if (!validated) return validated;
  const auto& root = ctx.config.project_root;
  if (!root) return validated;
  // Root and candidate are brought to the same form before they are compared, because a root and a
  // path spelled differently could otherwise seem unrelated.
  const fs::path root_form = qor::paths::canonical_or_same(*root);
  // A relative path is joined to the project root, not to the working directory of the process.
  const fs::path candidate = qor::paths::canonical_or_same(validated->is_absolute() ? *validated : *root / *validated);
  if (!paths::is_under(candidate, root_form)) {
    return tl::unexpected(BridgeResponse::error(
        std::string(request_id), "path_outside_project_root",
        // The path as the request wrote it: the validation joins a relative one to the root.
        fmt::format("Callgraph operations require paths inside project_root. Got: {} (project_root: {})", path,
                    root->string())));
  }
  // Returns the path as validation left it; the form used for the comparison is dropped.
  return validated;
}

// Has a code of its own so that a client can tell a wait from a failure and send the same request
// again.
BridgeResponse building_response(std::string_view request_id, std::string_view command) {
  return BridgeResponse::error(std::string(request_id), "callgraph_building",
                               fmt::format("{}: callgraph store is building in the background; retry shortly", command));
}

BridgeResponse no_store_response(std::string_view request_id, std::string_view command, bool read_only) {
  // In a read-only worktree the advice is to build the store from the main checkout; otherwise the
  // project is reported as not configured.
  if (read_only) {
    return BridgeResponse::error(
        std::string(request_id), "callgraph_unavailable",
        fmt::format("{}: persisted callgraph store is unavailable in this read-only worktree; run a callgraph "
                    "operation in the main checkout to build it first",
                    command));
  }
  return BridgeResponse::error(std::string(request_id), "not_configured",
                               fmt::format("{}: project not configured \u2014 send 'configure' first", command));
}

// Maps a store error to a response code. Unavailable and stale stores have their own codes, an
// extraction error words its response itself and so carries no command prefix from here, and
// whatever is left becomes callgraph_store_error.
BridgeResponse store_error_response(std::string_view request_id, std::string_view command,
                                    const CallgraphStoreError& error) {
  using E = CallgraphStoreError;
  if (const auto* e = error.as<E::Unavailable>()) {
    return BridgeResponse::error(std::string(request_id), "callgraph_unavailable",
                                 fmt::format("{}: persisted callgraph store unavailable: {}", command, e->reason));
  }
  if (const auto* e = error.as<E::StaleFiles>()) {
    return BridgeResponse::error(
        std::string(request_id), "callgraph_stale",
        fmt::format("{}: persisted callgraph store has stale files: {}", command, fmt::join(e->keys, ", ")));
  }
  if (const auto* e = error.as<E::Extraction>()) return e->error.to_response(request_id);
  return BridgeResponse::error(std::string(request_id), "callgraph_store_error",
                               fmt::format("{}: persisted callgraph store error: {}", command, error.message()));
}

tl::expected<callgraph_store::StoreHandle, BridgeResponse> request_store(context::AppContext& ctx,
                                                                       std::string_view request_id,
                                                                       std::string_view command) {
  using Kind = callgraph_store::CallgraphStoreHandle::Kind;
  // Every kind but Error returns from inside the switch, which is why handle.error can be
  // dereferenced after it. A new kind must return there as well or come with an error.
  auto handle = ctx.callgraph_store();
  switch (handle.kind) {
    case Kind::Ready:
      return std::move(handle.store);
    case Kind::Building:
      return tl::unexpected(building_response(request_id, command));
    case Kind::Unavailable:
      return tl::unexpected(no_store_response(request_id, command, ctx.project.worktree_bridge));
    case Kind::Error:
      break;
  }
  return tl::unexpected(store_error_response(request_id, command, *handle.error));
}

// Parameters and path are checked before the store is requested, so a malformed request never
// reaches it. The work callback returns either the response body or a store error, which is worded
// here under the command's name.
BridgeResponse answer_from_store(const protocol::RawRequest& req, context::AppContext& ctx, std::string_view command,
                                 const StoreWork& work) {
  auto params = read_params(req, command);
  if (!params) return std::move(params.error());
  auto path = check_callgraph_path(ctx, req.id, params->file);
  if (!path) return std::move(path.error());
  auto store = request_store(ctx, req.id, command);
  if (!store) return std::move(store.error());
  auto body = work(**store, *path, *params);
  if (!body) return store_error_response(req.id, command, body.error());
  return BridgeResponse::success(req.id, std::move(*body));
}


// Takes relative paths from the store's root, so paths as the store keeps them and absolute ones
// end in the same form.
fs::path absolute_in_root(const CallgraphStore& store, std::string_view path) {
  const fs::path given{std::string(path)};
  return qor::paths::canonical_or_same(given.is_absolute() ? given : store.root_path() / given);
}

// Resolves a symbol to exactly one scoped name in a file. Several nodes may share that name and
// all of them become candidates, but two different names are an error. If the lookup returns
// A::run twice and B::run once, the answer is AmbiguousSymbol with A::run and B::run.
tl::expected<ResolvedTarget, CallgraphStoreError> resolve_target(CallgraphStore& store, std::string_view file,
                                                                 std::string_view symbol) {
  auto nodes = callgraph_store::nodes_in_file_by_name(store, file, symbol);
  if (!nodes) return tl::unexpected(nodes.error());
  std::map<std::string, std::vector<StoreNode>> groups;
  for (auto& node : *nodes) groups[node.scoped_name].push_back(std::move(node));
  if (groups.empty()) {
    return tl::unexpected(CallgraphStoreError(
        error::QorError(error::SymbolNotFound{std::string(symbol), absolute_in_root(store, file).string()})));
  }
  if (groups.size() > 1) {
    std::vector<std::string> names;
    // The map's keys give each name once and in sorted order, so the message does not depend on
    // the order of the rows.
    for (const auto& [name, members] : groups) names.push_back(name);
    return tl::unexpected(CallgraphStoreError(error::QorError(error::AmbiguousSymbol{std::string(symbol), std::move(names)})));
  }
  ResolvedTarget target;
  target.candidates = std::move(groups.begin()->second);
  sort_nodes(target.candidates);
  // Copied after the sort, so the representative node does not depend on the order in which the
  // store returned the rows.
  target.node = target.candidates.front();
  return target;
}

// Finds the nodes behind an edge's target. An empty optional is not an error: it means that the
// store has no node to descend into, and the caller makes a leaf of it.
tl::expected<std::optional<ResolvedTarget>, CallgraphStoreError> resolve_callee(CallgraphStore& store,
                                                                                std::string_view target_file,
                                                                                std::string_view target_symbol,
                                                                                std::optional<StoreNode> target_node) {
  auto nodes = callgraph_store::nodes_in_file_by_name(store, target_file, target_symbol);
  if (!nodes) return tl::unexpected(nodes.error());
  // The lookup by name can return nodes with other scoped names; an edge names its target exactly,
  // so only equal names stay.
  std::erase_if(*nodes, [&](const StoreNode& n) { return n.scoped_name != target_symbol; });
  if (nodes->empty()) {
    // With no node of that name, the one that came with the edge stands in as the sole candidate.
    if (!target_node) return std::nullopt;
    return ResolvedTarget{*target_node, {*target_node}};
  }
  sort_nodes(*nodes);
  // Braces evaluate from left to right, so front() is copied before the vector is moved from.
  ResolvedTarget target{nodes->front(), std::move(*nodes)};
  return target;
}

// Keeps the first row of each call site and leaves the order of the remaining rows as it was.
std::vector<CallEdge> dedupe_call_sites(std::vector<CallEdge> rows) {
  std::set<SiteKey> seen;
  std::vector<CallEdge> kept;
  kept.reserve(rows.size());
  for (auto& row : rows) {
    // site_key copies its strings, so the row is still whole when it is moved.
    if (seen.insert(site_key(row)).second) kept.push_back(std::move(row));
  }
  return kept;
}

// Marks how an edge was resolved. Any provenance other than these two, the empty one included,
// adds no fields, so a reader of the JSON must not expect them on every entry.
void add_provenance_fields(nlohmann::json& object, std::string_view provenance) {
  if (provenance == "name_match") {
    object["approximate"] = true;
    object["resolved_by"] = "name_match";
  } else if (provenance == "type_match") {
    object["approximate"] = false;
    object["resolved_by"] = "type_match";
  }
}

std::uint64_t count_distinct_callers(std::vector<CallEdge> rows) {
  std::set<std::tuple<std::string, std::string, std::string, std::uint32_t>> sites;
  for (auto& row : rows) {
    sites.emplace(std::move(row.source.file_path), std::move(row.target_file), std::move(row.target_symbol), row.line);
  }
  return sites.size();
}

// Walks callers depth first and appends every edge it meets to out, repeats included; its users
// remove them afterwards. With max_depth 1 the direct callers go to out, and the callers of those
// are only counted. On an error out may hold part of the walk.
tl::expected<void, CallgraphStoreError> collect_callers(CallgraphStore& store, const std::string& file,
                                                        const std::string& symbol, std::uint32_t max_depth,
                                                        std::uint32_t level, VisitedTargets& visited,
                                                        std::vector<CallEdge>& out, bool& depth_limited,
                                                        std::uint64_t& truncated) {
  // Looks one level past the limit without adding rows. It neither reads nor marks visited, so
  // truncated is a sum over the rows that end at the last level.
  auto count_beyond = [&](const std::string& f, const std::string& s) -> tl::expected<void, CallgraphStoreError> {
    auto rows = callgraph_store::callers_of(store, f, s);
    if (!rows) return tl::unexpected(rows.error());
    const std::uint64_t n = count_distinct_callers(std::move(*rows));
    if (n > 0) {
      depth_limited = true;
      truncated += n;
    }
    return {};
  };
  // The loop below tests the depth before it recurses, so this catches only a walk started at or
  // past its limit. callers_result and impact_result avoid that by passing at least 1.
  if (level >= max_depth) return count_beyond(file, symbol);
  // Marked before its callers are read, which ends cycles: with a calling b and b calling a, the
  // second arrival at a returns at once, because the rows of a are already being collected.
  if (!visited.emplace(file, symbol).second) return {};
  auto rows = callgraph_store::callers_of(store, file, symbol);
  if (!rows) return tl::unexpected(rows.error());
  for (auto& row : *rows) {
    // Copied, not moved, because the row's source is needed for the next step.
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

tl::expected<std::uint64_t, CallgraphStoreError> count_store_files(CallgraphStore& store) {
  // Held through both the readiness check and the count, so that the two are made under the same
  // lock. The statement uses the guard's connection and must not outlive the guard.
  auto guard = store.lock();
  auto ready = callgraph_store::read_ready_state(guard.conn());
  if (!ready) return tl::unexpected(ready.error());
  if (!*ready) return tl::unexpected(CallgraphStoreError::Unavailable{std::string(callgraph_store::kNotReadyReason)});
  auto st = guard.conn().prepare("SELECT COUNT(*) FROM files");
  if (!st) return tl::unexpected(st.error());
  // COUNT(*) without grouping yields exactly one row, so one step is enough even for an empty
  // table.
  auto row = st->step();
  if (!row) return tl::unexpected(row.error());
  auto count = st->row<std::int64_t>();
  if (!count) return tl::unexpected(count.error());
  // Clamped at 0 first, because a negative value would turn into a huge unsigned one.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(std::get<0>(*count), 0));
}

nlohmann::json CallersResult::to_json() const {
  // An ordered map, so the files come out sorted by path while the sites within a file keep the
  // order of callers.
  std::map<std::string, nlohmann::json> groups;
  for (const auto& row : callers) {
    nlohmann::json site = {{"symbol", row.source.scoped_name}, {"line", row.line}};
    add_provenance_fields(site, row.provenance);
    auto [at, fresh] = groups.try_emplace(row.source.file_path, nlohmann::json::array());
    at->second.push_back(std::move(site));
  }
  nlohmann::json grouped = nlohmann::json::array();
  // Inside this loop file is the key of the group and hides the member; the object returned below
  // uses the member, the target's own file.
  for (auto& [file, sites] : groups) grouped.push_back({{"file", file}, {"callers", std::move(sites)}});
  return {{"symbol", symbol},
          {"file", file},
          {"callers", std::move(grouped)},
          {"total_callers", total_callers},
          {"scanned_files", scanned_files},
          {"depth_limited", depth_limited},
          {"truncated", truncated}};
}

tl::expected<CallersResult, CallgraphStoreError> callers_result(CallgraphStore& store, std::string_view path,
                                                                std::string_view symbol, std::uint32_t depth) {
  auto target = resolve_target(store, path, symbol);
  if (!target) return tl::unexpected(target.error());
  CallersResult result;
  VisitedTargets visited;
  std::vector<CallEdge> rows;
  // A depth of 0 is raised to 1, so the direct callers are always listed.
  if (auto walked = collect_callers(store, target->node.file_path, target->node.scoped_name, std::max<std::uint32_t>(depth, 1),
                                    0, visited, rows, result.depth_limited, result.truncated);
      !walked) {
    return tl::unexpected(walked.error());
  }
  result.callers = dedupe_call_sites(std::move(rows));
  // Counted after the repeats are gone, so it equals the number of sites listed.
  result.total_callers = result.callers.size();
  auto files = count_store_files(store);
  if (!files) return tl::unexpected(files.error());
  // The number of files in the whole store, not of those the walk touched.
  result.scanned_files = *files;
  // The resolved name and the stored path are reported, which can differ from what the request
  // wrote.
  result.symbol = target->node.scoped_name;
  result.file = target->node.file_path;
  return result;
}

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
  // On the last line find returns npos, and substr then takes all that is left.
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
    // signature and call_expression are left out when unknown rather than written as null.
    if (from.signature) site["signature"] = *from.signature;
    if (c.call_expression) site["call_expression"] = *c.call_expression;
    add_provenance_fields(site, c.edge.provenance);
    sites.push_back(std::move(site));
  }
  nlohmann::json out = {{"symbol", target.scoped_name},
                        {"file", target.file_path},
                        {"parameters", parameters},
                        {"total_affected", callers.size()},
                        {"affected_files", affected_files},
                        {"callers", std::move(sites)},
                        {"depth_limited", depth_limited},
                        {"truncated", truncated}};
  if (target.signature) out["signature"] = *target.signature;
  return out;
}

// Runs the same walk as callers_result, then adds to each site the caller's parameters and the
// text of the calling line, read from the file as it is now. If the file has changed since the
// store was built, the stored line number may point at other text.
tl::expected<ImpactResult, CallgraphStoreError> impact_result(CallgraphStore& store, std::string_view path,
                                                              std::string_view symbol, std::uint32_t depth) {
  auto target = resolve_target(store, path, symbol);
  if (!target) return tl::unexpected(target.error());
  ImpactResult result;
  VisitedTargets visited;
  std::vector<CallEdge> rows;
  if (auto walked = collect_callers(store, target->node.file_path, target->node.scoped_name,
                                    std::max<std::uint32_t>(depth, 1), 0, visited, rows, result.depth_limited,
                                    result.truncated);
      !walked) {
    return tl::unexpected(walked.error());
  }
  auto parameters_of = [](const StoreNode& node) {
    // A node without a signature gets an empty list, the same as a function without parameters.
    return node.signature ? callgraph::extract_parameters(*node.signature, node.lang) : std::vector<std::string>{};
  };
  result.parameters = parameters_of(target->node);
  // One read per caller file; a file that cannot be read or is not UTF-8 gives no lines.
  std::map<std::string, std::optional<std::string>> texts;
  std::set<std::string> files;
  for (auto& row : dedupe_call_sites(std::move(rows))) {
    auto [text, fresh] = texts.try_emplace(row.source.file_path);
    // The entry exists from the first attempt on, so a file that failed to read is not tried again
    // for its other sites.
    if (fresh) {
      auto bytes = fs_atomic::read_file(store.root_path() / row.source.file_path);
      // The line ends up in JSON, and the JSON library throws when it serializes invalid UTF-8.
      // Before the :: the name text still means the namespace, although an iterator of that name
      // is in scope.
      if (bytes && text::is_valid_utf8(*bytes)) text->second = std::move(*bytes);
    }
    ImpactCaller caller;
    if (text->second) caller.call_expression = line_of(*text->second, row.line);
    caller.parameters = parameters_of(row.source);
    files.insert(row.source.file_path);
    // Moved last, because the line, the parameters and the file path above are all read from the
    // row.
    caller.edge = std::move(row);
    result.callers.push_back(std::move(caller));
  }
  std::stable_sort(result.callers.begin(), result.callers.end(), [](const ImpactCaller& a, const ImpactCaller& b) {
    // Stable, so several sites on one line of a file stay in the order of the walk.
    return std::tie(a.edge.source.file_path, a.edge.line) < std::tie(b.edge.source.file_path, b.edge.line);
  });
  result.affected_files = files.size();
  // The node is given away here; the walk and the parameters have already used it.
  result.target = std::move(target->node);
  return result;
}

namespace {

// One callee entry of a tree node: a resolved edge or a call the store left unresolved.
using CalleeEntry = std::variant<CallEdge, callgraph_store::UnresolvedCall>;

// Works for both alternatives only as long as each has a byte_start of the same type, since visit
// needs one return type. entry_line relies on line in the same way.
std::uint64_t entry_byte(const CalleeEntry& e) {
  return std::visit([](const auto& v) { return v.byte_start; }, e);
}
std::uint32_t entry_line(const CalleeEntry& e) {
  return std::visit([](const auto& v) { return v.line; }, e);
}

// Identity of an entry within one tree node. An edge to run in b.cpp ends its key with
// "b.cpp::run" and an unresolved call of run with "run", so the two stay apart even on the same
// line.
std::tuple<std::string, std::uint32_t, std::string> entry_key(const CalleeEntry& e) {
  if (const auto* edge = std::get_if<CallEdge>(&e)) {
    return {edge->source.file_path, edge->line, edge->target_file + "::" + edge->target_symbol};
  }
  const auto& call = std::get<callgraph_store::UnresolvedCall>(e);
  return {call.source.file_path, call.line, call.name};
}

// Builds a node without children. resolved is left at its default, whereas build_call_tree_node
// sets it to true.
CallTreeNode leaf(std::string name, std::string file, std::uint32_t line, std::string provenance) {
  CallTreeNode node;
  node.name = std::move(name);
  node.file = std::move(file);
  node.line = line;
  node.provenance = std::move(provenance);
  return node;
}

}  // namespace

nlohmann::json CallTreeNode::to_json() const {
  nlohmann::json kids = nlohmann::json::array();
  for (const auto& child : children) kids.push_back(child.to_json());
  nlohmann::json out = {{"name", name},
                        {"file", file},
                        {"line", line},
                        {"resolved", resolved},
                        {"children", std::move(kids)},
                        {"depth_limited", depth_limited},
                        {"truncated", truncated}};
  if (signature) out["signature"] = *signature;
  add_provenance_fields(out, provenance);
  return out;
}

// Builds one node and, while depth and budget allow, its callees below it. on_path holds only the
// ancestors of the current node, not everything seen, so a symbol called from two branches is
// expanded in both, while a recursive call ends the branch.
tl::expected<CallTreeNode, CallgraphStoreError> build_call_tree_node(CallgraphStore& store, const ResolvedTarget& spec,
                                                                     std::uint32_t max_depth, std::uint32_t level,
                                                                     OnPath& on_path, CallTreeBudget& budget) {
  CallTreeNode node;
  node.name = spec.node.scoped_name;
  node.file = spec.node.file_path;
  node.line = spec.node.start_line;
  node.signature = spec.node.signature;
  node.resolved = true;
  const std::pair<std::string, std::string> key{spec.node.file_path, spec.node.scoped_name};
  // Returns without finish on purpose: the key belongs to the ancestor, and erasing it here would
  // let the recursion go round again.
  if (on_path.contains(key)) return node;  // a call back into an ancestor
  on_path.insert(key);

  // Every exit after the insertion goes through this, so the key leaves on_path on errors as well.
  // It moves node out, so nothing may use node afterwards.
  auto finish = [&](tl::expected<void, CallgraphStoreError> status) -> tl::expected<CallTreeNode, CallgraphStoreError> {
    on_path.erase(key);
    if (!status) return tl::unexpected(status.error());
    return std::move(node);
  };

  std::vector<CalleeEntry> entries;
  // Calls from all nodes sharing the scoped name are merged into one list of children.
  for (const auto& candidate : spec.candidates) {
    auto callees = callgraph_store::callees_of(store, candidate);
    if (!callees) return finish(tl::unexpected(callees.error()));
    for (auto& edge : *callees) entries.emplace_back(std::move(edge));
    auto unresolved = callgraph_store::unresolved_calls_of(store, candidate);
    if (!unresolved) return finish(tl::unexpected(unresolved.error()));
    for (auto& call : *unresolved) entries.emplace_back(std::move(call));
  }
  // Edges and unresolved calls come from separate queries; sorting by position puts them back into
  // source order.
  std::stable_sort(entries.begin(), entries.end(), [](const CalleeEntry& a, const CalleeEntry& b) {
    return std::pair(entry_byte(a), entry_line(a)) < std::pair(entry_byte(b), entry_line(b));
  });
  std::set<std::tuple<std::string, std::uint32_t, std::string>> seen;
  // Done after the sort, so that of equal entries the earliest call stays.
  std::erase_if(entries, [&](const CalleeEntry& e) { return !seen.insert(entry_key(e)).second; });

  // The cut depends only on the walk order, so the same store cuts the same tree each time.
  const bool expand = level < max_depth && budget.nodes + entries.size() <= budget.limit;
  // A node's entries are taken all together or not at all. With limit 10 and 8 nodes used, three
  // entries would make 11 and are cut, while a later node with two still fits. Paying before the
  // descent means that deeper levels cannot use up room meant for these children.
  if (expand) budget.nodes += entries.size();
  if (!expand) {
    // A node without calls is complete even at the last level, so it is not marked as limited.
    node.depth_limited = !entries.empty();
    node.truncated = entries.size();
    return finish({});
  }
  for (auto& entry : entries) {
    if (auto* call = std::get_if<callgraph_store::UnresolvedCall>(&entry)) {
      node.children.push_back(leaf(std::move(call->name), call->source.file_path, call->line, ""));
      continue;
    }
    auto& edge = std::get<CallEdge>(entry);
    // Only the target node is moved out of the edge; its file, symbol, line and provenance are
    // still needed below.
    auto callee = resolve_callee(store, edge.target_file, edge.target_symbol, std::move(edge.target));
    if (!callee) return finish(tl::unexpected(callee.error()));
    if (!*callee) {
      // The leaf shows the line of the call, whereas an expanded child shows the line on which the
      // symbol starts.
      node.children.push_back(leaf(edge.target_symbol, edge.target_file, edge.line, edge.provenance));
      continue;
    }
    auto child = build_call_tree_node(store, **callee, max_depth, level + 1, on_path, budget);
    if (!child) return finish(tl::unexpected(child.error()));
    // Set by the parent, because provenance describes the call into the child and the child knows
    // only its own nodes.
    child->provenance = edge.provenance;
    // Cuts are passed upwards, so the root tells whether and by how many entries the whole tree
    // was shortened.
    node.depth_limited = node.depth_limited || child->depth_limited;
    node.truncated += child->truncated;
    node.children.push_back(std::move(*child));
  }
  return finish({});
}

tl::expected<CallTreeNode, CallgraphStoreError> call_tree_result(CallgraphStore& store, std::string_view path,
                                                                 std::string_view symbol, std::uint32_t depth,
                                                                 std::uint64_t node_limit) {
  auto target = resolve_target(store, path, symbol);
  if (!target) return tl::unexpected(target.error());
  OnPath on_path;
  // The root counts as the first node. A depth of 0 is kept here and gives the root alone, with
  // its calls counted in truncated.
  CallTreeBudget budget{1, node_limit};
  return build_call_tree_node(store, *target, depth, 0, on_path, budget);
}

nlohmann::json TraceToResult::to_json() const {
  nlohmann::json out_paths = nlohmann::json::array();
  for (const auto& path : paths) {
    nlohmann::json hops = nlohmann::json::array();
    // Paths were reversed by trace_to_result, so the hops run from the outermost caller down to
    // the target.
    for (const auto& hop : path) {
      nlohmann::json h = {{"symbol", hop.node.scoped_name},
                          {"file", hop.node.file_path},
                          {"line", hop.node.start_line},
                          {"is_entry_point", hop.is_entry_point}};
      if (hop.node.signature) h["signature"] = *hop.node.signature;
      add_provenance_fields(h, hop.provenance);
      hops.push_back(std::move(h));
    }
    out_paths.push_back({{"hops", std::move(hops)}});
  }
  return {{"target_symbol", target_symbol},
          {"target_file", target_file},
          {"paths", std::move(out_paths)},
          {"total_paths", paths.size()},
          {"entry_points_found", entry_points_found},
          {"max_depth_reached", max_depth_reached},
          {"truncated_paths", truncated_paths}};
}

// Searches backwards from the target, depth first, and records a path whenever it reaches an entry
// point. It goes on past that point, so one entry point can appear inside a longer path. If main
// calls a and a calls the target, the stack holds [target], then [target, a], then [target, a,
// main], and the last is recorded.
tl::expected<TraceToResult, CallgraphStoreError> trace_to_result(CallgraphStore& store, std::string_view path,
                                                                 std::string_view symbol, std::uint32_t depth,
                                                                 TraceToBounds bounds) {
  auto target = resolve_target(store, path, symbol);
  if (!target) return tl::unexpected(target.error());
  // Here 0 means the default of 10, unlike in call_tree_result.
  const std::uint32_t max_depth = depth == 0 ? 10 : depth;
  // Inside the search a path runs from the target (first) to its most distant caller; a hop's
  // provenance is that of the call made into it by the next hop.
  using SearchPath = std::vector<TraceHop>;
  std::vector<SearchPath> found;
  TraceToResult result;
  const SearchPath start{TraceHop{target->node, "", false}};
  // A target that is itself an entry point gives a path of a single hop.
  if (target->node.is_callgraph_entry_point) found.push_back(start);
  std::vector<std::pair<SearchPath, std::uint32_t>> stack{{start, 0}};
  std::uint64_t expanded = 0;
  std::map<std::pair<std::string, std::string>, std::vector<CallEdge>> callers_by_node;
  while (!stack.empty()) {
    // Reaching either bound ends the whole search, not just one path, and is reported through the
    // same flag as the depth limit.
    if (found.size() >= bounds.found || expanded >= bounds.expanded) {
      result.max_depth_reached = true;
      break;
    }
    // The top is moved into new variables before pop_back destroys it.
    auto [current, d] = std::move(stack.back());
    stack.pop_back();
    // The path is dropped without asking for further callers, so the flag says that the limit was
    // met, not that more callers exist.
    if (d >= max_depth) {
      result.max_depth_reached = true;
      continue;
    }
    ++expanded;
    // A reference into current, which must therefore stay unchanged; longer paths are made as
    // copies.
    const StoreNode& last = current.back().node;
    // The store does not change during one search, so a node reached along many paths is asked
    // for its callers once.
    auto [cached, fresh] = callers_by_node.try_emplace({last.file_path, last.scoped_name});
    if (fresh) {
      auto rows = callgraph_store::callers_of(store, last.file_path, last.scoped_name);
      if (!rows) return tl::unexpected(rows.error());
      cached->second = dedupe_call_sites(std::move(*rows));
    }
    bool extended = false;
    for (const CallEdge& row : cached->second) {
      // Only this path is checked for the caller. That stops cycles but lets different paths run
      // through the same node.
      const bool on_path = std::any_of(current.begin(), current.end(), [&](const TraceHop& hop) {
        return hop.node.file_path == row.source.file_path && hop.node.scoped_name == row.source.scoped_name;
      });
      if (on_path) continue;
      SearchPath next = current;
      // Written to the last hop of the copy, which is the function being called. The original has
      // to stay as it is for the other callers.
      next.back().provenance = row.provenance;
      const bool entry = row.source.is_callgraph_entry_point;
      next.push_back(TraceHop{row.source, "", false});
      // A path past the bound stays on the stack, so the loop's check still reports the cut.
      if (entry && found.size() < bounds.found) found.push_back(next);
      stack.emplace_back(std::move(next), d + 1);
      extended = true;
    }
    // Counts paths that cannot grow because they have no callers or only ones already on the path,
    // whether or not the last hop is an entry point. A target without callers is not counted.
    if (!extended && current.size() > 1) ++result.truncated_paths;
  }
  for (auto& path_found : found) {
    // [target, a, main] becomes [main, a, target]. Each hop's provenance then describes the call
    // from the hop before it, and the first hop has none.
    std::reverse(path_found.begin(), path_found.end());
    // Only the first hop is marked; an entry point further down the path keeps false.
    path_found.front().is_entry_point = path_found.front().node.is_callgraph_entry_point;
  }
  // Orders by the name of the first hop and then by length, so shorter paths from the same start
  // come first.
  std::stable_sort(found.begin(), found.end(), [](const SearchPath& a, const SearchPath& b) {
    return std::pair<std::string_view, std::size_t>(a.front().node.scoped_name, a.size()) <
           std::pair<std::string_view, std::size_t>(b.front().node.scoped_name, b.size());
  });
  // A set, so several paths from one entry point count as one. It is filled before found is moved
  // into the result.
  std::set<std::pair<std::string, std::string>> entries;
  for (const auto& p : found) {
    if (p.front().is_entry_point) entries.emplace(p.front().node.file_path, p.front().node.scoped_name);
  }
  result.entry_points_found = entries.size();
  result.paths = std::move(found);
  result.target_symbol = target->node.scoped_name;
  result.target_file = target->node.file_path;
  return result;
}

// Accepts the full scoped name or its last part: for A::B::run, the last "::" is at 4, so
// "A::B::run" and "run" match but "B::run" does not. Without a target_key any file will do; with
// one, the paths must be equal as strings.
bool node_matches_target(const StoreNode& node, std::string_view target, const std::optional<std::string>& target_key) {
  std::string_view name = node.scoped_name;
  const auto cut = name.rfind("::");
  const bool named = name == target || (cut != std::string_view::npos && name.substr(cut + 2) == target);
  return named && (!target_key || node.file_path == *target_key);
}

}  // namespace qor::commands::callgraph_store_adapter
