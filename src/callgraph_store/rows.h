// The rows one file contributes to the call-graph store before its references are resolved:
// FileRows and its node, raw reference and dispatch-hint records. Extraction makes them
// (extract.h); the writer stores them and the resolver turns raw references into refs and edges.
//
// Node and reference ids are BLAKE3 digests of the file's key and fixed fields of the row, so the
// same bytes under the same key give the same ids on every run and every thread.
//
// Plain values. Texts that many references of one file carry (an export list's statement, the
// file's import dependency set) are shared between them, never copied per reference, and never
// change once built, so a FileRows may be read from any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "callgraph/file_data.h"
#include "parser/file_stamp.h"
#include "parser/languages.h"

namespace qor::callgraph_store {

// An immutable value that several rows hold at once; copies share it. Empty means absent; `get`
// then answers a default value (an empty set of keys, say). Compared by value.
template <class T>
class Shared {
 public:
  Shared() = default;
  Shared(T value) : value_(std::make_shared<const T>(std::move(value))) {}  // NOLINT: implicit like optional's

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const T& get() const {
    static const T kEmpty{};
    return value_ ? *value_ : kEmpty;
  }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }

  friend bool operator==(const Shared& a, const Shared& b) {
    return a.value_ == b.value_ || (a.has_value() == b.has_value() && a.get() == b.get());
  }

 private:
  std::shared_ptr<const T> value_;
};

using KeySet = std::set<std::string>;  // store keys, ascending byte order

struct NodeRow {
  std::string id;         // "top:" + hex(key) for "<top-level>", else "pos:" + hex(key:position:ordinal)
  std::string file_path;  // store key
  std::string name;       // last segment of the scoped name (after "::", then ".", then "#")
  std::string scoped_name;
  std::string kind;       // the symbol kind's name
  std::optional<std::string> signature;
  // The symbol's name on its first line: 0-based line, byte columns.
  std::uint32_t start_line = 0;
  std::uint32_t start_col = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_col = 0;
  std::uint32_t range_ordinal = 0;  // earlier rows of the file with the same four numbers
  bool exported = false;
  bool is_default_export = false;
  bool is_type_like = false;
  bool is_callgraph_entry_point = false;

  friend bool operator==(const NodeRow&, const NodeRow&) = default;
};

struct RawRef {
  std::string ref_id;
  std::string caller_file;  // store key
  std::string kind;         // "call", "import", "reexport", "export_alias"
  std::optional<std::string> caller_node;
  std::optional<std::string> caller_scope;  // read by the resolver, not stored
  std::optional<std::string> short_name;
  Shared<std::string> full_ref;  // an export list's entries share their statement
  std::optional<std::string> module_path;
  std::optional<std::string> import_kind;
  std::optional<std::string> local_name;
  std::optional<std::string> requested_name;
  std::optional<std::string> namespace_alias;
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  Shared<KeySet> candidate_files;  // a file's calls share its import dependency set
  std::uint32_t line = 1;          // 1-based
  bool wildcard = false;

  friend bool operator==(const RawRef&, const RawRef&) = default;
};

struct DispatchHintRow {
  std::string id;
  std::string method_name;
  std::string caller_node;
  std::string file;  // store key
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  std::uint32_t line = 1;  // 1-based

  friend bool operator==(const DispatchHintRow&, const DispatchHintRow&) = default;
};

// A member call's receiver type as the extraction found it, for the heuristic pass: the call's
// reference id as its 32 digest bytes, and the declared type name.
struct ReceiverTypeRow {
  std::array<std::uint8_t, 32> ref{};
  std::string type;

  friend bool operator==(const ReceiverTypeRow&, const ReceiverTypeRow&) = default;
};

struct FileRows {
  callgraph::FileCallData call_data;  // kept whole: the resolver reads exports, symbols and imports
  std::filesystem::path abs_path;
  std::string key;
  std::vector<NodeRow> nodes;       // by scoped name
  std::vector<RawRef> raw_refs;     // calls, imports, re-exports, export-list entries
  std::vector<DispatchHintRow> dispatch_hints;
  std::string surface_fingerprint;  // 64 hex digits; changes exactly when what other files see changes
  // C++, Java and Kotlin files: the receiver types of the member calls that have one, ascending by
  // reference, from the extraction's own parse, so that the heuristic pass need not parse the file
  // again. Absent for other languages.
  std::optional<std::vector<ReceiverTypeRow>> receiver_types;
  parser::FileStamp stamp;          // of the very bytes the rows came from
  parser::LangId lang = parser::LangId::TypeScript;
};

// A file the cold build could not extract; recorded as stale.
struct SkippedFile {
  std::string key;
  std::optional<parser::FileStamp> stamp;  // absent when the file's metadata cannot be read

  friend bool operator==(const SkippedFile&, const SkippedFile&) = default;
};

}  // namespace qor::callgraph_store
