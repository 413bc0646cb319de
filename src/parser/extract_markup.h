// Symbols of markup documents, all of kind `heading` and never exported: HTML headings h1 to h6
// nested by level into scope chains, Markdown sections opened by an ATX heading nested as the
// grammar nests them, and the top-level template, script and style blocks of a Vue component.
// Setext headings (underlined text) are no symbols.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parser/symbol.h"

namespace qor::parser {

struct HtmlHeading {
  std::uint8_t level;  // 1 to 6; only the nesting step reads it
  Symbol symbol;
};

// Appends, in document order, every h1..h6 element below `node` whose text is not blank; headings
// inside other headings count too. Ranges span the element only until nest_html_headings.
void collect_html_headings(std::string_view text, TSNode node, std::vector<HtmlHeading>& out);
// The text content of an element: its text nodes and those of its child elements, joined as they
// stand. Tags, comments, character references, scripts and styles contribute nothing.
std::string element_text(std::string_view text, TSNode element);
// Extends each heading's range to the line before the next heading of the same or a higher rank
// (or to the last line), and fills scope chains and parents from the enclosing headings.
std::vector<Symbol> nest_html_headings(std::string_view text, std::vector<HtmlHeading> headings);

// Appends the section symbols among `node`'s children and, recursively, their subsections;
// `enclosing` names the headings around `node`, outermost first.
void collect_markdown_sections(std::string_view text, TSNode node, std::vector<Symbol>& out,
                               const std::vector<std::string>& enclosing);

// Appends one symbol per template, script and style block among `node`'s children (and those of
// a `document` child); nested blocks are not searched.
void collect_vue_blocks(std::string_view text, TSNode node, std::vector<Symbol>& out, bool top_level);

std::vector<Symbol> extract_html_symbols(TSNode root, std::string_view text);
std::vector<Symbol> extract_markdown_symbols(TSNode root, std::string_view text);
std::vector<Symbol> extract_vue_symbols(TSNode root, std::string_view text);

}  // namespace qor::parser
