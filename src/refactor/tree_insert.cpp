/*
 * Turns one text insertion into a checked write and keeps the syntax tree useful on both sides of
 * it. parse_target stops at the first refusal and otherwise hands over the path, text, language,
 * parser and tree together. The caller builds the new text from that target, and write_edit takes
 * both along with the edit. It first records a syntax verdict for the old and the new text, the
 * new one from an incremental reparse with the same parser, and then calls the write road, whose
 * checks look those verdicts up.
 */
#include "refactor/tree_insert.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "parser/clean_tree.h"
#include "parser/extract.h"
#include "write_pipeline/file_write.h"
#include "write_pipeline/syntax.h"

namespace qor::refactor::tree_insert {
namespace fs = std::filesystem;
using nlohmann::json;
using parser::LangId;
using protocol::BridgeResponse;

namespace {

// Row and column both count from 0, and the column counts bytes, as tree-sitter does. For "ab\ncd"
// and offset 4 the last line feed before it is at 2, so the row is 1 and the column 4 - 2 - 1 = 1.
TSPoint point_at(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t nl = before.rfind('\n');
  const auto row = static_cast<std::uint32_t>(std::count(before.begin(), before.end(), '\n'));
  const auto column = static_cast<std::uint32_t>(nl == std::string_view::npos ? offset : offset - nl - 1);
  return TSPoint{row, column};
}

// The verdicts of the text as read and as edited, for the write pipeline's checks. The edited one
// reparses only what the edit touched, where a check of its own would parse the whole file.
void remember_verdicts(const ParsedTarget& target, const edit::TextEdit& edit, std::string_view new_text) {
  write_pipeline::remember_syntax_verdict(target.path, target.text,
                                         parser::tree_is_clean(target.tree.root(), target.text, target.lang));
  const std::size_t new_end = edit.start + edit.replacement.size();
  // Tree-sitter offsets are 32 bits wide, so the casts below would cut off a larger text. The old
  // text's verdict is already recorded by then; the new text simply gets none.
  if (new_text.size() > std::numeric_limits<std::uint32_t>::max()) return;
  const TSInputEdit input{static_cast<std::uint32_t>(edit.start), static_cast<std::uint32_t>(edit.end),
                          static_cast<std::uint32_t>(new_end),    point_at(target.text, edit.start),
                          point_at(target.text, edit.end),        point_at(new_text, new_end)};
  // ts_tree_edit changes the tree it is given, and the target is const, so the edit is made on a
  // copy.
  TSTree* edited = ts_tree_copy(target.tree.get());
  ts_tree_edit(edited, &input);
  const parser::Tree old(edited);
  // The old tree must have had the edit applied first: the parser reuses its untouched nodes by
  // position, and without the shift they would not match new_text.
  parser::Tree reparsed(ts_parser_parse_string(target.parser.get(), old.get(), new_text.data(),
                                               static_cast<std::uint32_t>(new_text.size())));
  // A reparse that yields no tree records nothing, rather than a verdict of "broken".
  if (reparsed) {
    write_pipeline::remember_syntax_verdict(target.path, new_text,
                                            parser::tree_is_clean(reparsed.root(), new_text, target.lang));
  }
}

}  // namespace

tl::expected<ParsedTarget, BridgeResponse> parse_target(const std::string& request_id, std::string_view command,
                                                        fs::path path, const std::string& file, LangGate gate) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return tl::unexpected(
        BridgeResponse::error(request_id, "file_not_found", fmt::format("{}: file not found: {}", command, file)));
  }
  const std::optional<LangId> lang = parser::detect_lang_from_path(path.native());
  // The gate must refuse a path without a language, because *lang is read below without another
  // check.
  if (auto refused = gate(request_id, path, lang)) return tl::unexpected(std::move(*refused));
  auto text = write_pipeline::read_user_text(path);
  if (!text) {
    return tl::unexpected(
        BridgeResponse::error(request_id, "file_not_found", fmt::format("{}: cannot read file: {}", command, text.error())));
  }
  std::unique_ptr<TSParser, ParserDeleter> ts(ts_parser_new());
  const TSLanguage* grammar = parser::grammar_for_lang(*lang);
  std::string why;
  // The ABI check can fill in its own reason. When ts_parser_set_language is what fails, `why` is
  // still empty and gets the general wording.
  if (!parser::grammar_abi_supported(grammar, &why) || !ts_parser_set_language(ts.get(), grammar)) {
    if (why.empty()) why = "the runtime refused the grammar";
    return tl::unexpected(
        BridgeResponse::error(request_id, "parse_error", fmt::format("{}: grammar init failed: {}", command, why)));
  }
  parser::Tree tree = parser::parse_text(ts.get(), *text);
  if (!tree) {
    return tl::unexpected(
        BridgeResponse::error(request_id, "parse_error", fmt::format("{}: parse failed for {}", command, file)));
  }
  // The parser travels with the tree because remember_verdicts needs it again, with its grammar
  // still set.
  return ParsedTarget{std::move(path), std::move(*text), *lang, std::move(ts), std::move(tree)};
}

tl::expected<write_pipeline::EditResult, error::QorError> write_edit(write_pipeline::Operation& op,
                                                                     const write_pipeline::EditOptions& options,
                                                                     std::string_view command,
                                                                     const ParsedTarget& target,
                                                                     const edit::TextEdit& edit,
                                                                     std::string_view new_text) {
  // This has to come before edit_file, which runs the checks that use the verdicts.
  remember_verdicts(target, edit, new_text);
  return write_pipeline::edit_file(op, options, target.path, new_text, fmt::format("{}: pre-edit backup", command));
}

}  // namespace qor::refactor::tree_insert
