// Receiver type inference: for an unresolved call like repo.save(x), the type `repo` was declared
// with, read from the caller's own source (C++, Java, Kotlin) or from the caller's signature
// (Rust). The heuristic pass (heuristics.h) then matches the call only against that type's
// methods. The rules are textual or shallow-syntactic; they never read other files or the store.
//
// The parsed-file cache keeps one caller file at a time: the pass visits calls grouped by caller
// file, so the file at hand is all it ever needs, and a run over a large project holds one syntax
// tree instead of all of them.
//
// Single-threaded: one cache belongs to one run on one thread.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "parser/file_parser.h"
#include "parser/languages.h"

namespace qor::callgraph_store {

// One unresolved receiver call, as the heuristic pass selects it.
struct MemberCall {
  std::string ref_id;
  std::string caller_node;
  std::string caller_file;  // store key
  std::string scoped_name;  // the caller node's; "<top-level>" outside any symbol
  std::optional<std::string> signature;
  std::string receiver;  // never empty
  std::string method;    // never empty
  std::string lang;      // the caller file's language name in the store
  std::uint32_t line = 0;  // 1-based; 0 when the row had none
  bool is_path = false;    // the last separator was "::"

  friend bool operator==(const MemberCall&, const MemberCall&) = default;
};

// A caller file's text and the tree parsed from exactly that text.
struct ParsedCallerFile {
  std::string text;
  parser::Tree tree;
};

// The parse of the current caller file, or the mark that it cannot be parsed. A request for
// another file (or language) drops the one held before.
class ParsedFileCache {
 public:
  // The parsed file, or nothing when it cannot be read as UTF-8 text or parsed. Parses at most
  // once while the same (file, language) is asked for in a row.
  const ParsedCallerFile* get(const std::filesystem::path& project_root, std::string_view caller_file,
                              std::string_view lang_text, parser::LangId lang);

  // How many parses were attempted (readings included): for tests of the one-file policy.
  std::uint64_t parse_count() const { return parse_count_; }

 private:
  std::string file_;
  std::string lang_;
  std::optional<ParsedCallerFile> parsed_;  // absent with a file set: unparseable
  bool has_entry_ = false;
  std::uint64_t parse_count_ = 0;
};

// The covered node (start row + 1 <= line <= end row + 1) that `accept` takes, innermost: the
// greatest start byte, then the smallest end byte, then the first found in document order. Only
// nodes that cover the line are descended into.
std::optional<TSNode> innermost_node_covering(TSNode start, std::uint32_t line,
                                              const std::function<bool(TSNode)>& accept);

// The C++ rule over a parsed file: from the call's line up to the first line of its enclosing
// function, the first line that declares the receiver gives its type.
std::optional<std::string> infer_cpp_receiver_type(const MemberCall& call, const ParsedCallerFile& file);

// The Rust rules: self/Self give the enclosing scope, an upper-case path receiver is the type,
// else the receiver's parameter type in the caller's signature.
std::optional<std::string> infer_rust_receiver_type(const MemberCall& call);

// The declared type name of the call's receiver for "cpp", "rust", "java" and "kotlin" callers;
// nothing for every other language, for an unreadable caller file, and whenever no rule applies.
std::optional<std::string> infer_receiver_type(const MemberCall& call, const std::filesystem::path& project_root,
                                               ParsedFileCache& cache);

}  // namespace qor::callgraph_store
