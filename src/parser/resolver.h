// SymbolResolver: the definitions a name denotes in a file, for the commands that address a symbol
// by file and name (zoom, edit_symbol, move_symbol, inline_symbol). A name the file defines itself
// is the answer; otherwise a TypeScript, TSX or JavaScript file's export statements are followed:
// aliases in local export clauses, re-exports from other modules (named, aliased, `export *`) and
// the default export, through at most ten further files. A barrel index module thus leads to the
// component where it is defined.
//
// What it does not do: follow imports that are not exported again, look into nested namespaces or
// blocks, or resolve namespace re-exports (`export * as ns from`). Several candidates are returned
// as they are; narrowing them is the harness hints' job (lsp_hints.h).
//
// Threading: main thread only. The resolver borrows the context's FileParser for each parser call;
// the symbol cache behind it has its own lock. Nothing is remembered between calls besides what the
// parser and the symbol cache keep.
#pragma once

#include <tree_sitter/api.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/paths.h"
#include "support/error.h"
#include "parser/file_parser.h"
#include "parser/symbol.h"

namespace qor::parser {

// One candidate definition and the file it was found in (the path the caller gave, or the module
// path that re-export resolution produced, as display text).
struct SymbolMatch {
  Symbol symbol;
  std::string file;

  friend bool operator==(const SymbolMatch&, const SymbolMatch&) = default;
};

// Where a module specifier of an export statement leads from the exporting file's directory: an
// existing module file, or nothing. The call graph owns the module-resolution rules (tsconfig paths,
// packages, workspaces); whoever builds the resolver hands them in, so the parser needs no call
// graph below it.
using ModuleResolver = std::optional<std::filesystem::path> (*)(const std::filesystem::path& from_dir,
                                                                 std::string_view specifier);

// Re-export chains longer than this many steps are cut.
inline constexpr unsigned kMaxReexportDepth = 10;

// The interface kept in the application context. The concrete object is reached with
// dynamic_cast<ParserSymbolResolver*>.
class SymbolResolver {
 public:
  virtual ~SymbolResolver() = default;

  // The definitions of `name` in `file`, in the order found, never empty. Nothing found is
  // symbol_not_found (name, file as given); a file on the way that cannot be read or parsed ends
  // the whole resolution with its error. With `policy.restrict_to_project_root` on and a root set,
  // re-exports never lead to a module whose canonical path is outside the root.
  virtual tl::expected<std::vector<SymbolMatch>, error::QorError> resolve_symbol(
      const std::filesystem::path& file, std::string_view name, const paths::PathPolicy& policy) = 0;

  // The file's symbols through the shared symbol cache.
  virtual tl::expected<std::vector<Symbol>, error::QorError> file_symbols(const std::filesystem::path& file) = 0;
};

// The one implementation, around the process's FileParser, which must outlive it.
class ParserSymbolResolver final : public SymbolResolver {
 public:
  ParserSymbolResolver(FileParser& parser, ModuleResolver resolve_module)
      : parser_(&parser), resolve_module_(resolve_module) {}

  tl::expected<std::vector<SymbolMatch>, error::QorError> resolve_symbol(const std::filesystem::path& file,
                                                                         std::string_view name,
                                                                         const paths::PathPolicy& policy) override;
  tl::expected<std::vector<Symbol>, error::QorError> file_symbols(const std::filesystem::path& file) override;

  FileParser& parser() { return *parser_; }

 private:
  FileParser* parser_;
  ModuleResolver resolve_module_;
};

// (canonical path, or the path itself when it has none; name) pairs examined in one resolution.
using VisitedSet = std::set<std::pair<std::string, std::string>>;

// The matches of `name` in `file`, following re-exports from `depth` on; empty when none.
tl::expected<std::vector<SymbolMatch>, error::QorError> resolve_reexported(FileParser& parser,
                                                                           const std::filesystem::path& file,
                                                                           std::string_view name, unsigned depth,
                                                                           VisitedSet& visited,
                                                                           const paths::PathPolicy& policy,
                                                                           ModuleResolver resolve_module);

// Every symbol whose name equals `name` byte for byte, in list order.
std::vector<SymbolMatch> matches_in_file(const std::filesystem::path& file, const std::vector<Symbol>& symbols,
                                         std::string_view name);

// The file's bytes (which must be UTF-8) with their tree. Unreadable or not UTF-8:
// file_not_found "{path}: {reason}"; otherwise the parser's errors.
tl::expected<ParsedSource, error::QorError> parse_source_file(FileParser& parser, const std::filesystem::path& file);

// The local name that an export clause exports under `name`, when one of its specifiers does.
std::optional<std::string> find_in_export_clause(std::string_view text, TSNode clause, std::string_view name);

// The file's own symbols named as its default export (`export default Widget` → Widget; an
// anonymous function or class → "default").
tl::expected<std::vector<SymbolMatch>, error::QorError> resolve_default_export(FileParser& parser,
                                                                               const std::filesystem::path& file,
                                                                               const std::vector<Symbol>& symbols);

// The name a default-exported node carries, by its kind; absent for kinds without one.
std::optional<std::string> default_export_name(std::string_view text, TSNode node);

}  // namespace qor::parser
