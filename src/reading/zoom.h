// What the zoom tool shows: one symbol of a file (found through re-exports, disambiguated by the
// harness's hints), or a range of its lines, with a few lines of context on each side and, on
// request, the calls between that symbol and the other symbols of its file.
//
// Reads only; runs on the caller's thread (the main thread, which owns the parser and resolver it
// borrows).
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "calls/call_sites.h"
#include "parser/file_parser.h"
#include "parser/languages.h"
#include "parser/resolver.h"
#include "parser/symbol.h"
#include "parser/symbol_cache.h"
#include "support/error.h"
#include "support/paths.h"

namespace qor::reading {

struct CallAnnotation {
  std::string name;
  std::uint32_t line = 0;  // 1-based
  friend bool operator==(const CallAnnotation&, const CallAnnotation&) = default;
};

// 1-based, inclusive lines; columns count characters from 1.
struct ZoomRange {
  std::uint64_t start_line = 0, start_col = 0, end_line = 0, end_col = 0;
};

// The zoomed part of a file and what surrounds it.
struct ZoomView {
  std::string name;
  std::string kind;  // the symbol's kind, or "lines"
  ZoomRange range;
  std::string content;
  std::vector<std::string> context_before;
  std::vector<std::string> context_after;
  std::vector<CallAnnotation> calls_out;  // only when the call graph was asked for
  std::vector<CallAnnotation> called_by;
};

// A file read whole as UTF-8, split into lines by the read command's rule.
struct ZoomFile {
  std::filesystem::path path;
  std::string text;
  std::vector<std::string> lines;
};

// The file at `path`, named `shown` in messages. "file_not_found" when it is missing, unreadable
// or not UTF-8.
tl::expected<ZoomFile, error::QorError> open_zoom_file(const std::filesystem::path& path, const std::string& shown);

// Lines start..end (1-based) of the file, with `context` lines around them. "invalid_request" for
// a range the file does not hold.
tl::expected<ZoomView, error::QorError> zoom_lines(const ZoomFile& file, const std::string& shown, std::uint32_t start,
                                                   std::uint32_t end, std::uint32_t context);

// What a symbol's zoom borrows of the project for one request.
struct ZoomProject {
  parser::SymbolResolver& resolver;             // follows re-exports
  paths::PathPolicy policy;                     // where re-exports may lead
  parser::FileParser& parser;                   // the file's symbols
  std::shared_ptr<parser::SymbolCache> symbol_cache;  // shared with the call annotations' own parser
};

struct SymbolZoom {
  std::string symbol;
  std::uint32_t context_lines = 3;
  bool callgraph = false;
  const std::optional<nlohmann::json>* lsp_hints = nullptr;  // the request's, read when a name is ambiguous
};

// The symbol's definition, shown from the file that defines it. "ambiguous_symbol" when the hints
// leave several candidates, "file_not_found" when a re-export leads to an unreadable file,
// "invalid_request" when the symbol lies past the file's end, and the resolver's errors.
tl::expected<ZoomView, error::QorError> zoom_symbol(ZoomProject& project, ZoomFile file, const std::string& shown,
                                                    const SymbolZoom& request);

// The heading text a name written as "## Title" or "<h2>Title" stands for.
std::string normalize_heading_symbol(std::string_view name);
// "Scope::name:line" or "name:first-last" per candidate.
std::vector<std::string> candidate_labels(const std::vector<parser::Symbol>& candidates);

std::optional<TSNode> covering_node(TSNode node, std::uint32_t start, std::uint32_t end);
// The byte range of the nearest enclosing function, class or declaration node.
std::optional<std::pair<std::uint32_t, std::uint32_t>> enclosing_container(TSNode root, std::uint32_t start,
                                                                           std::uint32_t end);
std::vector<calls::CallSite> collect_call_sites(TSNode root, std::string_view source, parser::LangId lang);
std::vector<CallAnnotation> outgoing_calls(const std::vector<calls::CallSite>& sites,
                                           std::pair<std::uint32_t, std::uint32_t> container,
                                           const std::vector<std::string>& symbol_names, std::string_view zoomed_name);

}  // namespace qor::reading
