// Whole lines of a TypeScript, JavaScript or Python function moved into a new plain function, with
// one call of it in their place: where the new function goes (above the statement that holds the
// enclosing function, outside any class), what it takes and gives back, and the new text. What one
// call cannot carry (two results, a return in the middle, `await`/`yield`, a `break` out of the
// lines, a name already taken) is refused.
//
// Pure functions over a text and the tree parsed from exactly it; any thread.
#pragma once

#include <tree_sitter/api.h>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/analysis.h"
#include "extract/refused.h"
#include "parser/languages.h"

namespace qor::extract {

struct Extraction {
  std::vector<std::string> parameters;
  ReturnKind returns;
  std::string text;  // the whole new file text
};

// Lines [start_line, end_line) (1-based; a missing end line means the text's end) of `text`, whose
// tree is `tree`, moved into a function `name`.
tl::expected<Extraction, Refused> extract_lines(std::string_view text, const TSTree* tree, parser::LangId lang,
                                                std::uint32_t start_line, std::uint32_t end_line,
                                                std::string_view name);

// The node kinds whose innermost one around the range decides where the new function goes.
const std::vector<std::string_view>& anchor_kinds(parser::LangId lang);

// The innermost node of `kinds` holding `offset` (start <= offset < end) at or below `node`.
std::optional<TSNode> find_anchor(TSNode node, std::uint32_t offset, const std::vector<std::string_view>& kinds);

// The statement the new function goes above: the anchor, climbed to the statement of a block, the
// program or the module that holds it. An exported declaration is its `export` statement; a
// method or a function held by a class field is the class's own statement (a function in a
// class body would become a method), and a decorated definition starts at its decorators.
TSNode landing_statement(TSNode anchor, parser::LangId lang);

// The new text: the text before `insert_at`, the function, a blank line, the text up to the
// range, the call and a line end, then the text from the range's end on. `eol` ends the inserted
// lines.
std::string assemble(std::string_view text, std::size_t insert_at, std::size_t start, std::size_t end,
                     std::string_view function_text, std::string_view call_text, std::string_view eol = "\n");

}  // namespace qor::extract
