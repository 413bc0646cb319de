// Whether a syntax tree shows a text its language accepts: the one verdict behind every
// "syntax_valid", the rollback of an edit that broke a file, and the outline's note on files
// that do not parse.
//
// Tree-sitter marks what its grammar cannot read with ERROR and MISSING nodes. Python's grammar
// reads more than Python does: its scanner lets a line indented deeper or shallower than its
// block join a neighbouring block, and gives a header with no indented line after it an empty
// block, all without an error node. Those are checked here from the tree and the text.
//
// Pure: reads the tree and the text it was parsed from; any thread. The Python check walks the
// statements only, never into expressions.
#pragma once

#include <tree_sitter/api.h>

#include <string_view>

#include "parser/languages.h"

namespace qor::parser {

// True when `root`, the root of the tree parsed from exactly `text` in `lang`, holds no ERROR or
// MISSING node and, in Python, every statement and clause is indented as Python requires.
bool tree_is_clean(TSNode root, std::string_view text, LangId lang);

}  // namespace qor::parser
