// What the commands that insert text at a place found in a syntax tree (add_member, add_derive)
// share: the file checked, read and parsed with a parser of their own (never the parse cache),
// each failure worded "{command}: ..."; the write through the pipeline with its backup and the
// response fields every edit reports; and two small tree lookups.
//
// Main thread, like the handlers; nothing is kept between calls.
#pragma once

#include <tree_sitter/api.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "parser/file_parser.h"
#include "parser/languages.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::tree_insert {

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};

// A file a tree-insertion command edits, with its tree and the parser that made it.
struct ParsedTarget {
  std::filesystem::path path;  // as the path check resolved it
  std::string text;
  parser::LangId lang;
  std::unique_ptr<TSParser, ParserDeleter> parser;
  parser::Tree tree;
};

// The one change a command makes: the bytes [start, end) of the text replaced.
struct TextEdit {
  std::size_t start = 0, end = 0;
  std::string replacement;
};
// How a command judges the file's language: the answer to a file it refuses (always one without a
// language), or nothing.
using LangGate = std::optional<protocol::BridgeResponse> (*)(const protocol::RawRequest& req,
                                                            const std::filesystem::path& path,
                                                            std::optional<parser::LangId> lang);
// The path check's refusal unchanged, then "file_not_found" "{command}: file not found: {file}",
// the gate's answer, "file_not_found" "{command}: cannot read file: {reason}", and "parse_error"
// with "{command}: grammar init failed: {reason}" or "{command}: parse failed for {file}".
tl::expected<ParsedTarget, protocol::BridgeResponse> parse_target(const protocol::RawRequest& req,
                                                                  context::AppContext& ctx, std::string_view command,
                                                                  const std::string& file, LangGate gate);

// The back half: the pre-edit backup ("{command}: pre-edit backup", under `op_id`), the write
// pipeline, the language-server step on the text read back, and the edit's fields added to
// `body` ("formatted", "syntax_valid", ..., "backup_id", "rolled_back", diagnostics). A
// rolled-back edit is no failure here: the body says so. The backup's or the pipeline's error is
// the answer otherwise. `new_text` is the target's text with `edit` made; the syntax verdicts of
// both texts come from the target's tree (the new one by an incremental reparse), so the pipeline
// parses neither again unless a formatter changed the file.
tl::expected<void, protocol::BridgeResponse> write_edit(const protocol::RawRequest& req, context::AppContext& ctx,
                                                        std::string_view command, const ParsedTarget& target,
                                                        const TextEdit& edit, std::string_view new_text,
                                                        const std::string& op_id, nlohmann::json& body);

// A comment of any of the grammars (doc comments included).
bool is_comment(TSNode node);
// The text of the first direct child whose kind is any of `kinds`.
std::optional<std::string_view> child_text_by_kinds(TSNode node, std::string_view text,
                                                    std::initializer_list<std::string_view> kinds);

}  // namespace qor::commands::tree_insert
