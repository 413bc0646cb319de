// FileCallData: everything the call graph keeps of one source file: the symbols it declares (by
// scoped name), the calls each of them makes, the calls outside every symbol, the names it
// exports, its default export (JavaScript family) and its import statements. The in-memory call
// graph caches it per file; the call-graph store turns it into rows.
//
// All of it comes from one read of the file: the symbols, calls and imports index the same bytes,
// so a save while the file is being read can never mix two versions.
//
// What it does not do: resolve a call to its definition, or read any other file.
//
// Pure functions; each call makes its own parser and keeps nothing, so any number of threads may
// build file data at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph/symbol_info.h"
#include "calls/call_sites.h"
#include "imports/mod/model.h"
#include "parser/file_parser.h"
#include "parser/languages.h"
#include "parser/symbol.h"
#include "support/error.h"

namespace qor::callgraph {

// The scoped name of the code that lies outside every symbol of a file.
inline constexpr std::string_view kTopLevel = "<top-level>";

struct FileCallData {
  // As the language's import handler reads it; empty for a language without one.
  imports::ImportBlock import_block;
  // Plain names of the exported symbols in symbol order (repeats kept), then the default export's
  // name when it is not listed yet.
  std::vector<std::string> exported_symbols;
  std::optional<std::string> default_export;
  // Caller's scoped name -> its calls, never an empty list. kTopLevel holds the calls outside
  // every symbol. Ordered maps, so every walk over a file's data repeats from run to run.
  std::map<std::string, std::vector<calls::CallSite>> calls_by_symbol;
  SymbolMap symbol_metadata;
  parser::LangId lang = parser::LangId::TypeScript;
};

// Reads the file once and builds its call data. Errors: invalid_request "unsupported file for
// call graph: {path}"; file_not_found "{path}: {reason}" for a file that cannot be read or is not
// UTF-8; parse_error "grammar init failed for {lang}: {reason}" or "parse failed for {path}";
// symbol extraction's own errors. A file with syntax errors is no error.
// `also`, when set, is handed the parse (tree and text) before it is dropped, so a caller that needs
// more of the same file does not parse it a second time.
using ParseVisitor = std::function<void(const parser::Tree& tree, std::string_view text)>;
tl::expected<FileCallData, error::QorError> build_file_data(const std::filesystem::path& path,
                                                            const ParseVisitor& also = {});

// The same over bytes the caller has read from `path` (the path decides the language and names an
// anonymous default export). `text` must be valid UTF-8.
tl::expected<FileCallData, error::QorError> build_file_data_from_text(const std::filesystem::path& path,
                                                                      std::string_view text,
                                                                      const ParseVisitor& also = {});

// TypeScript, Tsx or JavaScript: the languages with default exports and export-from statements.
bool is_js_family(parser::LangId lang);

// The symbol's scope chain and name joined with "::"; the name alone at top level.
std::string scoped_name(const parser::Symbol& symbol);

// The calls of the language's call kinds lying within [start, end] of `text`, in tree order.
std::vector<calls::CallSite> calls_in_byte_range(std::string_view text, const parser::Tree& tree, std::uint32_t start,
                                                 std::uint32_t end, parser::LangId lang);

}  // namespace qor::callgraph
