/*
 * Turns the outermost matches of a pattern into text edits and applies such edits to a text.
 * replacement_edits measures each match and expands the template for it, giving positions in the
 * original file. apply_edits works from the back and copes with any list, while
 * apply_edits_for_reparse builds the text in one forward pass and records tree-sitter edits as
 * well, falling back to apply_edits when the ranges are not disjoint.
 */
#include "sorvel_core/replacer.h"

#include <algorithm>
#include <cstdint>

#include "sorvel_core/match_tree/match_node.h"

namespace qor::sorvel_core {

std::vector<ReplacementEdit> replacement_edits(const StructuralPattern& pattern, const RewriteTemplate& tmpl,
                                               const DocNode& root) {
  std::vector<ReplacementEdit> edits;
  NodeMatcher measure(*root.doc);
  const std::string_view file = root.doc->text();
  find_outermost_matches(pattern, root, [&](PatternMatch&& m) {
    const std::size_t start = ts_node_start_byte(m.node.node);
    // The end comes from the last element matched, and from the node itself when the matcher gives
    // none.
    const std::size_t end = measure.match_end(pattern, m.node.node).value_or(ts_node_end_byte(m.node.node));
    // The expansion is treated as having indentation 0, so its later lines gain the indentation of
    // the match's line: at 4 spaces, "{\n}" is inserted as "{\n    }".
    edits.push_back({start, end > start ? end - start : 0,
                     reindent(expand_template(tmpl, m), 0, line_indent(file, start))});
    return true;
  });
  return edits;
}

namespace {

// Row and byte column of offsets in a text, rows counted by "\n" as tree-sitter counts them.
class LineStarts {
 public:
  explicit LineStarts(std::string_view text) {
    starts_.push_back(0);
    // The increment both records the byte after the newline as a line start and resumes the search
    // there. "a\nb" gives the starts 0 and 2.
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string_view::npos;) starts_.push_back(++at);
  }
  TSPoint at(std::size_t offset) const {
    // The row is the last start not greater than the offset. With starts 0 and 2, offset 1 is row
    // 0, column 1, and offset 2 is row 1, column 0. The leading 0 keeps the row from going below
    // zero.
    const auto row = std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin() - 1;
    return {static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(offset - starts_[row])};
  }

 private:
  std::vector<std::size_t> starts_;
};

// Where the inserted text ends when it begins at `start`. Inserting "x\nyz" at row 3, column 5
// ends at row 4, column 2, since a newline makes the old column irrelevant.
TSPoint point_after(TSPoint start, std::string_view inserted) {
  const std::size_t last_newline = inserted.rfind('\n');
  if (last_newline == std::string_view::npos) return {start.row, start.column + static_cast<std::uint32_t>(inserted.size())};
  const auto rows = std::count(inserted.begin(), inserted.end(), '\n');
  return {start.row + static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(inserted.size() - last_newline - 1)};
}

}  // namespace

AppliedEdits apply_edits_for_reparse(std::string_view text, std::vector<ReplacementEdit> edits) {
  std::stable_sort(edits.begin(), edits.end(),
                   [](const ReplacementEdit& a, const ReplacementEdit& b) { return a.position < b.position; });
  // Past the end of the text an edit is skipped; tree-sitter counts bytes in 32 bits.
  auto inside = [&](const ReplacementEdit& e) {
    // The position is tested first so that the subtraction cannot wrap around.
    return e.position <= text.size() && e.deleted_length <= text.size() - e.position;
  };
  bool disjoint = text.size() <= UINT32_MAX;
  for (std::size_t i = 1; disjoint && i < edits.size(); ++i) {
    const ReplacementEdit& prev = edits[i - 1];
    // Touching ranges pass: 3 bytes deleted at 2 allow an edit at 5. Equal positions do not,
    // because apply_edits puts the later of two insertions in front, an order the forward pass
    // would not reproduce.
    disjoint = prev.position < edits[i].position && prev.deleted_length <= edits[i].position - prev.position;
  }
  if (!disjoint) return {apply_edits(std::string(text), std::move(edits)), std::nullopt};

  // Disjoint edits do not disturb one another, so one pass from the front builds the same text
  // as applying them from the back, without moving the tail once per edit.
  AppliedEdits out;
  std::size_t grown = 0;
  for (const ReplacementEdit& e : edits) {
    if (inside(e)) grown += e.inserted_text.size();
  }
  out.text.reserve(text.size() + grown);
  const LineStarts lines(text);
  std::vector<TSInputEdit> tree_edits;
  std::size_t copied = 0;
  for (const ReplacementEdit& e : edits) {
    if (!inside(e)) continue;
    // Copies the untouched text between the previous edit and this one. For "abcdef", replacing 2
    // bytes at 1 with "X" and 1 byte at 4 with "YZ" appends "a", "X", "d", "YZ" and finally "f".
    out.text.append(text, copied, e.position - copied);
    out.text += e.inserted_text;
    copied = e.position + e.deleted_length;
    // Told from the back, each edit is in the coordinates of the original text.
    const TSPoint start = lines.at(e.position);
    tree_edits.push_back({static_cast<std::uint32_t>(e.position), static_cast<std::uint32_t>(copied),
                          static_cast<std::uint32_t>(e.position + e.inserted_text.size()), start,
                          lines.at(copied), point_after(start, e.inserted_text)});
  }
  out.text.append(text, copied);
  std::reverse(tree_edits.begin(), tree_edits.end());
  out.tree_edits = std::move(tree_edits);
  return out;
}

std::string apply_edits(std::string text, std::vector<ReplacementEdit> edits) {
  std::stable_sort(edits.begin(), edits.end(),
                   [](const ReplacementEdit& a, const ReplacementEdit& b) { return a.position > b.position; });
  for (const ReplacementEdit& e : edits) {
    // The size is that of the text as changed so far, so the test has to be made at each edit's
    // turn.
    if (e.position > text.size() || e.deleted_length > text.size() - e.position) continue;
    text.replace(e.position, e.deleted_length, e.inserted_text);
  }
  return text;
}

}  // namespace qor::sorvel_core
