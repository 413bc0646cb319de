/*
 * Finds a named function's statement block in a syntax tree and rebuilds the text around it with
 * `try` and `catch`. find_function_body gives byte offsets, which wrapped_text uses to collect the
 * multi-line literals of that block and the indentation of the declaration's line. wrapped_body
 * then strips the braces, splits the rest into lines and has reindent move them two units below
 * the declaration. All offsets refer to the same source text, so tree and text must belong
 * together.
 */
#include "refactor/wrap_try_catch.h"

#include <algorithm>

#include <fmt/format.h>

#include "edit/primitives.h"
#include "extract/generate.h"
#include "extract/walkers.h"
#include "parser/tree_walk.h"
#include "refactor/frame.h"
#include "support/text.h"

namespace qor::refactor::wrap_try_catch {

namespace {

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

using refactor::kind_of;
using refactor::field;

// One line of a text: without its "\n" and a "\r" just before it, and where it begins.
struct Line {
  std::string_view text;
  // An offset in the whole source, not in the piece that was split, so that it can be compared
  // with the literal ranges.
  std::size_t start = 0;
};

// No empty last line after a final line feed; no line at all in an empty text.
std::vector<Line> lines_of(std::string_view text, std::size_t base) {
  // For "a\r\nb\n" with base 10 this gives "a" at 10 and "b" at 13: the "\r" is dropped from the
  // text but still counts in the offsets.
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({text.substr(pos), base + pos});
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back({line, base + pos});
    pos = nl + 1;
  }
  return lines;
}

bool is_blank(std::string_view line) { return text::trim_whitespace(line).empty(); }

// Both comparisons are strict. A line that starts exactly where a literal starts may be moved,
// since the new blanks land before the literal; one that starts at its end is already outside.
bool starts_inside(const Ranges& verbatim, std::size_t offset) {
  return std::any_of(verbatim.begin(), verbatim.end(),
                     [&](const auto& r) { return r.first < offset && offset < r.second; });
}

// The lines moved onto `indent` as one block (the indentation they share replaced), blank lines
// emptied, lines inside a literal kept as they are; joined with "\n".
std::string reindent(const std::vector<Line>& lines, std::string_view indent, const Ranges& verbatim) {
  // Stays unset until a line counts, so that "no line yet" differs from "nothing shared". Blank
  // and literal lines are left out, as their blanks would wrongly shorten the prefix.
  std::optional<std::string_view> common;
  for (const Line& line : lines) {
    if (starts_inside(verbatim, line.start) || is_blank(line.text)) continue;
    const std::string_view lead = extract::leading_whitespace(line.text);
    if (!common) {
      common = lead;
      continue;
    }
    std::size_t n = 0;
    while (n < common->size() && n < lead.size() && (*common)[n] == lead[n]) ++n;
    // The prefix is compared byte by byte, so a tab and a space share nothing. Lines led by 4 and
    // 6 spaces share 4; moved onto an indent of 8 they end up at 8 and 10, keeping their offset
    // from each other.
    common = common->substr(0, n);
  }
  std::string out;
  bool first = true;
  for (const Line& line : lines) {
    if (!first) out += '\n';
    first = false;
    if (starts_inside(verbatim, line.start)) {
      out += line.text;
    } else if (!is_blank(line.text)) {
      out += indent;
      // The cut cannot pass the end of the line: each line that gets here took part in the loop
      // above, so the shared prefix is no longer than its own leading blanks.
      out += line.text.substr(common ? common->size() : 0);
    }
  }
  return out;
}

}  // namespace

std::optional<TargetBody> find_function_body(TSNode node, std::string_view source, std::string_view target,
                                             std::vector<std::string>& names) {
  std::optional<TargetBody> found;
  parser::walk_preorder(node, parser::kMaxWalkDepth, [&](TSNode n, std::uint32_t depth) {
    // Depth 0 is the node the search starts from; it is only entered, never matched itself.
    if (depth == 0) return parser::Walk::Descend;
    const std::string_view kind = kind_of(n);
    if (kind == "function_declaration" || kind == "method_definition") {
      TSNode name = field(n, "name");
      if (ts_node_is_null(name)) return parser::Walk::SkipChildren;
      const std::string_view name_text = extract::node_text(source, name);
      names.emplace_back(name_text);
      TSNode body = field(n, "body");
      // A function of the right name without a block body does not end the search; its name is
      // kept in `names` and the walk goes on. A missing body has an empty kind and fails here too.
      if (name_text == target && kind_of(body) == "statement_block") {
        found = TargetBody{ts_node_start_byte(body), ts_node_end_byte(body), ts_node_start_byte(n)};
        return parser::Walk::Stop;
      }
      return parser::Walk::SkipChildren;
    }
    if (kind == "lexical_declaration" || kind == "variable_declaration") {
      // One declaration can hold several functions, as in `const a = () => {}, b = () => {}`, so
      // every declarator is tried. decl_start is the start of the whole declaration for each of
      // them.
      const std::uint32_t count = ts_node_named_child_count(n);
      for (std::uint32_t i = 0; i < count; ++i) {
        TSNode declarator = ts_node_named_child(n, i);
        if (kind_of(declarator) != "variable_declarator") continue;
        TSNode value = field(declarator, "value");
        // Other values, a `function` expression included, are passed over and their names are not
        // collected.
        if (kind_of(value) != "arrow_function") continue;
        const std::string_view name_text = extract::node_text(source, field(declarator, "name"));
        names.emplace_back(name_text);
        if (name_text != target) continue;
        TSNode body = field(value, "body");
        if (kind_of(body) != "statement_block") return parser::Walk::SkipSiblings;
        found = TargetBody{ts_node_start_byte(body), ts_node_end_byte(body), ts_node_start_byte(n)};
        return parser::Walk::Stop;
      }
      // The initial values are not entered, so functions nested in them, such as the methods of an
      // object literal, are neither found nor listed.
      return parser::Walk::SkipChildren;
    }
    return parser::Walk::Descend;
  });
  return found;
}

Ranges multiline_literals(TSNode node, std::string_view source) {
  Ranges ranges;
  parser::walk_preorder(node, parser::kMaxWalkDepth, [&](TSNode n, std::uint32_t) {
    const std::string_view kind = kind_of(n);
    if (kind != "template_string" && kind != "string" && kind != "comment") return parser::Walk::Descend;
    const std::uint32_t start = ts_node_start_byte(n);
    const std::uint32_t end = ts_node_end_byte(n);
    // The bound on `end` keeps substr and the range within the text that was passed in.
    if (end <= source.size() && source.substr(start, end - start).find('\n') != std::string_view::npos)
      ranges.emplace_back(start, end);
    // Nothing below needs a look: a string inside a template's `${...}` lies within the template's
    // range, and if the template stays on one line so does the string.
    return parser::Walk::SkipChildren;
  });
  return ranges;
}

std::string wrapped_body(std::string_view source, const TargetBody& target, std::string_view decl_indent,
                         std::string_view unit, std::string_view catch_body, const Ranges& verbatim) {
  const std::string_view body = source.substr(target.body_start, target.body_end - target.body_start);
  const std::size_t open = body.find('{');
  const std::size_t close = body.rfind('}');
  std::string_view inner;
  std::size_t inner_start = target.body_start;
  // Without a pair of braces `inner` stays empty, and the steps below pass it through unchanged.
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    inner = body.substr(open + 1, close - open - 1);
    inner_start += open + 1;
  }
  // The rest of the line of "{" and the line of "}" belong to the braces when nothing else stands
  // there: a method's "}" is indented, and those blanks are no line of the body.
  const std::size_t first_end = inner.find('\n');
  // For "{\n  a;\n}" the inner text "\n  a;\n" becomes "  a;\n" here and "  a;" below. A one-line
  // "{ a; }" has no line feed, so neither step applies and " a; " is handled as one line.
  if (first_end != std::string_view::npos && is_blank(inner.substr(0, first_end))) {
    inner.remove_prefix(first_end + 1);
    inner_start += first_end + 1;
  }
  const std::size_t last_end = inner.rfind('\n');
  if (last_end != std::string_view::npos && is_blank(inner.substr(last_end + 1))) {
    inner = inner.substr(0, last_end);
    // "\r\n" is one line end, so a CRLF file gets no blank line of its own.
    if (!inner.empty() && inner.back() == '\r') inner.remove_suffix(1);
  }

  // With a declaration indented by 2 and a unit of 2 spaces, `try` and its closing brace stand at
  // 4 and the statements at 6.
  const std::string i1 = fmt::format("{}{}", decl_indent, unit);
  const std::string i2 = fmt::format("{}{}", i1, unit);
  const std::string tried = reindent(lines_of(inner, inner_start), i2, verbatim);
  // No literal ranges apply to the catch text, so its offsets are compared with nothing and a base
  // of 0 will do.
  const std::string caught = reindent(lines_of(catch_body, 0), i2, {});
  // Doubled braces are fmt's escape for single ones. The first "{" gets no indentation because it
  // stays behind the function's signature, and an empty body leaves one empty line inside `try`.
  return fmt::format("{{\n{}try {{\n{}\n{}}} catch (error) {{\n{}\n{}}}\n{}}}", i1, tried, i1, caught, i1,
                     decl_indent);
}

tl::expected<std::string, error::QorError> wrapped_text(std::string_view text, TSNode root, parser::LangId lang,
                                                        const TargetBody& target, std::string_view catch_body) {
  const std::string unit = edit::indent_unit(edit::detect_indent_style(text, lang));
  // The smallest node that spans the body is searched rather than the root, which keeps the walk
  // to the part being rewritten.
  const Ranges verbatim =
      multiline_literals(ts_node_descendant_for_byte_range(root, target.body_start, target.body_end), text);
  std::string replacement =
      wrapped_body(text, target, refactor::line_indent(text, target.decl_start), unit, catch_body, verbatim);
  // A file whose lines end in CRLF keeps them on every line of the new body.
  if (text.find("\r\n") != std::string::npos) replacement = edit::with_crlf(replacement);
  // Only the block's bytes are replaced; the signature and everything around the function stay as
  // they were.
  return edit::replace_byte_range(text, target.body_start, target.body_end, replacement);
}

}  // namespace qor::refactor::wrap_try_catch
