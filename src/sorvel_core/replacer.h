// Rewriting the matches of a pattern: which matches a file yields for rewriting (pre-order, an
// enclosing match hiding the ones inside it, so edits never overlap), the byte range each one
// replaces, and the text that replaces it.
//
// The replaced range ends where the pattern's last element matched, so candidate children the
// pattern leaves out at the end (a statement's terminating token) stay in the file.
//
// Threads: pure; the pattern and the template are only read, so files may be rewritten at once on
// several threads, each with its own document.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvel_core/matcher/pattern.h"
#include "sorvel_core/replacer/template.h"
#include "sorvel_core/source.h"

namespace qor::sorvel_core {

struct ReplacementEdit {
  std::size_t position = 0;        // byte offset where the replaced range starts
  std::size_t deleted_length = 0;  // bytes replaced
  std::string inserted_text;
};

// One edit per outermost match under `root`, in document order. Each inserted text is the
// expanded template with every line but its first indented like the line the match starts on.
std::vector<ReplacementEdit> replacement_edits(const StructuralPattern& pattern, const RewriteTemplate& tmpl,
                                               const DocNode& root);

// `text` with the edits applied, highest position first (ties in their given order), so that no
// edit moves the ones still to come. An edit whose range is not inside the text by its turn is
// skipped.
std::string apply_edits(std::string text, std::vector<ReplacementEdit> edits);

// apply_edits' text, and the same change told as tree-sitter edits, so that a parser can reuse the
// old text's tree for the new one.
struct AppliedEdits {
  std::string text;
  // In the order to hand them to ts_tree_edit. Absent when the edits were not disjoint ranges at
  // distinct positions (the matcher never yields such), which take the general road above.
  std::optional<std::vector<TSInputEdit>> tree_edits;
};
AppliedEdits apply_edits_for_reparse(std::string_view text, std::vector<ReplacementEdit> edits);

}  // namespace qor::sorvel_core
