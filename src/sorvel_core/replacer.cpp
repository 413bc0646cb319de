#include "sorvel_core/replacer.h"

#include <algorithm>

#include "sorvel_core/match_tree/match_node.h"

namespace qor::sorvel_core {

std::vector<ReplacementEdit> replacement_edits(const StructuralPattern& pattern, const RewriteTemplate& tmpl,
                                               const DocNode& root) {
  std::vector<ReplacementEdit> edits;
  NodeMatcher measure(*root.doc);
  const std::string_view file = root.doc->text();
  find_outermost_matches(pattern, root, [&](PatternMatch&& m) {
    const std::size_t start = ts_node_start_byte(m.node.node);
    const std::size_t end = measure.match_end(pattern, m.node.node).value_or(ts_node_end_byte(m.node.node));
    edits.push_back({start, end > start ? end - start : 0,
                     reindent(expand_template(tmpl, m), 0, line_indent(file, start))});
    return true;
  });
  return edits;
}

std::string apply_edits(std::string text, std::vector<ReplacementEdit> edits) {
  std::stable_sort(edits.begin(), edits.end(),
                   [](const ReplacementEdit& a, const ReplacementEdit& b) { return a.position > b.position; });
  for (const ReplacementEdit& e : edits) {
    if (e.position > text.size() || e.deleted_length > text.size() - e.position) continue;
    text.replace(e.position, e.deleted_length, e.inserted_text);
  }
  return text;
}

}  // namespace qor::sorvel_core
