// The frame every single-file refactoring (inline_symbol, extract_function, wrap_try_catch,
// add_struct_tags, add_decorator) builds on: its file opened, checked and parsed, the function it
// names looked up, its refusals worded alike, and its new text handed to the write road. The
// command itself only decides what the new text is. The handler runs the path check first and
// hands over the path it resolved.
//
// The frame reads the file through the write road's reader, so it stands just above the road.
// Every refusal begins with the command's name and a colon. Main thread; keeps no state.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "parser/file_parser.h"
#include "parser/languages.h"
#include "parser/resolver.h"
#include "support/error.h"
#include "support/paths.h"
#include "support/protocol.h"
#include "write_pipeline/road.h"

namespace qor::refactor {

using Refusal = protocol::BridgeResponse;

// The file a refactoring rewrites, read once and parsed from exactly those bytes.
struct Target {
  std::filesystem::path path;  // as the path check resolved it
  std::string text;
  parser::LangId lang;
  parser::Tree tree;
};

// The two ways the refactoring commands word the refusals of a file. The function refactorings
// (inline_symbol, extract_function) answer "unsupported_language" naming the language refused and
// word the parse steps briefly; the definition rewrites (wrap_try_catch, add_struct_tags,
// add_decorator) answer "invalid_request" and pass on the underlying error's text.
enum class FileWording { NamingLanguage, Plain };

// What a command accepts: its languages and how its refusal of another names them
// ("{command}: only {accepted} files are supported", then ", got {language}" when naming it).
struct Languages {
  std::initializer_list<parser::LangId> ids;
  std::string_view accepted;  // e.g. "TypeScript/JavaScript/Python"
  FileWording wording = FileWording::NamingLanguage;
};

// The JavaScript family and Python, the languages of the function refactorings.
inline constexpr std::initializer_list<parser::LangId> kScriptLanguages = {
    parser::LangId::TypeScript, parser::LangId::Tsx, parser::LangId::JavaScript, parser::LangId::Python};

// The file at `path` (as the path check resolved `file`): "file_not_found" for a file that is not
// there or cannot be read as text; "unsupported_language" ("invalid_request" in the plain wording)
// for a path without a language or another language than `languages`; "parse_error" when the
// grammar is refused or the parse yields no tree. Parsed through `parser`, whose tree cache then
// serves the symbol lookup that follows.
tl::expected<Target, Refusal> open_target(const std::string& request_id, parser::FileParser& parser,
                                          std::string_view command, std::filesystem::path path,
                                          const std::string& file, const Languages& languages);

// The first candidate of kind function or method for `symbol` in the target's own file, after the
// request's hints have narrowed the resolver's candidates. A definition only re-exported here lies
// in another file, whose positions would cut through this one, so it does not count. Refusals:
// the resolver's error, else "symbol_not_found" "{command}: no function '{symbol}' found in {file}".
tl::expected<parser::SymbolMatch, Refusal> find_function(const protocol::RawRequest& req,
                                                         parser::SymbolResolver& resolver,
                                                         const paths::PathPolicy& policy, std::string_view command,
                                                         const Target& target, const std::string& symbol,
                                                         const std::string& file);

// The target's text rewritten (`new_text`), on the write road: the road's check of the file as it
// was takes its verdict from the target's tree rather than parsing it again.
tl::expected<write_pipeline::EditResult, error::QorError> write_edit(write_pipeline::Operation& op,
                                                                     const write_pipeline::EditOptions& options,
                                                                     const Target& target,
                                                                     const std::string& new_text,
                                                                     std::string_view description);

// A node's kind; empty for the null node, which a missing field gives.
std::string_view kind_of(TSNode node);
// A node's child in the named field; the null node when there is none.
TSNode field(TSNode node, std::string_view name);

// The indentation of the line that holds `offset`: the run of Unicode white space from the line's
// start, stopping at `offset`.
std::string_view line_indent(std::string_view text, std::size_t offset);

// "{command}: {message}" refusals.
Refusal refuse(const std::string& id, std::string_view code, std::string_view command, std::string_view message);
Refusal refuse_with_data(const std::string& id, std::string_view code, std::string_view command,
                         std::string_view message, nlohmann::json data);

}  // namespace qor::refactor
