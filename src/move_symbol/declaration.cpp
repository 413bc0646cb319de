/*
 * Cuts one declaration out of a source text and prepares the text for both ends of the move.
 * `cut_declaration` turns the symbol's range into byte offsets, widens them to a preceding
 * `export`, parses the text to learn the statement's shape, and then builds the moved text and the
 * remaining source. `append_declaration` is the separate step that joins a declaration to an
 * existing text. Offsets count bytes of the full source until `cut_declaration` rebases the
 * keyword onto the declaration.
 */
#include "move_symbol/declaration.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tree_sitter/api.h>

#include "edit/primitives.h"
#include "parser/fresh_parse.h"
#include "support/text.h"

namespace qor::move_symbol {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx. In `é` (C3 A9) offset 1 meets A9, and A9 & C0
// is 80, so it is no boundary. The offset must not exceed the text's size.
bool on_char_boundary(std::string_view text, std::size_t offset) {
  return offset == text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view node_kind(TSNode node) { return ts_node_is_null(node) ? std::string_view() : ts_node_type(node); }

// What the syntax says about the declaration being moved.
struct DeclarationShape {
  bool exported = false;                // written inside an export statement
  std::optional<std::size_t> keyword;   // where its own keyword starts, past doc comments and decorators
  std::vector<std::string> other_names; // further names one variable statement binds
};

// The top-level statement overlapping [start, end) that is not a comment.
DeclarationShape shape_of(parser::LangId lang, std::string_view text, std::size_t start, std::size_t end,
                          std::string_view symbol) {
  DeclarationShape shape;
  auto tree = parser::parse_with_fresh_parser(lang, text, "move_symbol");
  // Without a tree the empty shape goes back, so the caller inserts no `export` and finds no
  // further names to refuse.
  if (!tree || !*tree) return shape;
  TSNode root = tree->root();
  TSNode decl{};
  bool found = false;
  for (std::uint32_t i = 0, n = ts_node_named_child_count(root); i < n; ++i) {
    TSNode child = ts_node_named_child(root, i);
    // Both ranges are half-open: for [10, 20) a statement ending at 10 or starting at 20 is passed
    // over.
    if (ts_node_end_byte(child) <= start || ts_node_start_byte(child) >= end) continue;
    if (node_kind(child) == "comment") continue;
    decl = child;
    found = true;
    break;
  }
  if (!found) return shape;
  TSNode inner = decl;
  if (node_kind(decl) == "export_statement") {
    shape.exported = true;
    TSNode d = ts_node_child_by_field_name(decl, "declaration", 11);
    // An export statement without a declaration field keeps `inner` on the statement itself, and
    // the variable check below then finds nothing.
    if (!ts_node_is_null(d)) inner = d;
  } else {
    // Decorators come before the keyword inside the declaration itself.
    std::size_t keyword = ts_node_start_byte(decl);
    for (std::uint32_t i = 0, n = ts_node_child_count(decl); i < n; ++i) {
      TSNode c = ts_node_child(decl, i);
      if (node_kind(c) != "decorator" && node_kind(c) != "comment") {
        keyword = ts_node_start_byte(c);
        break;
      }
    }
    // The caller subtracts `start` from this unsigned offset, so a keyword before the range would
    // wrap to a huge value.
    if (keyword >= start) shape.keyword = keyword;
  }
  const std::string_view kind = node_kind(inner);
  if (kind == "lexical_declaration" || kind == "variable_declaration") {
    for (std::uint32_t i = 0, n = ts_node_named_child_count(inner); i < n; ++i) {
      TSNode declarator = ts_node_named_child(inner, i);
      if (node_kind(declarator) != "variable_declarator") continue;
      TSNode name = ts_node_child_by_field_name(declarator, "name", 4);
      if (ts_node_is_null(name)) continue;
      const std::string_view written =
          text.substr(ts_node_start_byte(name), ts_node_end_byte(name) - ts_node_start_byte(name));
      // For `const a = 1, b = 2` and symbol `a` this collects `b`. A destructuring pattern counts
      // as one name, its whole text.
      if (written != symbol) shape.other_names.emplace_back(written);
    }
  }
  return shape;
}

}  // namespace

bool is_script(std::optional<parser::LangId> lang) {
  return lang == parser::LangId::TypeScript || lang == parser::LangId::Tsx || lang == parser::LangId::JavaScript;
}

tl::expected<CutDeclaration, CutRefusal> cut_declaration(std::string_view source_text, parser::LangId lang,
                                                         const parser::Symbol& target, std::string_view name) {
  CutDeclaration cut;
  cut.start = edit::line_col_to_offset(source_text, target.range.start_line, target.range.start_col);
  cut.end = edit::line_col_to_offset(source_text, target.range.end_line, target.range.end_col);
  if (target.exported) {
    if (auto keyword = find_export_keyword(source_text, cut.start)) cut.start = *keyword;
  }
  const std::size_t start = cut.start, end = cut.end;
  // The order matters: the size comparisons must pass before the boundary tests may index the
  // text.
  if (start > end || end > source_text.size() || !on_char_boundary(source_text, start) ||
      !on_char_boundary(source_text, end)) {
    return tl::unexpected(
        CutRefusal{fmt::format("symbol byte range [{}..{}) is not on UTF-8 boundaries", start, end), std::nullopt});
  }
  const std::string_view declaration = source_text.substr(start, end - start);
  const std::string_view leading = text::trim_whitespace(declaration);
  cut.is_default = leading.size() >= 14 && leading.starts_with("export default");

  const DeclarationShape shape = shape_of(lang, source_text, start, end, name);
  if (!shape.other_names.empty()) {
    return tl::unexpected(CutRefusal{fmt::format("the declaration of '{}' also binds {}; declare '{}' on its own first",
                                                 name, fmt::join(shape.other_names, ", "), name),
                                     std::nullopt});
  }
  std::optional<std::size_t> keyword;
  if (!shape.exported && !cut.is_default && shape.keyword) keyword = *shape.keyword - start;
  cut.moved = destination_text(declaration, keyword);
  auto without = remove_declaration(source_text, start, end);
  if (!without) return tl::unexpected(CutRefusal{{}, std::move(without.error())});
  cut.source_without = std::move(*without);
  return cut;
}

std::optional<std::size_t> find_export_keyword(std::string_view text, std::size_t start) {
  start = std::min(start, text.size());
  const std::size_t w = start >= 200 ? start - 200 : 0;
  // At least six bytes must precede `start` within the window, or the subtraction below could
  // wrap.
  if (start == 0 || start - w <= 5) return std::nullopt;
  const auto word_byte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c == '_';
  };
  // Tries positions from `start - 6` down to `w` inclusive, so the nearest `export` is met first;
  // the test runs before the decrement.
  for (std::size_t pos = start - 6 + 1; pos-- > w;) {
    if (text.substr(pos, 6) != "export") continue;
    const std::size_t after = pos + 6;
    if (after >= start) continue;
    const char next = text[after];
    if (next != ' ' && next != '\t' && next != '\n' && next != '\r') continue;
    if (pos > w && word_byte(text[pos - 1])) continue;
    const std::string_view between = text.substr(after, start - after);
    // Giving up at once loses nothing: the slice for an earlier `export` would end at the same
    // `start` and contain these same bytes.
    if (!text::is_valid_utf8(between)) return std::nullopt;
    const std::string_view trimmed = text::trim_whitespace(between);
    // In `export default function f` with `start` at `function`, the text between is `default`, so
    // `export` is taken. Any other word between, such as `const`, rejects this position.
    if (trimmed.empty() || trimmed == "default") return pos;
  }
  return std::nullopt;
}

std::string destination_text(std::string_view declaration, std::optional<std::size_t> keyword) {
  const std::string_view trimmed = text::trim_whitespace(declaration);
  std::string out(trimmed);
  if (keyword) {
    // The pointer difference needs `trimmed` to be a view into `declaration`. For `  @dec class A
    // {}` the lead is 2 and the keyword 7, so the insertion at 5 gives `@dec export class A {}`.
    const std::size_t lead = static_cast<std::size_t>(trimmed.data() - declaration.data());
    const std::size_t at = *keyword >= lead ? std::min(*keyword - lead, out.size()) : 0;
    out.insert(at, "export ");
  }
  return out;
}

tl::expected<std::string, error::QorError> remove_declaration(std::string_view text, std::size_t start,
                                                              std::size_t end) {
  start = std::min(start, text.size());
  std::size_t line_start = text.substr(0, start).rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  // Indentation goes with the declaration, but other code earlier on the line stays and the cut
  // begins at `start`.
  const std::size_t cut_start =
      text::trim_whitespace(text.substr(line_start, start - line_start)).empty() ? line_start : start;
  std::size_t cut_end = std::min(end, text.size());
  while (cut_end < text.size() && (text[cut_end] == ' ' || text[cut_end] == '\t')) ++cut_end;
  const auto take_line_end = [&] {
    if (cut_end < text.size() && text[cut_end] == '\r') {
      ++cut_end;
      if (cut_end < text.size() && text[cut_end] == '\n') ++cut_end;
      return;
    }
    if (cut_end < text.size() && text[cut_end] == '\n') ++cut_end;
  };
  // The first call ends the declaration's own line, the second takes one empty line after it:
  // cutting `foo` from `a\n\nfoo\n\nb` leaves `a\n\nb`. When code follows on the same line,
  // neither call takes anything.
  take_line_end();
  take_line_end();
  return edit::replace_byte_range(text, cut_start, cut_end, "");
}

std::string append_declaration(std::string_view existing, std::string_view declaration) {
  if (existing.empty()) return std::string(declaration) + "\n";
  std::size_t keep = existing.size();
  while (keep > 0 && is_space(existing[keep - 1])) --keep;
  // Trailing whitespace is replaced by exactly one blank line, so `a;\n\n\n` and `f` give
  // `a;\n\nf\n`.
  return fmt::format("{}\n\n{}\n", existing.substr(0, keep), declaration);
}

}  // namespace qor::move_symbol
