#include "callgraph_store/row_delete.h"

#include "callgraph_store/module_refs.h"
#include "callgraph_store/node.h"

namespace qor::callgraph_store {
namespace {

// Runs a prepared statement once more with new parameters.
tl::expected<void, CallgraphStoreError> rerun(db::Statement& st, std::span<const db::Param> params) {
  if (auto b = st.bind_all(params); !b) return tl::unexpected(b.error());
  if (auto s = st.step(); !s) return tl::unexpected(s.error());
  if (auto r = st.reset(); !r) return tl::unexpected(r.error());
  return {};
}

}  // namespace

tl::expected<std::vector<std::string>, CallgraphStoreError> collect_dependent_refs(db::Connection& conn,
                                                                                    const std::filesystem::path& root,
                                                                                    std::string_view changed_key) {
  auto st = conn.prepare(
      "SELECT DISTINCT r.ref_id, r.kind, r.caller_file, r.module_path, r.target_file FROM refs r "
      "WHERE r.caller_file IN (SELECT file_path FROM file_dependencies WHERE dep_file = ?1) OR r.target_file = ?1 "
      "ORDER BY r.ref_id");
  if (!st) return tl::unexpected(st.error());
  const db::Param params[] = {changed_key};
  if (auto b = st->bind_all(params); !b) return tl::unexpected(b.error());
  std::vector<std::string> kept;
  while (true) {
    auto more = st->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    auto values =
        st->row<std::string, std::string, std::string, std::optional<std::string>, std::optional<std::string>>();
    if (!values) return tl::unexpected(values.error());
    auto& [ref_id, kind, caller, module_path, target] = *values;
    bool keep = (target && *target == changed_key) || kind == "call";
    if (!keep && (kind == "import" || kind == "reexport") && module_path) {
      keep = module_target_candidates(root, root / caller, *module_path).contains(std::string(changed_key));
    }
    if (keep) kept.push_back(std::move(ref_id));
  }
  return kept;
}

tl::expected<void, CallgraphStoreError> delete_file_rows(db::Connection& conn, std::string_view key) {
  const db::Param params[] = {key};
  if (auto r = conn.execute("DELETE FROM file_dependencies WHERE file_path = ?1", params); !r) {
    return tl::unexpected(r.error());
  }
  if (auto r = delete_refs_of_caller_file(conn, key); !r) return r;
  for (std::string_view sql : {"DELETE FROM dispatch_hints WHERE file = ?1", "DELETE FROM nodes WHERE file_path = ?1",
                               "DELETE FROM files WHERE path = ?1"}) {
    if (auto r = conn.execute(sql, params); !r) return tl::unexpected(r.error());
  }
  return {};
}

tl::expected<void, CallgraphStoreError> delete_refs_of_caller_file(db::Connection& conn, std::string_view caller_key) {
  auto st = conn.prepare("SELECT ref_id FROM refs WHERE caller_file = ?1");
  if (!st) return tl::unexpected(st.error());
  const db::Param params[] = {caller_key};
  if (auto b = st->bind_all(params); !b) return tl::unexpected(b.error());
  std::set<std::string> ids;
  while (true) {
    auto more = st->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    auto id = st->row<std::string>();
    if (!id) return tl::unexpected(id.error());
    ids.insert(std::move(std::get<0>(*id)));
  }
  return delete_refs_by_id(conn, ids);
}

tl::expected<void, CallgraphStoreError> delete_refs_by_id(db::Connection& conn, const std::set<std::string>& ref_ids) {
  if (ref_ids.empty()) return {};
  auto edges = conn.prepare("DELETE FROM edges WHERE ref_id = ?1");
  if (!edges) return tl::unexpected(edges.error());
  auto refs = conn.prepare("DELETE FROM refs WHERE ref_id = ?1");
  if (!refs) return tl::unexpected(refs.error());
  for (const auto& id : ref_ids) {
    const db::Param params[] = {std::string_view(id)};
    for (db::Statement* st : {&*edges, &*refs}) {
      if (auto done = rerun(*st, params); !done) return done;
    }
  }
  return {};
}

tl::expected<void, CallgraphStoreError> delete_heuristic_edges(db::Connection& conn,
                                                               const std::set<std::string>& caller_keys) {
  if (caller_keys.empty()) return {};
  auto st = conn.prepare(
      "DELETE FROM edges WHERE provenance IN (?1, ?2) AND ref_id IN (SELECT ref_id FROM refs WHERE caller_file = ?3)");
  if (!st) return tl::unexpected(st.error());
  for (const auto& key : caller_keys) {
    const db::Param params[] = {std::string_view("name_match"), std::string_view("type_match"), std::string_view(key)};
    if (auto done = rerun(*st, params); !done) return done;
  }
  return {};
}

}  // namespace qor::callgraph_store
