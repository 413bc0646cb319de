// Call-target resolution: the file and symbol that define the callee of one call, followed
// through the caller's imports (named, default, namespace, aliased), JavaScript re-export chains
// to the file that really declares the symbol, and, for Rust callers, `use` declarations and
// qualified paths through the crate's module files.
//
// Heuristic and never failing: whatever cannot be followed (unreadable or unparseable files,
// unknown specifiers, cycles, chains deeper than kMaxReexportHops) yields nothing and the next
// way is tried; the last resort is Unresolved. The caller's own symbols are not looked at: a
// call of a function declared in the same file comes back unresolved.
//
// Files reached are extracted through the graph (`CallGraph::build_file`) and stay cached there;
// each re-export hop also reads and parses its file from disk. Runs on the graph's thread.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "callgraph/resolution_cache.h"
#include "imports/mod/model.h"
#include "parser/extract.h"
#include "parser/file_parser.h"

namespace qor::callgraph {

class CallGraph;

// The callee is `symbol` of `file`: a plain exported name or a default-export name.
struct Resolved {
  std::filesystem::path file;
  std::string symbol;
  bool operator==(const Resolved&) const = default;
};
// Nothing found; `name` is the call's short name.
struct Unresolved {
  std::string name;
  bool operator==(const Unresolved&) const = default;
};
using CallTarget = std::variant<Resolved, Unresolved>;

// (path, export name) pairs already followed in one resolution; ends re-export cycles.
using VisitedExports = std::set<std::pair<std::string, std::string>>;

// Re-export hops followed from one starting file, at most; a chain longer than this answers
// none. Chains are followed on an explicit stack, so the bound is for time and memory rather
// than for the thread's stack; it is the same bound the walks over deep syntax trees keep.
inline constexpr std::size_t kMaxReexportHops = 1500;

// One export statement at the top of a file that names a module, by either of two rules.
struct ExportFrom {
  // What a re-export walk follows: the quoted value of the "source" field, else of a direct
  // "string" child; none when that node is no quoted literal or there is neither.
  std::optional<std::string> specifier;
  // What a re-export record names: the quoted value of the "source" field, else of the first
  // "string" met anywhere below the statement (export const p = "./x" names ./x).
  std::optional<std::string> nested_specifier;
  std::string statement;   // the statement's text
  std::uint32_t line = 0;  // 1-based line on which the statement begins
  bool star = false;       // the text holds '*': an `export *` unless a brace list answers first
};

// What a re-export walk reads of one file: nothing (unreadable, not UTF-8, no known language, no
// tree or an empty one), a file of another language than the JavaScript family, or the texts of
// the export statements among its root's direct children.
struct ExportSurface {
  enum class Kind { Nothing, OtherLanguage, Statements };
  Kind kind = Kind::Nothing;
  std::vector<ExportFrom> exports_from;     // naming a module by either rule, in order
  std::vector<std::string> local_exports;   // `export { ... }` without a source, in order
};

// Reads and parses the file afresh.
std::shared_ptr<const ExportSurface> read_export_surface(const std::filesystem::path& file);
// The surface of a JavaScript-family file from a parse of `text` made elsewhere.
ExportSurface export_surface_of(const parser::Tree& tree, std::string_view text);

// How a re-export walk learns a file's default export and exports: by extracting it
// (`file_default_export`, `file_exports_name`) or from cached data only; and how it reads a
// file's export statements (`surface`, given the canonical path): afresh at every visit when
// unset. Module specifiers and canonical paths go through the calling thread's probe scope, when
// it has one (callgraph/resolution_cache.h): many resolutions in a row over files that do not
// change meanwhile ask the file system once.
struct ExportFacts {
  std::function<std::optional<std::string>(const std::filesystem::path&)> default_export;
  std::function<bool(const std::filesystem::path&, std::string_view)> exports_name;
  std::function<std::shared_ptr<const ExportSurface>(const std::filesystem::path&)> surface;
  // When set, what a walk begun afresh at (file, name) answered, kept for the rest of a run whose
  // files and facts do not change meanwhile (one reverse index): many calls name the same export.
  ConcurrentMemo<std::optional<Resolved>>* answers = nullptr;
};

// Where `name`, as exported by `file`, is really declared: export-from statements among the
// root's direct children are followed in order (a brace list that names it ends the search, an
// `export *` that leads nowhere passes on), then the file's own default export, local alias
// (export { impl as name }) or export of that name.
std::optional<Resolved> resolve_exported_symbol(const std::filesystem::path& file, std::string_view name,
                                                CallGraph& graph, VisitedExports& visited);
std::optional<Resolved> resolve_exported_symbol_with(const std::filesystem::path& file, std::string_view name,
                                                     const ExportFacts& facts, VisitedExports& visited);

// The facts of files extracted through the graph (`file_default_export`, `file_exports_name`).
ExportFacts building_export_facts(CallGraph& graph);

// The steps of `CallGraph::resolve_call_target` that follow the caller's imports, with `facts`
// deciding whether files reached are extracted or only looked up; none where it answers
// Unresolved.
std::optional<Resolved> resolve_through_imports(const std::filesystem::path& caller_file, std::string_view full_ref,
                                                std::string_view short_name,
                                                const std::vector<imports::ImportStatement>& imports,
                                                const ExportFacts& facts);

// The module file each import statement of one caller file names (resolve_js_import from the
// caller's directory), found when first asked for and kept: every call of a file asks about the
// same few statements. Holds references to the caller's path and statements; one thread.
class ImportModules {
 public:
  ImportModules(const std::filesystem::path& caller_file, const std::vector<imports::ImportStatement>& imports);
  const std::optional<std::filesystem::path>& of(std::size_t statement);
  const std::vector<imports::ImportStatement>& imports() const { return imports_; }

 private:
  std::filesystem::path caller_dir_;
  const std::vector<imports::ImportStatement>& imports_;
  std::vector<std::optional<std::optional<std::filesystem::path>>> found_;
};

// The same for many calls of one caller file: `modules` was made for that file and `imports`.
std::optional<Resolved> resolve_through_imports(const std::filesystem::path& caller_file, std::string_view full_ref,
                                                std::string_view short_name, const ExportFacts& facts,
                                                ImportModules& modules);

// The imported name and module file of the first import whose text holds " as " + name (a
// longer word that begins with name matches too): the word before " as " is the imported name.
std::optional<std::pair<std::string, std::filesystem::path>> find_aliased_import(std::string_view name,
                                                                                 ImportModules& modules);

// The local name under which the first brace list of `text` exports `name`
// (export { a as b, c }: a for b, c for c, none for a). "type " before a specifier is ignored.
std::optional<std::string> parse_export_specifier(std::string_view text, std::string_view name);

// The local name an `export { ... }` without a source, at the top of `source`, exports as `name`.
std::optional<std::string> local_export_alias(std::string_view source, const std::filesystem::path& file,
                                              std::string_view name);

// The extracted file's default export / whether its exports hold `name` exactly; a file that
// fails to extract has neither.
std::optional<std::string> file_default_export(CallGraph& graph, const std::filesystem::path& file);
bool file_exports_name(CallGraph& graph, const std::filesystem::path& file, std::string_view name);

// Syntax helpers shared with the dead-code scanner (the first child of a kind is
// parser::first_child_of_kind).
// The text inside matching single or double quotes (escapes left as written); none otherwise.
std::optional<std::string> string_literal_value(TSNode node, std::string_view source);
using parser::node_text;

}  // namespace qor::callgraph
