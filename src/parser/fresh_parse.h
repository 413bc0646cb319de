// One parse with a parser made for that call alone: for callers on any thread that keep no parser
// between calls (import collection, syntax checks of edited text); or with one the calling
// thread keeps for itself.
#pragma once

#include <tl/expected.hpp>

#include <string_view>

#include "parser/file_parser.h"
#include "parser/languages.h"
#include "support/error.h"

namespace qor::parser {

// Parses `text` from scratch. Errors (parse_error): "grammar init failed for {lang}: {runtime
// text}" when the runtime refuses the grammar, and "tree-sitter parse returned None for {label}"
// when it gives no tree. A tree with syntax errors is a result, not an error.
tl::expected<Tree, error::QorError> parse_with_fresh_parser(LangId lang, std::string_view text, std::string_view label);

// The same answers with the calling thread's own parser for the language, made on the thread's
// first parse of it and kept until the thread ends: a pool worker that parses thousands of files
// in a row pays for one parser per language, not one per file.
tl::expected<Tree, error::QorError> parse_with_thread_parser(LangId lang, std::string_view text, std::string_view label);

}  // namespace qor::parser
