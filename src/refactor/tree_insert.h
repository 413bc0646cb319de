// What the commands that insert text at a place found in a syntax tree (add_member, add_derive)
// share: the file read and parsed with a parser of their own (never the parse cache), each
// failure worded "{command}: ..."; and the write of the one change on the write road, whose syntax
// checks take their verdicts from that tree. The handler runs the path check first.
//
// Main thread, like the handlers; nothing is kept between calls.
#pragma once

#include <tree_sitter/api.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "edit/primitives.h"
#include "parser/file_parser.h"
#include "parser/languages.h"
#include "support/error.h"
#include "support/protocol.h"
#include "write_pipeline/road.h"

namespace qor::refactor::tree_insert {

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

// How a command judges the file's language: the answer to a file it refuses (always one without a
// language), or nothing.
using LangGate = std::optional<protocol::BridgeResponse> (*)(const std::string& request_id,
                                                            const std::filesystem::path& path,
                                                            std::optional<parser::LangId> lang);
// The file at `path` (as the path check resolved `file`): "file_not_found" "{command}: file not
// found: {file}", the gate's answer, "file_not_found" "{command}: cannot read file: {reason}", and
// "parse_error" with "{command}: grammar init failed: {reason}" or "{command}: parse failed for
// {file}".
tl::expected<ParsedTarget, protocol::BridgeResponse> parse_target(const std::string& request_id,
                                                                  std::string_view command,
                                                                  std::filesystem::path path,
                                                                  const std::string& file, LangGate gate);

// The one change on the write road, backed up as "{command}: pre-edit backup". A rolled-back edit
// is no failure here: the result says so. `new_text` is the target's text with `edit` made; the
// syntax verdicts of both texts come from the target's tree (the new one by an incremental
// reparse), so the road parses neither again unless a formatter changed the file.
tl::expected<write_pipeline::EditResult, error::QorError> write_edit(write_pipeline::Operation& op,
                                                                     const write_pipeline::EditOptions& options,
                                                                     std::string_view command,
                                                                     const ParsedTarget& target,
                                                                     const edit::TextEdit& edit,
                                                                     std::string_view new_text);

}  // namespace qor::refactor::tree_insert
