// Rust paths read as text: the callee text of a call (crate::util::parse) and the text of a `use`
// declaration, turned into identifier segments and into one entry per name a use tree binds.
// Works on text alone and never touches the file system; anything that is not a plain path
// (globs, empty segments, unbalanced braces, text after a brace group) yields nothing rather
// than an error. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::callgraph {

// One name bound by a use tree. A leaf a::b::c binds c twice over: as the item c of module a::b
// (serves a call of c) and as the module a::b::c (serves a call c::f); resolution tries both.
struct UseEntry {
  std::string path;                 // module path, segments joined with "::"
  std::string local_name;           // the alias after " as ", else the last segment
  std::optional<std::string> item;  // the item inside `path`; none for the module `path` itself

  bool operator==(const UseEntry&) const = default;
};

// Use groups nested deeper than this yield nothing: a generated tree must not cost more than the
// walks over deep syntax trees are allowed.
inline constexpr std::size_t kMaxUseTreeDepth = 1500;

// The identifiers of a path from left to right ("r#" dropped), or none when the text is not a
// plain path: braces, "*", empty or spaced segments, characters other than ASCII letters, digits
// and "_". Surrounding white space and trailing ";" are ignored.
std::optional<std::vector<std::string>> parse_rust_path(std::string_view text);

// Appends the entries of one use tree (the declaration's text after "use ") to `out`, in the
// written order of its leaves, each leaf's item entry before its module entry. Runs in time
// linear in the text whatever the nesting; groups below kMaxUseTreeDepth add nothing.
void expand_use_tree(std::string_view text, std::vector<UseEntry>& out);

}  // namespace qor::callgraph
