// Re-exports as calls, for the dead-code scanner: a file that re-exports a symbol of another file
// makes it reachable under a new name, so each re-export becomes an internal call from the name
// the file exports to the export that defines it, and liveness flows along it like along a call.
//
// Two source forms are read: JavaScript and TypeScript export statements that name a module
// (export { a as b } from, export *, export * as ns from), and Rust `pub use` / `pub(crate) use`
// statements, one or several lines long, over modules that a `mod` line of the same file declares
// (name.rs or name/mod.rs beside it). Files of every other language give nothing. Rust use paths
// are read as text: `crate` and `self` are dropped, `super` is kept and so leads nowhere.
//
// Nothing fails or logs; what cannot be read, parsed or resolved gives fewer calls. Safe from many
// threads at once, as the resolver is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callgraph/call_target.h"
#include "inspect/categories/dead_code/records.h"
#include "inspect/categories/dead_code/resolution.h"

namespace qor::inspect::scanners::dead_code {

// One item of a Rust use statement: the module path before it, its name and the name it is
// exported under.
struct UseItem {
  std::vector<std::string> segments;
  std::string name;
  std::string alias;
  friend bool operator==(const UseItem&, const UseItem&) = default;
};

// `item` as "name" or "name as alias" under `prefix` (a::b split at "::", each piece trimmed,
// empty pieces, "self" and "crate" dropped); none for an empty item, name or alias.
std::optional<UseItem> parse_use_item(std::string_view prefix, std::string_view item);

// The names-by-file entry of `display` holds `name` (display path as given, no canonical retry).
bool exports_contain(const NamesByFile& names, std::string_view display, std::string_view name);

// The re-export calls of the file `path` (as the scan lists it), whose display path is `display`,
// in statement order; for a JavaScript-family file its export statements come from the resolver.
std::vector<InternalCall> reexport_calls(ExportResolver& resolver, const std::filesystem::path& path,
                                         std::string_view display);

// The calls of a JavaScript-family file's export statements (`statements` read by the caller).
std::vector<InternalCall> export_statement_calls(ExportResolver& resolver, const std::filesystem::path& path,
                                                 std::string_view display,
                                                 const callgraph::ExportSurface& statements);

// The calls of a Rust file's `pub use` statements over the modules it declares; `text` is the file.
std::vector<InternalCall> rust_reexport_calls(ExportResolver& resolver, const std::filesystem::path& path,
                                              std::string_view display, std::string_view text);

// A star re-export of `target` on `line`: for every export n of target, in name order, a call to
// n's definition. With `only_own` only the names that `display` exports itself count, each the
// caller of its own call; otherwise every name counts, with `caller` as the caller.
std::vector<InternalCall> glob_reexport_calls(ExportResolver& resolver, std::string_view display,
                                              std::string_view caller, const std::filesystem::path& target,
                                              std::uint32_t line, bool only_own);

}  // namespace qor::inspect::scanners::dead_code
