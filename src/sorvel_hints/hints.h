// Advice for structural patterns that were written like regular expressions, or as a function or
// class header without the body the grammar needs. Judged from the pattern's text alone; shown
// after a pattern error and when a search of a non-empty scope found nothing.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sorvel_lang/lang.h"

namespace qor::sorvel_hints {

// The regex hint when there is one, else the language hint.
std::optional<std::string> pattern_hint(std::string_view pattern, sorvel_lang::AstLang lang);
// Escapes such as \w, character ranges, ".*" wildcards, "|" alternation.
std::optional<std::string> regex_syntax_hint(std::string_view pattern);
// Function, fn, func, def and class headers without a body.
std::optional<std::string> language_pattern_hint(std::string_view pattern, sorvel_lang::AstLang lang);
// "$NAME": one named single meta-variable (trailing white space allowed), nothing else.
bool is_bare_meta_variable(std::string_view text);

}  // namespace qor::sorvel_hints
