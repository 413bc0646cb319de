// What structural search and rewriting share: the language a name denotes (or its refusal), the
// pattern compiled for it with advice for one written like something else, and how a file of the
// scope is read and parsed.
//
// Pure functions; `read_source` runs on the data-parallel pool's workers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "sorvel_core/matcher/pattern.h"
#include "sorvel_core/source.h"
#include "sorvel_lang/lang.h"
#include "support/error.h"

namespace qor::structural {

// The language `name` denotes, or "invalid_request": "{command}: unsupported language '{name}'.
// Supported: ...".
tl::expected<sorvel_lang::AstLang, error::QorError> language_named(std::string_view command, std::string_view name);

// The file extensions of a language by its name ("rust" → rs); none for an unknown name.
// Extensions compare byte for byte.
const std::vector<std::string_view>* language_extensions(std::string_view language);

// ast_search's pattern: "invalid_pattern" with the compiler's text and the advice for a pattern
// written like a regular expression, or like another language's code.
tl::expected<sorvel_core::StructuralPattern, error::QorError> compile_search_pattern(sorvel_lang::AstLang lang,
                                                                                    std::string_view pattern);
// ast_replace's pattern: "invalid_pattern" naming the pattern, with the advice for it.
tl::expected<sorvel_core::StructuralPattern, error::QorError> compile_rewrite_pattern(sorvel_lang::AstLang lang,
                                                                                     std::string_view pattern);

// The file read whole as UTF-8 and parsed with the language's grammar; nothing when it cannot be
// read or is not UTF-8.
std::optional<sorvel_core::SourceDoc> read_source(const std::string& path, sorvel_lang::AstLang lang);

}  // namespace qor::structural
