// The store's second pass over call references: member calls that the first pass left
// unresolved (repo.save(x), ptr->draw(), Widget::create(), self.flush()) get at most one edge,
// chosen among all method and function nodes of the caller's language, by the receiver's declared
// type (provenance "type_match") or by the method's name (provenance "name_match"). Java and Kotlin
// calls by bare name, `this.` or `super.` go first through the caller's class and the types it
// inherits from (inherited_calls.h), which decides them as "type_match"; a bare call it does not
// decide gets no edge.
//
// The pass only inserts `edges` rows; refs, nodes and files are never changed, and a reference
// keeps its "unresolved" status. A reference that already has a call edge is not selected again,
// and edge ids depend only on the reference and the provenance, so a second run adds nothing.
//
// Reads and writes on its caller's thread, on the store connection the caller holds (inside the
// cold build's or the refresh's transaction); every row it reads is what that connection sees.
// Deciding each call's target (receiver type, candidate scores) runs on the build pool, one
// caller file per task; the edges are then written in the selection's order.
//
// A build or refresh hands the pass the receiver types its extraction found (HandedReceiverTypes),
// so a caller file it has just parsed is not read and parsed again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/receiver_types.h"
#include "callgraph_store/rows.h"
#include "db/sqlite.h"

namespace qor::callgraph_store {

// One method or function node that a member call may reach.
struct MethodCandidate {
  std::string id;
  std::string file_path;
  std::string scoped_name;
  std::string kind;  // "method" or "function"

  friend bool operator==(const MethodCandidate&, const MethodCandidate&) = default;
};

// The columns of one selected reference row, as the selection reads them.
struct MemberCallRow {
  std::string ref_id;
  std::optional<std::string> caller_node;
  std::string caller_file;
  std::string scoped_name;
  std::optional<std::string> signature;
  std::optional<std::string> full_ref;
  std::int64_t line = 0;
  std::string lang;
};

// The call a row stands for, split at its last ".", "::" or "->": nothing without a caller node,
// without a separator, with the separator first or with nothing after it.
std::optional<MemberCall> parse_member_call(const MemberCallRow& row);

// The lower-cased words of an identifier or scoped name: camel case, digits and the usual
// separators split it; pieces of one byte are dropped (userRepo gives user, repo).
std::vector<std::string> name_tokens(std::string_view text);

// The whole-store selection of unresolved member calls, in the pass's order (its benchmark times
// the query alone).
std::string member_call_selection_sql();

// Method names too common to resolve by name alone (get, len, unwrap ...).
bool is_common_method_name(std::string_view method);

// Writes the call's edge to `target` with that provenance; the id is derived from the reference
// and the provenance, so writing it again replaces it.
tl::expected<void, CallgraphStoreError> insert_heuristic_edge(db::Connection& conn, const MemberCall& call,
                                                              const MethodCandidate& target,
                                                              std::string_view provenance);

// The receiver types of a freshly extracted file's member calls, found in the text and tree the
// extraction parsed: for every call reference the pass could select and would read the file for,
// the type it would find there, ascending by reference (calls without one are left out). Nothing
// for a language whose rules read no file.
std::optional<std::vector<ReceiverTypeRow>> extracted_receiver_types(std::string_view text, const parser::Tree& tree,
                                                                     parser::LangId lang,
                                                                     const std::vector<RawRef>& refs);

// The receiver types extractions found, by caller file, for the pass that follows them.
class HandedReceiverTypes {
 public:
  // Takes the file's types out of its rows; a file without any is not handed.
  void take(FileRows& rows);
  // The file's types; nullptr when it was not handed.
  const std::vector<ReceiverTypeRow>* of(std::string_view caller_file) const;

 private:
  std::map<std::string, std::vector<ReceiverTypeRow>, std::less<>> files_;
};

// The pass. `files` absent: every caller file of the store; present: only those caller files
// (empty: nothing at all, not even a query). A caller file whose types were not handed is read
// from `project_root` joined with its store key. Answers the number of edges inserted, or the
// first SQLite error (edges inserted before it stay for the caller's transaction to keep or roll
// back).
tl::expected<std::uint64_t, CallgraphStoreError> resolve_refs_heuristically(
    db::Connection& conn, const std::filesystem::path& project_root,
    const std::optional<std::set<std::string>>& files, const HandedReceiverTypes* handed = nullptr);

}  // namespace qor::callgraph_store
