/*
 * Common steps for refactoring commands, from a path to a written edit. open_target checks and
 * reads the file and parses it into a Target, which holds text, language and tree together;
 * find_function looks a symbol up in that file, and write_edit passes the new text to the write
 * pipeline. The Target must exist before the other two can run. The small helpers beside them read
 * nodes and indentation and build error responses that start with the command's name.
 */
#include "refactor/frame.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "edit/primitives.h"
#include "lsp_hints/lsp_hints.h"
#include "parser/clean_tree.h"
#include "support/paths.h"
#include "support/text.h"
#include "write_pipeline/file_write.h"
#include "write_pipeline/syntax.h"

namespace qor::refactor {
namespace fs = std::filesystem;
using nlohmann::json;
using protocol::BridgeResponse;

// The checks run in order and the first failure decides the answer: the file exists, its language
// is known and accepted, its text can be read, the grammar loads, the parse succeeds.
// `languages.wording` changes some codes and messages, not the checks.
tl::expected<Target, Refusal> open_target(const std::string& request_id, parser::FileParser& parser,
                                          std::string_view command, fs::path path, const std::string& file,
                                          const Languages& languages) {
  const bool plain = languages.wording == FileWording::Plain;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return tl::unexpected(refuse(request_id, "file_not_found", command, fmt::format("file not found: {}", file)));
  }
  const std::string_view language_code = plain ? "invalid_request" : "unsupported_language";
  const auto lang = parser::detect_lang_from_path(path.native());
  if (!lang) return tl::unexpected(refuse(request_id, language_code, command, "unsupported file type"));
  if (std::find(languages.ids.begin(), languages.ids.end(), *lang) == languages.ids.end()) {
    std::string message = fmt::format("only {} files are supported", languages.accepted);
    if (!plain) message += fmt::format(", got {}", parser::lang_name(*lang));
    return tl::unexpected(refuse(request_id, language_code, command, message));
  }
  // Shared by the failed read and the later UTF-8 check, so both reach the caller with the same
  // code and wording.
  const auto unreadable = [&](std::string_view why) {
    return refuse(request_id, "file_not_found", command,
                  plain ? fmt::format("cannot read file: {}", why) : fmt::format("{}: {}", file, why));
  };
  auto text = write_pipeline::read_user_text(path);
  if (!text) return tl::unexpected(unreadable(text.error()));
  std::string grammar_error;
  if (!parser::grammar_abi_supported(parser::grammar_for_lang(*lang), &grammar_error)) {
    return tl::unexpected(refuse(request_id, "parse_error", command,
                                 plain ? fmt::format("grammar init failed: {}", grammar_error)
                                       : std::string("failed to initialize parser")));
  }
  // Through the shared parser, whose tree cache then serves the symbol lookup that follows.
  auto parsed = parser.parse_source(path);
  if (!parsed || !parsed->tree) {
    return tl::unexpected(refuse(request_id, "parse_error", command,
                                 plain ? fmt::format("parse failed for {}", file) : std::string("failed to parse file")));
  }
  // Node positions are byte offsets, so the text kept in Target must be exactly the bytes the tree
  // was built from. The file is read twice, and another program may write to it in between.
  if (parsed->source.bytes != *text) {
    // Changed between the two reads: the tree belongs to the newer bytes.
    if (!text::is_valid_utf8(parsed->source.bytes)) {
      // These bytes came from the parser's read rather than from read_user_text, so they are
      // checked here before they replace the text.
      return tl::unexpected(unreadable("stream did not contain valid UTF-8"));
    }
    *text = std::move(parsed->source.bytes);
  }
  parser::Tree tree = std::move(parsed->tree);
  return Target{std::move(path), std::move(*text), *lang, std::move(tree)};
}

// Resolves the name, narrows the matches with the request's hints, then takes the first that is a
// function or method in the target's own file. The order after narrowing therefore decides between
// several matches, and matches in other files are passed over.
tl::expected<parser::SymbolMatch, Refusal> find_function(const protocol::RawRequest& req,
                                                         parser::SymbolResolver& resolver,
                                                         const paths::PathPolicy& policy, std::string_view command,
                                                         const Target& target, const std::string& symbol,
                                                         const std::string& file) {
  auto found = resolver.resolve_symbol(target.path, symbol, policy);
  if (!found) return tl::unexpected(found.error().to_response(req.id));
  std::vector<parser::SymbolMatch> candidates =
      lsp_hints::narrow_candidates(std::move(*found), std::nullopt, req.lsp_hints, policy.project_root);
  for (auto& candidate : candidates) {
    const auto kind = candidate.symbol.kind;
    if ((kind == parser::SymbolKind::Function || kind == parser::SymbolKind::Method) &&
        paths::path_matches(fs::path(candidate.file), target.path)) {
      // `candidate` is a reference into the vector, which a return does not move from by itself;
      // without std::move the match would be copied.
      return std::move(candidate);
    }
  }
  return tl::unexpected(
      refuse(req.id, "symbol_not_found", command, fmt::format("no function '{}' found in {}", symbol, file)));
}

// The verdict stored concerns the text before the edit, and it is stored before edit_file runs so
// that it is in place for that call.
tl::expected<write_pipeline::EditResult, error::QorError> write_edit(write_pipeline::Operation& op,
                                                                     const write_pipeline::EditOptions& options,
                                                                     const Target& target,
                                                                     const std::string& new_text,
                                                                     std::string_view description) {
  // The text as read has its tree already; the edited text is left to the pipeline, as a reparse of
  // the tree costs about what the check's own parse does.
  write_pipeline::remember_syntax_verdict(target.path, target.text,
                                         parser::tree_is_clean(target.tree.root(), target.text, target.lang));
  return write_pipeline::edit_file(op, options, target.path, new_text, description);
}

// A null node gives an empty kind, which equals no node type, so callers can compare the result
// without a null test of their own.
std::string_view kind_of(TSNode node) { return ts_node_is_null(node) ? std::string_view() : ts_node_type(node); }

// The length is passed along, so `name` need not end in a null character. A field the node lacks
// gives a null node.
TSNode field(TSNode node, std::string_view name) {
  return ts_node_child_by_field_name(node, name.data(), static_cast<std::uint32_t>(name.size()));
}

// Looks at the line only up to `offset`. For a line of four spaces and then x = 1, offset 8 leaves
// four spaces and x =, whose first visible character is at 4, so the four spaces are returned. The
// result is a view into `text`.
std::string_view line_indent(std::string_view text, std::size_t offset) {
  const std::size_t start = edit::line_start(text, offset);
  const std::string_view before = text.substr(start, std::min(offset, text.size()) - start);
  const std::string_view trimmed = text::trim_whitespace(before);
  // Nothing but white space before the offset: all of it is the indentation, and there is no
  // visible character to measure to.
  if (trimmed.empty()) return before;
  return before.substr(0, static_cast<std::size_t>(trimmed.data() - before.data()));
}

// Puts the command in front of the message, as in "add_struct_tags: unsupported file type".
// Returns the bare response; callers wrap it in tl::unexpected.
Refusal refuse(const std::string& id, std::string_view code, std::string_view command, std::string_view message) {
  return BridgeResponse::error(id, std::string(code), fmt::format("{}: {}", command, message));
}

// The same prefix as `refuse`, with JSON attached for details the message alone does not carry.
Refusal refuse_with_data(const std::string& id, std::string_view code, std::string_view command,
                         std::string_view message, json data) {
  return BridgeResponse::error_with_data(id, std::string(code), fmt::format("{}: {}", command, message), data);
}

}  // namespace qor::refactor
