// The text of an extracted function and of the call that takes the selected range's place, built
// from the analysis of src/extract/analysis.h. Pure text operations; no final newline.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edit/primitives.h"
#include "extract/analysis.h"
#include "parser/languages.h"

namespace qor::extract {

// `def name(params):` or `function name(params) {`, the body re-based from its common
// indentation onto `base_indent` plus one unit of `style`, a `return` of the variable for a
// Variable kind, and the closing brace of the JavaScript family. Blank body lines come out empty.
std::string generate_function(std::string_view name, const std::vector<std::string>& parameters,
                              const ReturnKind& returns, std::string_view body, std::string_view base_indent,
                              parser::LangId lang, edit::IndentStyle style);

// One line: `return name(args)`, `x = name(args)` (in the JavaScript family with the variable's
// own keyword) or `name(args)`, after `call_indent`; the JavaScript family ends it with ";".
std::string generate_call(std::string_view name, const std::vector<std::string>& parameters,
                          const ReturnKind& returns, std::string_view call_indent, parser::LangId lang);

// The leading spaces and tabs that all non-blank lines of the text share.
std::string common_indent(std::string_view text);

// The line's leading run of spaces and tabs.
std::string_view leading_whitespace(std::string_view line);

}  // namespace qor::extract
