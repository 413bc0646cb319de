/*
 * Parses rewrite templates and fills them with the code a match has bound. parse_template splits
 * the text into literal fragments and references, noting the indentation at each reference.
 * expand_template joins them again, looking up each binding in the matched file and moving
 * multi-line ones from their indentation there to the one noted. line_indent and reindent do that
 * measuring and shifting.
 */
#include "sorvel_core/replacer/template.h"

#include <algorithm>

namespace qor::sorvel_core {

namespace {

// Caps the backward scan, so that a reference deep inside a very long line costs a bounded amount
// of work.
constexpr std::size_t kIndentLookBack = 512;

// The text a reference stands for in the match's file; empty when unbound.
std::string_view bound_text(const TemplateVar& var, const PatternMatch& match, std::size_t& start) {
  const std::string_view file = match.node.doc->text();
  if (!var.multi) {
    const DocNode* node = match.bindings.find_single(var.name);
    if (!node) return {};
    start = ts_node_start_byte(node->node);
    return node->text();
  }
  const std::vector<DocNode>* nodes = match.bindings.find_multi(var.name);
  if (!nodes || nodes->empty()) return {};
  start = ts_node_start_byte(nodes->front().node);
  const std::size_t end = ts_node_end_byte(nodes->back().node);
  // Slices the file from first node to last, so whatever stands between them comes along
  // unchanged.
  return end > start ? file.substr(start, end - start) : std::string_view{};
}

}  // namespace

RewriteTemplate parse_template(std::string_view text) {
  RewriteTemplate out;
  std::size_t fragment_start = 0, i = 0;
  while ((i = text.find('$', i)) != std::string_view::npos) {
    std::size_t dollars = 1;
    if (i + 1 < text.size() && text[i + 1] == '$') dollars = (i + 2 < text.size() && text[i + 2] == '$') ? 3 : 2;
    std::size_t name_end = i + dollars;
    while (name_end < text.size() && is_reference_name_char(text[name_end])) ++name_end;
    if (name_end == i + dollars) {
      // Advances by one dollar, not by all those counted: in `$$$$A` the first three have no name
      // behind them, but the search from the second finds `$$$A`.
      ++i;
      continue;
    }
    out.fragments.emplace_back(text.substr(fragment_start, i - fragment_start));
    out.vars.push_back({std::string(text.substr(i + dollars, name_end - i - dollars)), dollars == 3,
                        line_indent(text, i)});
    fragment_start = i = name_end;
  }
  out.fragments.emplace_back(text.substr(fragment_start));
  return out;
}

std::string expand_template(const RewriteTemplate& tmpl, const PatternMatch& match) {
  // Needs at least one fragment, which parse_template provides even for an empty text.
  std::string out = tmpl.fragments.front();
  for (std::size_t v = 0; v < tmpl.vars.size(); ++v) {
    std::size_t start = 0;
    const std::string_view text = bound_text(tmpl.vars[v], match, start);
    if (text.find('\n') == std::string_view::npos) {
      out += text;
    } else {
      out += reindent(text, line_indent(match.node.doc->text(), start), tmpl.vars[v].indent);
    }
    out += tmpl.fragments[v + 1];
  }
  return out;
}

std::size_t line_indent(std::string_view text, std::size_t pos) {
  if (pos == 0) return 0;
  pos = std::min(pos, text.size());
  std::size_t count = 0;
  const std::size_t stop = pos > kIndentLookBack ? pos - kIndentLookBack : 0;
  for (std::size_t p = pos; p > stop; --p) {
    const char c = text[p - 1];
    if (c == '\n') return count;
    // Going backwards, a byte that is not a space resets the count, so at the newline only the
    // leading run is left. In "\n  ab" from position 4, `a` gives 0 and the two spaces then give
    // 2.
    count = c == ' ' ? count + 1 : 0;
  }
  return pos <= kIndentLookBack ? count : 0;
}

std::string reindent(std::string_view text, std::size_t have, std::size_t need) {
  if (need == have) return std::string(text);
  std::string out;
  out.reserve(text.size());
  const std::size_t diff = need > have ? need - have : have - need;
  const std::string pad(diff, ' ');
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (need > have) {
      if (!first) out += pad;
    } else if (line.substr(0, diff) == pad) {
      line.remove_prefix(diff);
    }
    out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace qor::sorvel_core
