// One parse with a parser made for that call alone: for callers on any thread that keep no parser
// between calls (import collection, syntax checks of edited text).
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

}  // namespace qor::parser
