// wrap_try_catch: the whole body of one named TypeScript or JavaScript function (a declaration, a
// method, or an arrow function held by `const`, `let` or `var`) moved inside a `try` block with a
// `catch (error)` block after it. The body keeps its own shape: its lines move right as one
// block, and a line that begins inside a template literal, string or comment is not touched, as
// new blanks there would change a value.
//
// Pure: any thread.
#pragma once

#include <tree_sitter/api.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/languages.h"
#include "support/error.h"

namespace qor::refactor::wrap_try_catch {

struct TargetBody {
  std::uint32_t body_start = 0;  // the body's statement block, braces included
  std::uint32_t body_end = 0;
  std::uint32_t decl_start = 0;  // the declaration whose line gives the base indentation
};

// The first function named `target` below `node` in document order. Functions are not searched
// inside (classes, exports and blocks are); an arrow function of that name with an expression
// body ends the search of its siblings. Every candidate name met is appended to `names`.
std::optional<TargetBody> find_function_body(TSNode node, std::string_view source, std::string_view target,
                                             std::vector<std::string>& names);

// The statement block [body_start, body_end) of `source` rewritten as `{ try { ... } catch
// (error) { catch_body } }`, on lines below the declaration's indentation (`decl_indent`) by
// `unit`. `verbatim` holds the byte ranges of the strings, template literals and comments that
// cross a line end; a line that begins inside one of them is copied as it is. Lines end in "\n".
std::string wrapped_body(std::string_view source, const TargetBody& target, std::string_view decl_indent,
                         std::string_view unit, std::string_view catch_body,
                         const std::vector<std::pair<std::uint32_t, std::uint32_t>>& verbatim);

// The strings, template literals and comments inside `node` that cross a line end.
std::vector<std::pair<std::uint32_t, std::uint32_t>> multiline_literals(TSNode node, std::string_view source);

// The target's body (found by find_function_body in the file whose `root` and `text` are given)
// wrapped as above, with the file's indentation unit and, in a file whose lines end in CRLF, CRLF on
// every line of the new body: the file's whole new text.
tl::expected<std::string, error::QorError> wrapped_text(std::string_view text, TSNode root, parser::LangId lang,
                                                        const TargetBody& target, std::string_view catch_body);

}  // namespace qor::refactor::wrap_try_catch
