// The import handler of C# files: every `using` directive anywhere in the file (at the top, in a
// block namespace, after a file-scoped namespace), with its alias and its `global`, `static` and
// `unsafe` keywords. `using` statements inside code are not directives and are not collected.
// System and Microsoft namespaces are Stdlib, everything else External; C# has no Internal group.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imports/mod/handler.h"
#include "imports/mod/model.h"

namespace qor::imports::csharp {

// One direct child of a directive: its node kind and its text.
struct Token {
  std::string_view kind;
  std::string_view text;
};

ImportBlock parse_csharp_usings(std::string_view source, const parser::Tree& tree);
// "[global ]using [static ][unsafe ][Alias = ]Module;". `static` is left out when an alias is
// given: an alias directive cannot be static.
std::string generate_csharp_using_line(const ImportSpec& spec);
ImportGroup csharp_group(std::string_view module_path);

// Appends the directives found at or below `node`, in document order. Walks with a cursor, so any
// depth of nesting is safe.
void collect_using_directives(std::string_view source, TSNode node, std::vector<ImportStatement>& out);
// The trimmed text of the first token that is no keyword and no punctuation of a directive; none
// when there is none or its text is empty.
std::optional<std::string_view> first_name_token(std::span<const Token> tokens);

}  // namespace qor::imports::csharp

namespace qor::imports {
using CSharpImportHandler = FunctionImportHandler<csharp::parse_csharp_usings, csharp::generate_csharp_using_line,
                                                  csharp::csharp_group>;
}  // namespace qor::imports
