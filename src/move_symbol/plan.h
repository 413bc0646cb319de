// Every new text of a symbol move, computed before anything is written: the source without the
// declaration (and with an import of it back when its remaining code still uses the name), the
// destination with it and the imports it needs, and each consumer whose imports must now lead to
// the destination. Files that cannot be rewritten are listed with the reason, so the move can be
// refused whole.
//
// Runs on the call graph's thread (the main thread); reads and rewrites the consumers on the
// data-parallel pool, through the reader it is given.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph/call_graph.h"
#include "move_symbol/declaration.h"
#include "move_symbol/rewrite.h"
#include "support/error.h"

namespace qor::move_symbol {

// A file's text as the user's file, or nothing when it cannot be read as such. Called from the
// pool's threads, several at once.
using ReadText = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// Told whether `bytes`, a text of the file at the path, parse cleanly in the file's own language
// (parser/clean_tree.h), for each rewritten consumer's text as read and its new text, as planning
// finds out: the syntax checks around the writes need not parse them again. Called from the
// pool's threads, several at once.
using NoteVerdict = std::function<void(const std::filesystem::path&, std::string_view bytes, bool clean)>;

// One consumer's new text.
struct ConsumerUpdate {
  std::filesystem::path path;
  std::string text;
};

struct MovePlan {
  std::string source_text;       // the source's new text
  std::string destination_text;  // the destination's new text
  bool source_rewritten = false;  // the source's own imports were rewritten too
  std::vector<ConsumerUpdate> consumers;  // rewritten consumers, in sort_paths order
  std::vector<std::string> unrewritable;  // why files cannot follow the move; any refuses it
};

// Plans the move of `cut` (cut out of `source_text`) into the destination, whose text before the
// move is `existing_destination` (empty for a file the move creates). The errors are the source's
// extraction error and project_too_large (see consumer_files).
tl::expected<MovePlan, error::QorError> plan_move(callgraph::CallGraph& graph, const Move& move,
                                                  std::string_view source_text, const CutDeclaration& cut,
                                                  std::string_view existing_destination, std::size_t file_limit,
                                                  const ReadText& read_text, const NoteVerdict& note_verdict = {});

}  // namespace qor::move_symbol
