/*
 * Builds heading symbols from HTML, Markdown and Vue trees. HTML takes two passes:
 * collect_html_headings gathers a flat list with levels in document order, then nest_html_headings
 * works out ranges and scopes from those levels, so the list must not be reordered in between.
 * Markdown needs one recursive pass, as its sections are already nested in the tree and heading
 * names are handed down. Vue looks only at top-level blocks and uses the block type as the name.
 */
#include "parser/extract_markup.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "parser/extract.h"
#include "parser/tree_walk.h"
#include "support/text.h"

namespace qor::parser {
namespace {


std::string trimmed_text(TSNode node, std::string_view text) {
  return to_symbol_text(text::trim_whitespace(node_text(node, text)));
}

// Scope chain and parent are left empty for the caller to fill in, and the exported flag is not
// touched.
Symbol heading_symbol(std::string name, SymbolRange range, std::optional<std::string> signature) {
  Symbol symbol;
  symbol.name = std::move(name);
  symbol.kind = SymbolKind::Heading;
  symbol.range = range;
  symbol.signature = std::move(signature);
  return symbol;
}

// The level of an h1..h6 element, 0 for any other element. Only ASCII letters lower-case to "h"
// and digits have no case, so ASCII folding decides exactly as full Unicode folding would.
std::uint8_t html_heading_level(TSNode element, std::string_view text) {
  TSNode start_tag = ts_node_child_by_field_name(element, "start_tag", 9);
  if (ts_node_is_null(start_tag)) {
    // Without the named field, the first child must be the start tag; an element that opens
    // differently, such as a self-closing one, has level 0.
    start_tag = ts_node_child(element, 0);
    if (!node_has_kind(start_tag, "start_tag")) return 0;
  }
  TSNode tag_name = ts_node_child_by_field_name(start_tag, "tag_name", 8);
  if (ts_node_is_null(tag_name)) {
    // Child 0 of a start tag is the `<` token, so the name is looked for at index 1.
    tag_name = ts_node_child(start_tag, 1);
    if (!node_has_kind(tag_name, "tag_name")) return 0;
  }
  std::string_view name = node_text(tag_name, text);
  // The size test comes first so that both index reads stay in bounds. "H3" passes and gives '3' -
  // '0' = 3, while "hr" fails because 'r' is above '6'.
  if (name.size() != 2 || (name[0] != 'h' && name[0] != 'H') || name[1] < '1' || name[1] > '6') return 0;
  return static_cast<std::uint8_t>(name[1] - '0');
}

// Pre-order over the descendants of `node` (not `node` itself); `visit` returns whether to
// descend into the node it was given. The one tree walk, so deeply nested markup cannot exhaust
// the stack.
template <typename Visit>
void walk_descendants(TSNode node, Visit&& visit) {
  walk_tree(node, {}, [&](TSNode n, const WalkPlace& at) {
    // Depth 0 is the starting node: it is entered without being shown to `visit`.
    return at.depth == 0 || visit(n) ? Walk::Descend : Walk::SkipChildren;
  });
}

// Lines of the text: pieces between line feeds, a final empty piece not counted.
std::uint32_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  auto feeds = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
  // "a\nb" has one feed and two lines; "a\nb\n" has two feeds and also two lines.
  return text.back() == '\n' ? feeds : feeds + 1;
}

// "atx_h3_marker" -> 3; a malformed number gives 1.
std::uint8_t atx_marker_level(std::string_view kind) {
  // "atx_h" has 5 characters and "_marker" 7, so a 13-character kind leaves one digit. The kind
  // must have at least 12 characters, or the subtraction wraps around; the caller checks this.
  std::string_view digits = kind.substr(5, kind.size() - 5 - 7);
  // std::from_chars does not accept a leading plus sign, so it is dropped first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > 255) return 1;
  return static_cast<std::uint8_t>(value);
}

std::optional<std::string_view> vue_block_name(std::string_view kind) {
  if (kind == "template_element") return "template";
  if (kind == "script_element") return "script";
  if (kind == "style_element") return "style";
  return std::nullopt;
}

// The outer loop runs over the kinds, so the order of the list decides which tag wins, not the
// order of the children. The whole tag, attributes included, becomes the block's signature, for
// example `<script setup lang="ts">`.
std::optional<std::string> vue_start_tag(TSNode element, std::string_view text) {
  static constexpr std::string_view kinds[] = {"start_tag", "script_start_tag", "style_start_tag", "template_start_tag"};
  std::uint32_t count = ts_node_child_count(element);
  for (std::string_view kind : kinds) {
    for (std::uint32_t i = 0; i < count; ++i) {
      TSNode child = ts_node_child(element, i);
      if (ts_node_type(child) == kind) return trimmed_text(child, text);
    }
  }
  return std::nullopt;
}

}  // namespace

void collect_html_headings(std::string_view text, TSNode node, std::vector<HtmlHeading>& out) {
  walk_descendants(node, [&](TSNode child) {
    if (!node_has_kind(child, "element")) return true;
    // Level 0 is false, so elements that are no heading skip this block, but their descendants are
    // still visited.
    if (std::uint8_t level = html_heading_level(child, text)) {
      std::string name = element_text(text, child);
      std::string_view trimmed = text::trim_whitespace(name);
      if (!trimmed.empty()) {
        std::string heading(trimmed);
        // The signature has to be formatted before the next line moves the heading text away.
        std::string signature = fmt::format("<h{}> {}", level, heading);
        out.push_back(HtmlHeading{level, heading_symbol(std::move(heading), node_range(child), std::move(signature))});
      }
    }
    return true;
  });
}

std::string element_text(std::string_view text, TSNode element) {
  std::string out;
  walk_descendants(element, [&](TSNode child) {
    std::string_view kind = ts_node_type(child);
    if (kind == "text") out += to_symbol_text(node_text(child, text));
    // Only elements are entered. Script and style content has other node kinds around it and is
    // therefore not reached.
    return kind == "element";
  });
  return out;
}

std::vector<Symbol> nest_html_headings(std::string_view text, std::vector<HtmlHeading> headings) {
  std::uint32_t lines = line_count(text);
  std::uint32_t last_line = lines == 0 ? 0 : lines - 1;
  for (std::size_t i = 0; i < headings.size(); ++i) {
    std::uint32_t end_line = last_line;
    for (std::size_t j = i + 1; j < headings.size(); ++j) {
      if (headings[j].level <= headings[i].level) {
        std::uint32_t next_start = headings[j].symbol.range.start_line;
        // The test for 0 keeps the unsigned subtraction from wrapping around.
        end_line = next_start == 0 ? 0 : next_start - 1;
        break;
      }
    }
    SymbolRange& range = headings[i].symbol.range;
    range.end_line = end_line;
    // The end column belonged to the element's closing tag, so it has no meaning once the range
    // ends on another line.
    if (end_line != range.start_line) range.end_col = 0;
  }
  // Holds the headings still open, with strictly rising levels. For h1 A, h3 B, h2 C: B gets the
  // scope [A]; C first pops B, since 3 >= 2, and then also gets [A].
  std::vector<std::pair<std::uint8_t, std::string>> stack;
  std::vector<Symbol> out;
  out.reserve(headings.size());
  for (HtmlHeading& heading : headings) {
    while (!stack.empty() && stack.back().first >= heading.level) stack.pop_back();
    for (const auto& [level, name] : stack) heading.symbol.scope_chain.push_back(name);
    if (!stack.empty()) heading.symbol.parent = stack.back().second;
    // The name is copied before the symbol is moved into the result.
    stack.emplace_back(heading.level, heading.symbol.name);
    out.push_back(std::move(heading.symbol));
  }
  return out;
}

void collect_markdown_sections(std::string_view text, TSNode node, std::vector<Symbol>& out,
                               const std::vector<std::string>& enclosing) {
  std::uint32_t count = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode section = ts_node_child(node, i);
    if (!node_has_kind(section, "section")) continue;
    std::string heading;
    std::uint8_t level = 0;
    std::uint32_t parts = ts_node_child_count(section);
    for (std::uint32_t j = 0; j < parts; ++j) {
      TSNode atx = ts_node_child(section, j);
      if (!node_has_kind(atx, "atx_heading")) continue;
      std::uint32_t pieces = ts_node_child_count(atx);
      for (std::uint32_t k = 0; k < pieces; ++k) {
        TSNode piece = ts_node_child(atx, k);
        std::string_view kind = ts_node_type(piece);
        // The length test guarantees room for both prefix and suffix, which atx_marker_level
        // depends on when it cuts out the digits.
        if (kind.starts_with("atx_h") && kind.ends_with("_marker") && kind.size() >= 12) {
          level = atx_marker_level(kind);
        } else if (kind == "inline") {
          heading = trimmed_text(piece, text);
        }
      }
    }
    // A section without ATX heading text is passed over together with its subsections, because the
    // recursion further down is not reached.
    if (heading.empty()) continue;
    // Level 2 with the text Setup gives "## Setup"; the number of marks is capped at 6.
    std::string signature = std::string(std::min<std::uint8_t>(level, 6), '#') + " " + heading;
    Symbol symbol = heading_symbol(heading, node_range(section), std::move(signature));
    symbol.scope_chain = enclosing;
    if (!enclosing.empty()) symbol.parent = enclosing.back();
    out.push_back(std::move(symbol));
    // A copy for each section, so that the next sibling still sees the unextended list.
    std::vector<std::string> inner = enclosing;
    inner.push_back(std::move(heading));
    collect_markdown_sections(text, section, out, inner);
  }
}

void collect_vue_blocks(std::string_view text, TSNode node, std::vector<Symbol>& out, bool top_level) {
  if (!top_level) return;
  std::uint32_t count = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_child(node, i);
    std::string_view kind = ts_node_type(child);
    if (auto name = vue_block_name(kind)) {
      out.push_back(heading_symbol(std::string(*name), node_range(child), vue_start_tag(child, text)));
    } else if (kind == "document") {
      // The blocks may sit one level down in a `document` node, whose children count as top level
      // too.
      collect_vue_blocks(text, child, out, true);
    }
  }
}

std::vector<Symbol> extract_html_symbols(TSNode root, std::string_view text) {
  std::vector<HtmlHeading> headings;
  collect_html_headings(text, root, headings);
  return nest_html_headings(text, std::move(headings));
}

std::vector<Symbol> extract_markdown_symbols(TSNode root, std::string_view text) {
  std::vector<Symbol> out;
  collect_markdown_sections(text, root, out, {});
  return out;
}

std::vector<Symbol> extract_vue_symbols(TSNode root, std::string_view text) {
  std::vector<Symbol> out;
  collect_vue_blocks(text, root, out, true);
  // Names come from a fixed set of three, so a component with two script blocks produces two
  // symbols called `script` before this call.
  dedup_symbols(out);
  return out;
}

}  // namespace qor::parser
