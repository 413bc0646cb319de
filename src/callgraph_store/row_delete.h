// The SQL steps of an incremental refresh: which references of other files a changed file may
// affect, and removing a file's rows, chosen references and heuristic edges. Each runs inside the
// refresh's transaction on the connection it holds and stops at the first failing statement,
// leaving the rollback to the refresh.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "db/sqlite.h"

namespace qor::callgraph_store {

// A reference to resolve again, with the file that holds it.
struct DependentRef {
  std::string ref_id;
  std::string caller_file;
};

// The same steps with every statement prepared once, for a refresh that runs them for many files.
// Used on the connection it was prepared on, while its caller holds it.
class RowDeleter {
 public:
  static tl::expected<RowDeleter, CallgraphStoreError> prepare(db::Connection& conn);

  // `skip_callers`, when given, leaves out the references of those files: a refresh whose references
  // of a file still stand until it writes them again counts them as gone.
  tl::expected<std::vector<DependentRef>, CallgraphStoreError> dependent_refs(
      const std::filesystem::path& root, std::string_view changed_key,
      const std::set<std::string>* skip_callers = nullptr);
  tl::expected<void, CallgraphStoreError> file_rows(std::string_view key);
  // The file's rows but its nodes and references (with their edges), which the caller rewrites
  // itself: its dependencies, dispatch hints and files row.
  tl::expected<void, CallgraphStoreError> side_rows(std::string_view key);
  tl::expected<void, CallgraphStoreError> nodes_by_id(const std::vector<std::string>& node_ids);
  tl::expected<void, CallgraphStoreError> refs_of_caller_file(std::string_view caller_key);
  tl::expected<void, CallgraphStoreError> refs_by_id(const std::set<std::string>& ref_ids);
  // The reference rows alone, for references known to have no edge left.
  tl::expected<void, CallgraphStoreError> ref_rows_by_id(const std::set<std::string>& ref_ids);
  tl::expected<void, CallgraphStoreError> heuristic_edges(const std::set<std::string>& caller_keys);
  // Edges known by rowid: a rowid freed may be taken by the next row written, so they must go
  // before anything is written after they were read.
  tl::expected<void, CallgraphStoreError> edges_by_rowid(const std::vector<std::int64_t>& rowids);

  // The dispatch hints table has no index by file, so each file's delete scans it whole. After
  // this reads which files have hints, file_rows and side_rows skip that delete for the others; the
  // caller then reports every file it writes hints for with hints_written.
  tl::expected<void, CallgraphStoreError> read_hinted_files();
  void hints_written(std::string_view file);

 private:
  explicit RowDeleter(std::vector<db::Statement> statements) : st_(std::move(statements)) {}
  // Runs the hints delete for `key` unless it is known to have none.
  tl::expected<void, CallgraphStoreError> file_hints(std::string_view key);

  std::vector<db::Statement> st_;  // in the order of the source file's statement table
  std::optional<std::unordered_set<std::string>> hinted_;  // files with hints, once read
};

// The references to resolve again after `changed_key` changed, ascending: those targeting it, the
// calls of every file depending on it, and those files' imports and re-exports whose specifier can
// name it.
tl::expected<std::vector<std::string>, CallgraphStoreError> collect_dependent_refs(db::Connection& conn,
                                                                                    const std::filesystem::path& root,
                                                                                    std::string_view changed_key);

// Every row of one file: its dependencies, references (with their edges), dispatch hints, nodes
// and files row. Rows of other files pointing at it and its backend state stay.
tl::expected<void, CallgraphStoreError> delete_file_rows(db::Connection& conn, std::string_view key);
tl::expected<void, CallgraphStoreError> delete_refs_of_caller_file(db::Connection& conn, std::string_view caller_key);
// Each reference with every edge made from it.
tl::expected<void, CallgraphStoreError> delete_refs_by_id(db::Connection& conn, const std::set<std::string>& ref_ids);
// The name- and type-matched edges made from calls of these files.
tl::expected<void, CallgraphStoreError> delete_heuristic_edges(db::Connection& conn,
                                                               const std::set<std::string>& caller_keys);

}  // namespace qor::callgraph_store
