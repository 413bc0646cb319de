// Import matching: whether what a request asks for is already bound by a file's imports, which
// existing statement a request may be merged into, and the comparison form (`ImportKey`) of the
// languages whose statements carry a structured detail. Rules are keyed by language; a language
// whose handler registers later uses its row as it is.
//
// Stateless; callable from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imports/mod/model.h"
#include "parser/languages.h"

namespace qor::imports {

// One import request, owning its strings (an `ImportSpec` borrows from it).
struct ImportRequest {
  std::string module;
  std::vector<std::string> names;
  std::vector<std::string> modifiers;
  std::optional<std::string> default_import;
  std::optional<std::string> namespace_;
  std::optional<std::string> alias;
  std::optional<std::string> import_kind;
  bool type_only = false;

  ImportSpec spec() const;
  bool binds_nothing() const { return names.empty() && !default_import && !namespace_; }
};

// The comparison form of one import.
struct ImportKey {
  std::string module_path;
  ImportDetail detail;
  ImportKind kind = ImportKind::Value;
};
ImportKey request_key(parser::LangId lang, const ImportRequest& request);
ImportKey statement_key(const ImportStatement& st);
void normalize_import_key(parser::LangId lang, ImportKey& key);
bool keys_equal(const ImportKey& a, const ImportKey& b);

// Java and Kotlin: a trailing ".*" (or the wildcard flag) becomes the modifier "wildcard".
void split_wildcard_suffix(std::string& path, std::vector<std::string>& modifiers, bool wildcard_flag);
// Java: a static import of one member without names splits at the last ".".
void split_static_member(std::string& path, std::vector<std::string>& names, const std::vector<std::string>& modifiers);

// Whether the language compares imports by key rather than by bindings.
bool compares_by_key(parser::LangId lang);

// What of `request` the statements do not bind yet: nothing when all of it is bound (already
// present). A request for a default, a namespace and names is met part by part: what some
// statement of the module binds is dropped, and only the rest is left to add.
std::optional<ImportRequest> unbound_part(parser::LangId lang, std::span<const ImportStatement> imports,
                                          const ImportRequest& request);

// The first statement of `module` a list of names may be merged into: the same kind, no default
// or namespace, at least one name, and a statement that a rewrite would not lose text of.
const ImportStatement* find_named_merge_target(parser::LangId lang, std::span<const ImportStatement> imports,
                                               std::string_view module, bool type_only);
// The first statement of `module` binding only `default_import`, that a namespace may join.
const ImportStatement* find_default_merge_target(std::span<const ImportStatement> imports, std::string_view module,
                                                 bool type_only, std::string_view default_import);

// Whether some entry's name or local binding is `name` (compared as passed).
bool specifier_present(std::span<const std::string> specifiers, std::string_view name);
// Stable sort by local binding, byte-wise.
void sort_specifiers_by_binding(std::vector<std::string>& specifiers);

// --- Rust use trees ---------------------------------------------------------------------------

// One element of a brace list in a `use` argument; offsets index the argument text.
struct UseElement {
  ByteRange range;
  int list = -1;  // the list it stands in
};
// One brace list: the offsets of "{" and "}", its elements in order, and the element it is part
// of (-1 for the top list).
struct UseList {
  std::size_t open = 0, close = 0;
  std::vector<int> elements;
  int owner = -1;
};
// One path a `use` binds.
struct UseLeaf {
  std::string path;                  // full path: "std::collections::HashMap"; `self` binds its prefix
  std::optional<std::string> alias;  // `as` name
  int element = -1;                  // its element, -1 when the argument is a plain path
  bool glob = false;                 // `P::*`
};
struct UseTree {
  std::vector<UseElement> elements;
  std::vector<UseList> lists;
  std::vector<UseLeaf> leaves;
  std::string base;  // the path before the top brace list, or before the last segment of a plain path
};
// Parses a `use` argument ("a::{b, c::{d as e}}", "a::b as c", "a::b").
UseTree parse_use_tree(std::string_view argument);
// Where a statement's argument (its `module_path`) starts in the file.
std::size_t rust_argument_offset(const ImportStatement& st);
// Whether `leaf` binds `name` of `module` (its last segment or alias).
bool rust_leaf_binds(const UseLeaf& leaf, std::string_view module, std::string_view name);

}  // namespace qor::imports
