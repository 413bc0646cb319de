/*
 * Finds the references that a changed file may affect and deletes the rows a refresh is about to
 * replace. RowDeleter::prepare compiles the whole statement table once, and each method then picks
 * its statements by enum value and runs them with new parameters. Deletes that find edges through
 * the refs table have to run while those refs still stand, which fixes the order of several steps.
 * The optional set of files with hints is state shared by file_hints, read_hinted_files and
 * hints_written. The free functions at the end prepare a deleter for a single step and drop it
 * again.
 */
#include "callgraph_store/row_delete.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <type_traits>

#include "callgraph_store/module_refs.h"
#include "callgraph_store/node.h"
#include "callgraph_store/statement_rows.h"

namespace qor::callgraph_store {
namespace {

// Each value is the index of its text in kSql and of its prepared statement in st_, so the two
// lists must keep the same order. The compiler rejects a kSql with too many entries, but not one
// that is too short or has two entries swapped: a method would then run the wrong statement.
enum Sql : std::size_t {
  kDependentFiles,
  kCallerFileRefs,
  kTargetFileRefs,
  kFileDependencies,
  kCallerEdges,
  kCallerRefs,
  kFileHints,
  kFileNodes,
  kFileRow,
  kEdgesById,
  kRefById,
  kHeuristicEdges,
  kNodeById,
  kHintedFiles,
  kEdgeByRowid,
  kSqlCount,
};

// A caller file's references and their edges go by the caller_file index in two statements rather
// than two per reference: a large file's rewrite is then a couple of index walks. The references
// depending on a file are read by plain index walks, one per dependent file and one for those
// targeting it, and merged here: one statement with an OR, DISTINCT and ORDER BY had SQLite build
// three temporary B-trees for every changed file.
constexpr std::array<std::string_view, kSqlCount> kSql = {
    "SELECT file_path FROM file_dependencies WHERE dep_file = ?1",
    "SELECT ref_id, kind, caller_file, module_path, target_file FROM refs WHERE caller_file = ?1",
    "SELECT ref_id, kind, caller_file, module_path, target_file FROM refs WHERE target_file = ?1",
    "DELETE FROM file_dependencies WHERE file_path = ?1",
    "DELETE FROM edges WHERE ref_id IN (SELECT ref_id FROM refs WHERE caller_file = ?1)",
    "DELETE FROM refs WHERE caller_file = ?1",
    "DELETE FROM dispatch_hints WHERE file = ?1",
    "DELETE FROM nodes WHERE file_path = ?1",
    "DELETE FROM files WHERE path = ?1",
    "DELETE FROM edges WHERE ref_id = ?1",
    "DELETE FROM refs WHERE ref_id = ?1",
    "DELETE FROM edges WHERE provenance IN (?1, ?2) AND ref_id IN (SELECT ref_id FROM refs WHERE caller_file = ?3)",
    "DELETE FROM nodes WHERE id = ?1",
    "SELECT DISTINCT file FROM dispatch_hints",
    "DELETE FROM edges WHERE rowid = ?1",
};

// Runs a prepared statement once more with new parameters.
tl::expected<void, CallgraphStoreError> rerun(db::Statement& st, std::span<const db::Param> params) {
  if (auto done = st.run(params); !done) return tl::unexpected(done.error());
  return {};
}

// Runs `sqls` in turn once for each of `keys`, the key each statement's one parameter.
template <class Keys>
tl::expected<void, CallgraphStoreError> run_per_key(std::vector<db::Statement>& st, std::initializer_list<Sql> sqls,
                                                    const Keys& keys) {
  // Keys form the outer loop and statements the inner one, so all statements of one key run, in
  // the order listed, before the next key starts. An empty key list runs nothing and succeeds; the
  // first failure leaves the remaining keys untouched.
  for (const auto& key : keys) {
    db::Param param;
    if constexpr (std::is_integral_v<std::decay_t<decltype(key)>>) {
      // Brace initialization refuses a narrowing conversion, so a key type that does not fit a
      // signed 64-bit integer fails to compile instead of changing its value.
      param = std::int64_t{key};
    } else {
      // A view into the container's own string, which stays in place while the inner loop runs.
      param = std::string_view(key);
    }
    const db::Param params[] = {param};
    for (Sql sql : sqls) {
      if (auto done = rerun(st[sql], params); !done) return done;
    }
  }
  return {};
}

// A reference that may depend on a changed file, as the dependents statements read it.
struct Candidate {
  std::string ref_id, kind, caller;
  std::optional<std::string> module_path, target;
};

}  // namespace

tl::expected<RowDeleter, CallgraphStoreError> RowDeleter::prepare(db::Connection& conn) {
  // Statements are pushed in the order of kSql, which is what makes st_[kFileRow] and the like
  // valid. If one fails to prepare, those before it are released with the vector and no deleter is
  // returned.
  std::vector<db::Statement> statements;
  statements.reserve(kSqlCount);
  for (std::string_view sql : kSql) {
    auto st = conn.prepare(sql);
    if (!st) return tl::unexpected(st.error());
    statements.push_back(std::move(*st));
  }
  return RowDeleter(std::move(statements));
}

tl::expected<std::vector<DependentRef>, CallgraphStoreError> RowDeleter::dependent_refs(
    const std::filesystem::path& root, std::string_view changed_key, const std::set<std::string>* skip_callers) {
  const db::Param changed[] = {changed_key};
  std::vector<std::string> dependents;
  // The dependent files are gathered completely before any of their references is read, so the
  // walk over file_dependencies is over when the reference statement starts.
  auto files = each_row(st_[kDependentFiles], changed, [&](db::Statement& st) -> tl::expected<void, CallgraphStoreError> {
    auto file = st.row<std::string>();
    if (!file) return tl::unexpected(file.error());
    dependents.push_back(std::move(std::get<0>(*file)));
    return {};
  });
  if (!files) return tl::unexpected(files.error());
  std::vector<Candidate> candidates;
  // Serves both reference statements, so their column lists must stay identical in order and type.
  // module_path and target_file can be null and are read as optionals.
  const auto take = [&](db::Statement& st) -> tl::expected<void, CallgraphStoreError> {
    auto values =
        st.row<std::string, std::string, std::string, std::optional<std::string>, std::optional<std::string>>();
    if (!values) return tl::unexpected(values.error());
    auto& [ref_id, kind, caller, module_path, target] = *values;
    candidates.push_back({std::move(ref_id), std::move(kind), std::move(caller), std::move(module_path), std::move(target)});
    return {};
  };
  for (const std::string& file : dependents) {
    if (auto read = each_row(st_[kCallerFileRefs], file, take); !read) return tl::unexpected(read.error());
  }
  if (auto read = each_row(st_[kTargetFileRefs], changed, take); !read) return tl::unexpected(read.error());
  // A reference met twice (by a dependent file that it targets too) is one row, and the rows come
  // in id order.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.ref_id < b.ref_id; });
  // std::unique drops only adjacent repeats and so relies on the sort by ref_id just above.
  // Candidates r1, r2, r1 sort to r1, r1, r2 and end as r1, r2.
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const Candidate& a, const Candidate& b) { return a.ref_id == b.ref_id; }),
                   candidates.end());
  std::vector<DependentRef> kept;
  for (Candidate& c : candidates) {
    if (skip_callers && skip_callers->contains(c.caller)) continue;
    // A call in a dependent file is kept whatever its present target is, even none, because the
    // change may alter what it resolves to. Any other kind is kept at once only if it already
    // targets the changed file. With b.ts changed, a call in a.ts that targets c.ts stays in the
    // list, while an import there that targets c.ts goes on to the specifier test.
    bool keep = (c.target && *c.target == changed_key) || c.kind == "call";
    if (!keep && (c.kind == "import" || c.kind == "reexport") && c.module_path) {
      // Asks whether the specifier, read from the caller's location under root, could name the
      // changed file, which also catches an import that has no target yet. It comes last, so that
      // candidates are worked out only for imports and re-exports the cheaper tests left open.
      // Without a module path the reference is dropped.
      keep = module_target_candidates(root, root / c.caller, *c.module_path).contains(std::string(changed_key));
    }
    if (keep) kept.push_back({std::move(c.ref_id), std::move(c.caller)});
  }
  return kept;
}

// References go through refs_of_caller_file, which takes their edges along, and hints through
// file_hints, which may skip its statement. References of other files that target this one are not
// touched, so dependent_refs can still find them afterwards by target_file.
tl::expected<void, CallgraphStoreError> RowDeleter::file_rows(std::string_view key) {
  const db::Param params[] = {key};
  if (auto r = rerun(st_[kFileDependencies], params); !r) return r;
  if (auto r = refs_of_caller_file(key); !r) return r;
  if (auto r = file_hints(key); !r) return r;
  for (Sql sql : {kFileNodes, kFileRow}) {
    if (auto r = rerun(st_[sql], params); !r) return r;
  }
  return {};
}

// Leaves nodes, references and edges standing. The hints go through file_hints here too, so the
// set of hinted files keeps matching the table.
tl::expected<void, CallgraphStoreError> RowDeleter::side_rows(std::string_view key) {
  const db::Param params[] = {key};
  if (auto r = rerun(st_[kFileDependencies], params); !r) return r;
  if (auto r = file_hints(key); !r) return r;
  return rerun(st_[kFileRow], params);
}

tl::expected<void, CallgraphStoreError> RowDeleter::file_hints(std::string_view key) {
  // Without the set nothing is known about the table, so the delete runs for every key. With it, a
  // key that is not listed returns at once, and a listed key is taken out as its rows go: a second
  // call for the same file is skipped until hints_written lists it again.
  if (hinted_) {
    auto it = hinted_->find(std::string(key));
    if (it == hinted_->end()) return {};
    hinted_->erase(it);
  }
  const db::Param params[] = {key};
  return rerun(st_[kFileHints], params);
}

tl::expected<void, CallgraphStoreError> RowDeleter::read_hinted_files() {
  std::unordered_set<std::string> files;
  auto read = each_row(st_[kHintedFiles], std::span<const db::Param>{}, [&](db::Statement& st) -> tl::expected<void, CallgraphStoreError> {
    auto file = st.row<std::string>();
    if (!file) return tl::unexpected(file.error());
    files.insert(std::move(std::get<0>(*file)));
    return {};
  });
  if (!read) return read;
  // Assigned only after the whole read succeeded, since a partial set would make file_hints skip
  // files that do have hints. A table without hints gives an empty set, which differs from no set:
  // every hints delete is then skipped.
  hinted_ = std::move(files);
  return {};
}

void RowDeleter::hints_written(std::string_view file) {
  // Before read_hinted_files there is nothing to keep up to date, as every delete runs anyway.
  // Reporting a file twice has no further effect.
  if (hinted_) hinted_->emplace(file);
}

tl::expected<void, CallgraphStoreError> RowDeleter::nodes_by_id(const std::vector<std::string>& node_ids) {
  return run_per_key(st_, {kNodeById}, node_ids);
}

// Edges must go first: their statement finds them through the refs rows of this caller file. With
// the references already deleted the subquery would be empty and the edges would stay behind.
tl::expected<void, CallgraphStoreError> RowDeleter::refs_of_caller_file(std::string_view caller_key) {
  const db::Param params[] = {caller_key};
  for (Sql sql : {kCallerEdges, kCallerRefs}) {
    if (auto r = rerun(st_[sql], params); !r) return r;
  }
  return {};
}

// Edges are matched by ref_id itself here, not through the refs table, so they would be found even
// if the reference row were already gone.
tl::expected<void, CallgraphStoreError> RowDeleter::refs_by_id(const std::set<std::string>& ref_ids) {
  return run_per_key(st_, {kEdgesById, kRefById}, ref_ids);
}

tl::expected<void, CallgraphStoreError> RowDeleter::ref_rows_by_id(const std::set<std::string>& ref_ids) {
  return run_per_key(st_, {kRefById}, ref_ids);
}

// Only edges whose provenance is one of the two bound names are deleted; edges of the same callers
// with another provenance stay, and so do the references. The callers are looked up in refs, so
// this has to run before those references are deleted.
tl::expected<void, CallgraphStoreError> RowDeleter::heuristic_edges(const std::set<std::string>& caller_keys) {
  for (const auto& key : caller_keys) {
    const db::Param params[] = {std::string_view("name_match"), std::string_view("type_match"), std::string_view(key)};
    if (auto done = rerun(st_[kHeuristicEdges], params); !done) return done;
  }
  return {};
}

// Takes the integer branch of run_per_key. A rowid that no longer exists matches no row, which is
// not an error.
tl::expected<void, CallgraphStoreError> RowDeleter::edges_by_rowid(const std::vector<std::int64_t>& rowids) {
  return run_per_key(st_, {kEdgeByRowid}, rowids);
}

// Prepares the full statement table for one question, so a loop over many files should hold one
// RowDeleter instead. No callers are skipped, and the ids keep the ascending order of
// dependent_refs.
tl::expected<std::vector<std::string>, CallgraphStoreError> collect_dependent_refs(db::Connection& conn,
                                                                                    const std::filesystem::path& root,
                                                                                    std::string_view changed_key) {
  auto deleter = RowDeleter::prepare(conn);
  if (!deleter) return tl::unexpected(deleter.error());
  auto refs = deleter->dependent_refs(root, changed_key);
  if (!refs) return tl::unexpected(refs.error());
  std::vector<std::string> ids;
  ids.reserve(refs->size());
  for (DependentRef& r : *refs) ids.push_back(std::move(r.ref_id));
  return ids;
}

// A new deleter has not read which files have hints, so the hints delete always runs here.
tl::expected<void, CallgraphStoreError> delete_file_rows(db::Connection& conn, std::string_view key) {
  auto deleter = RowDeleter::prepare(conn);
  if (!deleter) return tl::unexpected(deleter.error());
  return deleter->file_rows(key);
}

tl::expected<void, CallgraphStoreError> delete_refs_of_caller_file(db::Connection& conn, std::string_view caller_key) {
  auto deleter = RowDeleter::prepare(conn);
  if (!deleter) return tl::unexpected(deleter.error());
  return deleter->refs_of_caller_file(caller_key);
}

tl::expected<void, CallgraphStoreError> delete_refs_by_id(db::Connection& conn, const std::set<std::string>& ref_ids) {
  // Returns before preparing the statements, as there would be nothing to run them for.
  if (ref_ids.empty()) return {};
  auto deleter = RowDeleter::prepare(conn);
  if (!deleter) return tl::unexpected(deleter.error());
  return deleter->refs_by_id(ref_ids);
}

tl::expected<void, CallgraphStoreError> delete_heuristic_edges(db::Connection& conn,
                                                               const std::set<std::string>& caller_keys) {
  if (caller_keys.empty()) return {};
  auto deleter = RowDeleter::prepare(conn);
  if (!deleter) return tl::unexpected(deleter.error());
  return deleter->heuristic_edges(caller_keys);
}

}  // namespace qor::callgraph_store
