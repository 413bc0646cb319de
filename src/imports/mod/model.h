// The import model: the records in which every import-aware part of qor (the import commands,
// move_symbol, the call-graph store, the dead-code and unused-export scanners) sees the imports of
// one source file. Purely syntactic: a statement is what a language's handler recognises in the
// file's syntax tree; no module is resolved and no other file is read.
//
// Offsets are byte offsets into the exact text that was parsed, end exclusive; a caller that edits
// the text must not reuse them for the new version. All records own their strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qor::imports {

// Ordered by value: imports are grouped and sorted in this order everywhere.
enum class ImportGroup : std::uint8_t {
  Stdlib = 0,
  External = 1,  // every language's default
  Internal = 2,
};

enum class ImportKind : std::uint8_t {
  Value = 0,       // every handler's default
  Type = 1,        // a TypeScript statement with `type` before its clause
  SideEffect = 2,  // an ES or Solidity statement that binds nothing
};

// "stdlib", "external", "internal": the names responses use.
std::string_view group_name(ImportGroup group);
// "value", "type", "side_effect": the names the call-graph store writes.
std::string_view import_kind_name(ImportKind kind);

// The variants of ImportDetail, below. At namespace scope so that their member defaults are usable
// inside ImportDetail itself.
namespace import_detail {
struct Es {
  std::optional<std::string> default_import;
  std::optional<std::string> namespace_import;
  std::vector<std::string> named;
  bool type_only = false;
  bool side_effect = false;
  bool operator==(const Es&) const = default;
};
struct Python {
  bool from_import = false;
  std::vector<std::string> named;
  bool operator==(const Python&) const = default;
};
struct RustUse {
  std::optional<std::string> visibility;  // only ever "pub", whatever modifier the source has
  std::vector<std::string> named;
  bool operator==(const RustUse&) const = default;
};
struct Go {
  std::optional<std::string> alias;
  bool operator==(const Go&) const = default;
};
struct Solidity {
  std::vector<std::string> named;
  std::optional<std::string> namespace_;
  std::optional<std::string> alias;
  bool operator==(const Solidity&) const = default;
};
struct Structured {
  std::vector<std::string> named;
  std::optional<std::string> namespace_;
  std::optional<std::string> alias;
  std::vector<std::string> modifiers;
  std::optional<std::string> import_kind;
  bool operator==(const Structured&) const = default;
};
}  // namespace import_detail

// The per-language part of a statement. In every variant `named` is a copy of the statement's
// `names`.
struct ImportDetail {
  using Es = import_detail::Es;
  using Python = import_detail::Python;
  using RustUse = import_detail::RustUse;
  using Go = import_detail::Go;
  using Solidity = import_detail::Solidity;
  using Structured = import_detail::Structured;
  std::variant<Es, Python, RustUse, Go, Solidity, Structured> value;
  bool operator==(const ImportDetail&) const = default;
};

struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// One parsed import statement.
struct ImportStatement {
  std::string module_path;         // without quotes
  std::vector<std::string> names;  // each specifier as its source text ("a", "a as b", "type A")
  std::string raw_text;            // the statement node's text, exactly as in the file
  std::optional<std::string> default_import;
  std::optional<std::string> namespace_import;
  ImportDetail detail;
  ByteRange byte_range;  // the statement node's span; no line end included
  ImportKind kind = ImportKind::Value;
  ImportGroup group = ImportGroup::External;
  // Whether printing the statement again from the fields above keeps everything it binds and
  // says. False where the handler saw parts it does not record (an aliased Python member, a Rust
  // `self` in a list, TypeScript import attributes, a comment inside the statement...): an edit
  // that rewrites such a statement from the model would silently drop text.
  bool fully_recorded = true;
};

// The imports of one file.
struct ImportBlock {
  std::vector<ImportStatement> imports;  // document order
  // From the first statement's start to the last one's end (whatever lies between); absent when
  // there are no statements.
  std::optional<ByteRange> byte_range;
};

// One import to print. Borrowed: it points into the caller's strings. Each handler reads only the
// fields its language uses.
struct ImportSpec {
  std::string_view module;
  std::span<const std::string> names;
  std::span<const std::string> modifiers;
  std::optional<std::string_view> default_import;
  std::optional<std::string_view> namespace_;
  std::optional<std::string_view> alias;
  std::optional<std::string_view> import_kind;
  bool type_only = false;
};

// Where a new import line goes. The inserting caller writes "\n" when `blank_line_before`, the
// line, "\n", and one more "\n" when `blank_line_after`.
struct InsertPosition {
  std::size_t offset = 0;
  bool blank_line_before = false;
  bool blank_line_after = false;
  bool operator==(const InsertPosition&) const = default;
};

}  // namespace qor::imports
