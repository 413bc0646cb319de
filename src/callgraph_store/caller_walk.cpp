/*
 * Answers who calls a symbol, from the edges in the store. callers_result resolves the target,
 * walks its callers through walk_callers and collect_callers, then adds the file count and a note;
 * a failing step ends it with that step's error. The recursion shares one visited set, one row
 * list and the cut totals, and the rows are reduced to distinct call sites only after it ends.
 * callers_note joins what the target's language and name imply about links not made with what the
 * store shows about other definitions of the name.
 */
#include "callgraph_store/caller_walk.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "callgraph_store/call_sites.h"
#include "callgraph_store/heuristics.h"
#include "callgraph_store/resolve.h"
#include "callgraph_store/schema.h"
#include "callgraph_store/statement_rows.h"
#include "callgraph_store/targets.h"

namespace qor::callgraph_store {
namespace {

// Languages whose methods call an inherited method by its bare name (an implicit `this`), which
// links only within the caller's file: Java and Kotlin walk the caller's supertypes instead
// (inherited_calls.h).
bool calls_inherited_methods_by_bare_name(parser::LangId lang) {
  switch (lang) {
    case parser::LangId::CSharp:
    case parser::LangId::Scala:
    case parser::LangId::Cpp:
    case parser::LangId::Ruby:
    case parser::LangId::Swift:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Appends each caller of the symbol followed at once by that caller's own callers, so `out` is in
// depth-first order. With a max_depth of 2, the target's callers (level 0) and their callers
// (level 1) are listed, and the next step up is only counted. On an error the rows gathered so far
// stay in `out`.
tl::expected<void, CallgraphStoreError> collect_callers(CallgraphStore& store, const std::string& file,
                                                        const std::string& symbol, std::uint32_t max_depth,
                                                        std::uint32_t level, VisitedTargets& visited,
                                                        std::vector<CallEdge>& out, bool& depth_limited,
                                                        std::uint64_t& truncated) {
  // Counts callers past the limit without listing them. A symbol that has none leaves the flag
  // alone, so merely reaching the limit does not mark the answer as cut.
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
  // Entered before the recursion, which ends cycles: when a and b call each other, the second
  // arrival at a finds it visited and adds nothing.
  if (!visited.emplace(file, symbol).second) return {};
  auto rows = callers_of(store, file, symbol);
  if (!rows) return tl::unexpected(rows.error());
  for (auto& row : *rows) {
    // Copied rather than moved, because the source of the row is still read for the next step.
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

// Works from the target's language, kind and name alone, without reading the store. The first two
// notes exclude each other by kind, while the common-name note can join either, so at most two are
// returned, separated by "; ".
std::optional<std::string> unlinked_callers_note(const StoreNode& target) {
  std::vector<std::string> notes;
  const bool bare_calls_stay_in_file = !links_plain_calls_across_files(target.lang);
  // A leading "static " gives a C function internal linkage: other source files cannot call it by
  // name, so the warning about them would not apply.
  const bool c_static = target.lang == parser::LangId::C && target.signature && target.signature->starts_with("static ");
  if (bare_calls_stay_in_file && target.kind != "method" && !c_static) {
    notes.push_back(fmt::format(
        "{} calls by bare name are linked within their own file only: callers in other files may be missing",
        parser::lang_name(target.lang)));
  }
  if (bare_calls_stay_in_file && target.kind == "method" && calls_inherited_methods_by_bare_name(target.lang)) {
    notes.push_back(fmt::format(
        "{} methods called by bare name from a subclass in another file are not linked: such callers may be missing",
        parser::lang_name(target.lang)));
  }
  if (is_common_method_name(target.name)) {
    notes.push_back(fmt::format(
        "'{}' is a common name: calls to it are linked only where a qualifier, an import or the receiver's type "
        "names this definition, and calls by bare name or on a receiver of unknown type are not linked",
        target.name));
  }
  if (notes.empty()) return std::nullopt;
  std::string out = std::move(notes.front());
  for (std::size_t i = 1; i < notes.size(); ++i) out.append("; ").append(notes[i]);
  return out;
}

namespace {

// Gives a note only when both queries find something: another definition of the name, and an
// unresolved call of it that has no edge. Without other definitions the second query is not even
// prepared.
tl::expected<std::optional<std::string>, CallgraphStoreError> shared_name_note(CallgraphStore& store,
                                                                            const StoreNode& target) {
  // Other definitions of the name in the target's language (a declaration of the same scoped
  // name, as a C header's, is the target again), and a call of the name that nothing linked: such
  // a call may mean any of them.
  static constexpr std::string_view kOthers =
      "SELECT n.scoped_name, n.file_path FROM nodes n JOIN files f ON f.path = n.file_path\n"
      "WHERE n.name = ?1 AND n.id <> ?2 AND n.scoped_name <> ?4 AND n.kind IN ('method', 'function')\n"
      "  AND f.lang = (SELECT lang FROM files WHERE path = ?3)\n"
      "ORDER BY n.file_path, n.scoped_name LIMIT 4";
  static constexpr std::string_view kUnlinked =
      "SELECT 1 FROM refs r WHERE r.short_name = ?1 AND r.kind = 'call' AND r.status = 'unresolved'\n"
      "  AND NOT EXISTS (SELECT 1 FROM edges e WHERE e.ref_id = r.ref_id AND e.kind = 'call') LIMIT 1";
  // One lock covers both queries, so no other holder of it gets in between them.
  auto guard = store.lock();
  auto others = guard.conn().prepare(kOthers);
  if (!others) return tl::unexpected(others.error());
  std::vector<std::string> names;
  // The order must follow ?1 to ?4 in kOthers; the file path serves only to look up the target's
  // language.
  const db::Param params[] = {target.name, target.id, target.file_path, target.scoped_name};
  auto read = each_row(*others, params, [&](const db::Statement& st) -> tl::expected<void, CallgraphStoreError> {
    auto row = st.row<std::string, std::string>();
    if (!row) return tl::unexpected(row.error());
    names.push_back(fmt::format("{} ({})", std::get<0>(*row), std::get<1>(*row)));
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  if (names.empty()) return std::nullopt;
  auto unlinked = guard.conn().prepare(kUnlinked);
  if (!unlinked) return tl::unexpected(unlinked.error());
  bool any = false;
  // Only the presence of a row matters, so its content is not read.
  auto seen = each_row(*unlinked, target.name, [&](const db::Statement&) -> tl::expected<void, CallgraphStoreError> {
    any = true;
    return {};
  });
  if (!seen) return tl::unexpected(seen.error());
  if (!any) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < names.size() && i < 3; ++i) joined += (i ? ", " : "") + names[i];
  // The query fetches up to four names and three are shown; the fourth only tells that the list
  // was shortened.
  if (names.size() > 3) joined += ", …";
  return fmt::format("'{}' is also defined as {}: calls to it that no type or qualifier decides between the "
                     "definitions are not linked",
                     target.name, joined);
}

}  // namespace

// The note from the language and name comes first. When one of the two is absent the other is
// returned as it stands, so the separator appears only between two real notes.
tl::expected<std::optional<std::string>, CallgraphStoreError> callers_note(CallgraphStore& store,
                                                                        const StoreNode& target) {
  std::optional<std::string> note = unlinked_callers_note(target);
  auto shared = shared_name_note(store, target);
  if (!shared) return tl::unexpected(shared.error());
  if (!*shared) return note;
  if (!note) return shared;
  return *note + "; " + **shared;
}

// The ready state is checked under the same lock as the count, so a store that is not ready gives
// Unavailable rather than a number.
tl::expected<std::uint64_t, CallgraphStoreError> count_store_files(CallgraphStore& store) {
  auto guard = store.lock();
  auto ready = read_ready_state(guard.conn());
  if (!ready) return tl::unexpected(ready.error());
  if (!*ready) return tl::unexpected(CallgraphStoreError::Unavailable{std::string(kNotReadyReason)});
  auto st = guard.conn().prepare("SELECT COUNT(*) FROM files");
  if (!st) return tl::unexpected(st.error());
  // COUNT(*) without grouping yields exactly one row, 0 for an empty table, so a single step is
  // enough.
  auto row = st->step();
  if (!row) return tl::unexpected(row.error());
  auto count = st->row<std::int64_t>();
  if (!count) return tl::unexpected(count.error());
  // The count is read as a signed integer; the clamp at 0 keeps the cast from turning a negative
  // value into a huge one.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(std::get<0>(*count), 0));
}

nlohmann::json CallersResult::to_json() const {
  // The ordered map lists the files in byte order of their paths, while the sites within a file
  // keep the order of the walk.
  std::map<std::string, nlohmann::json> groups;
  for (const auto& row : callers) {
    nlohmann::json site = {{"symbol", row.source.scoped_name}, {"line", row.line}};
    add_provenance_fields(site, row.provenance);
    // try_emplace leaves an existing group alone, so the empty array is stored only for the first
    // site of a file.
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
  // A depth of 0 is raised to 1, since at 0 the walk would count the direct callers without
  // listing one.
  if (auto walked = collect_callers(store, target.file_path, target.scoped_name, std::max<std::uint32_t>(depth, 1), 0,
                                    visited, rows, found.depth_limited, found.truncated);
      !walked) {
    return tl::unexpected(walked.error());
  }
  // Repeats are dropped over the whole walk at once, the first row found for a site winning; the
  // cut totals are not changed by this.
  found.sites = dedupe_call_sites(std::move(rows));
  return found;
}

tl::expected<CallersResult, CallgraphStoreError> callers_result(CallgraphStore& store, std::string_view path,
                                                                std::string_view symbol, std::uint32_t depth) {
  auto target = resolve_target(store, path, symbol);
  if (!target) return tl::unexpected(target.error());
  // The walk uses the path and scoped name of the resolved node, not the text that was asked for.
  auto found = walk_callers(store, target->node, depth);
  if (!found) return tl::unexpected(found.error());
  CallersResult result;
  result.callers = std::move(found->sites);
  // Counts the sites listed, after repeats are dropped; callers beyond the depth show up in
  // `truncated` alone.
  result.total_callers = result.callers.size();
  result.depth_limited = found->depth_limited;
  result.truncated = found->truncated;
  auto files = count_store_files(store);
  if (!files) return tl::unexpected(files.error());
  result.scanned_files = *files;
  auto note = callers_note(store, target->node);
  if (!note) return tl::unexpected(note.error());
  result.note = std::move(*note);
  result.symbol = target->node.scoped_name;
  result.file = target->node.file_path;
  return result;
}

}  // namespace qor::callgraph_store
