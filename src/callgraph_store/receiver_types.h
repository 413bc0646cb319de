// Receiver type inference: for an unresolved call like repo.save(x), the type `repo` was declared
// with, read from the caller's own source (C++, Java, Kotlin) or from the caller's signature
// (Rust). The heuristic pass (heuristics.h) then matches the call only against that type's
// methods. The rules are textual or shallow-syntactic; they never read other files or the store.
//
// The parsed-file cache keeps one caller file at a time: the pass visits calls grouped by caller
// file, so the file at hand is all it ever needs, and a run over a large project holds one syntax
// tree per thread instead of all of them. The extraction answers the same questions from its own
// parse (CallerFile over its text and tree), so a fresh file need not be parsed again.
//
// A cache or a CallerFile belongs to one thread; the functions keep nothing else.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callgraph_store/receiver_text.h"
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
  std::string receiver;  // empty only for a call by bare name
  std::string method;    // never empty
  std::string lang;      // the caller file's language name in the store
  std::uint32_t line = 0;  // 1-based; 0 when the row had none
  bool is_path = false;    // the last separator was "::"
  bool bare = false;       // a call by bare name (no receiver), which only the inherited-method walk decides

  friend bool operator==(const MemberCall&, const MemberCall&) = default;
};

// A caller file's text and the tree parsed from exactly that text.
struct ParsedCallerFile {
  std::string text;
  parser::Tree tree;
};

struct JvmFileIndex;  // jvm_types.h

// One declaration node the rules look for around a call's line (a C++ function, a JVM type or
// method), with what they compare of it read once.
struct ScopeNode {
  TSNode node;
  std::uint32_t start_byte = 0, end_byte = 0;
  std::uint32_t start_row = 0, end_row = 0;
  std::int32_t parent = -1;  // the nearest enclosing ScopeNode of the list; -1 for none
  std::optional<std::string> name;
  bool is_type = false;  // else a function or method
};

// A caller file as the rules read it: its text and tree (owned elsewhere, outliving this), and
// what they look up for every call of the file, gathered at the first call that needs it and kept
// for the file's later calls, so a file with many calls is walked once instead of once per call.
// One thread at a time.
class CallerFile {
 public:
  CallerFile(std::string_view text, const parser::Tree& tree);
  ~CallerFile();
  CallerFile(const CallerFile&) = delete;
  CallerFile& operator=(const CallerFile&) = delete;

  std::string_view text() const { return text_; }
  TSNode root() const { return tree_.root(); }

  // The text split at '\n' only: a carriage return stays with its line and a final newline adds
  // no line.
  const std::vector<std::string_view>& lines();

  // The C++ function definitions, in document order, as the innermost-node walk reaches them.
  const std::vector<ScopeNode>& cpp_functions();

  // The lookups of the Java or Kotlin rules (one language per file).
  JvmFileIndex& jvm(JvmLang lang);

 private:
  std::string_view text_;
  const parser::Tree& tree_;
  std::optional<std::vector<std::string_view>> lines_;
  std::optional<std::vector<ScopeNode>> cpp_functions_;
  std::unique_ptr<JvmFileIndex> jvm_;
};

// The parse of the current caller file, or the mark that it cannot be parsed. A request for
// another file (or language) drops the one held before.
class ParsedFileCache {
 public:
  // The parsed file, or nothing when it cannot be read as UTF-8 text or parsed. Parses at most
  // once while the same (file, language) is asked for in a row.
  CallerFile* get(const std::filesystem::path& project_root, std::string_view caller_file, std::string_view lang_text,
                  parser::LangId lang);

  // How many parses were attempted (readings included): for tests of the one-file policy.
  std::uint64_t parse_count() const { return parse_count_; }

 private:
  struct Entry {
    ParsedCallerFile parsed;
    CallerFile file{parsed.text, parsed.tree};
  };
  std::string file_;
  std::string lang_;
  std::unique_ptr<Entry> parsed_;  // absent with a file set: unparseable
  bool has_entry_ = false;
  std::uint64_t parse_count_ = 0;
};

// The entry of `nodes` that covers `line` (start row + 1 <= line <= end row + 1) and that
// `accept` takes, innermost: the greatest start byte, then the smallest end byte, then the first.
// With `within`, only that entry and the entries nested in it count. The walk that made the list
// visits named nodes only and descends into covering nodes alone; since a node covers every row
// its descendants cover, a list of all such nodes answers as that walk would.
template <class Accept>
const ScopeNode* innermost_covering(const std::vector<ScopeNode>& nodes, std::uint32_t line, Accept&& accept,
                                    std::int32_t within = -1) {
  const ScopeNode* best = nullptr;
  for (std::size_t i = within < 0 ? 0 : static_cast<std::size_t>(within); i < nodes.size(); ++i) {
    const ScopeNode& n = nodes[i];
    if (std::uint64_t{n.start_row} + 1 > line) break;  // document order: every later node starts later
    if (std::uint64_t{n.end_row} + 1 < line || !accept(n)) continue;
    if (within >= 0) {
      std::int32_t up = static_cast<std::int32_t>(i);
      while (up > within) up = nodes[static_cast<std::size_t>(up)].parent;
      if (up != within) continue;
    }
    if (!best || n.start_byte > best->start_byte || (n.start_byte == best->start_byte && n.end_byte < best->end_byte)) {
      best = &n;
    }
  }
  return best;
}

// The nodes reachable from `root` through named nodes whose kind `type_or_function` answers for
// (true: a type, false: a function or method), in document order, with their declaration_name
// when `named`.
std::vector<ScopeNode> collect_scope_nodes(TSNode root, std::string_view text,
                                           const std::function<std::optional<bool>(std::string_view)>& type_or_function,
                                           bool named);

// The C++ rule over a parsed file: from the call's line up to the first line of its enclosing
// function, the first line that declares the receiver gives its type.
std::optional<std::string> infer_cpp_receiver_type(const MemberCall& call, CallerFile& file);

// The Rust rules: self/Self give the enclosing scope, an upper-case path receiver is the type,
// else the receiver's parameter type in the caller's signature.
std::optional<std::string> infer_rust_receiver_type(const MemberCall& call);

// Whether the rules read the caller's own file: C++, Java and Kotlin.
bool rules_read_caller_file(parser::LangId lang);

// The language the caller file is parsed in for this call's type: Cpp, Java or Kotlin for a call
// that is no "::" path and whose receiver is a plain identifier; nothing for every other call
// (Rust reads no file, other languages get no type).
std::optional<parser::LangId> file_rule_lang(const MemberCall& call);

// The type the caller's own file gives, for a call that file_rule_lang answers `lang` for.
std::optional<std::string> infer_file_receiver_type(const MemberCall& call, CallerFile& file, parser::LangId lang);

// The declared type name of the call's receiver for "cpp", "rust", "java" and "kotlin" callers;
// nothing for every other language, for an unreadable caller file, and whenever no rule applies.
std::optional<std::string> infer_receiver_type(const MemberCall& call, const std::filesystem::path& project_root,
                                               ParsedFileCache& cache);

}  // namespace qor::callgraph_store
