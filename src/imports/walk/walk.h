// Tree searches shared by the import handlers kept outside src/imports/mod: comments inside a
// statement, keyword occurrences, statements of a kind at any depth. They walk through the
// parser's one tree walk (parser/tree_walk.h), which keeps its path on the heap, so that a file
// nested thousands of levels deep (generated code, a hostile input) cannot overflow the stack of
// the thread reading its imports.
#pragma once

#include <tree_sitter/api.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imports/mod/model.h"
#include "imports/mod/nodes.h"
#include "parser/extract.h"
#include "parser/file_parser.h"
#include "parser/tree_walk.h"
#include "support/text.h"

namespace qor::imports::walk {

// Whether a comment lies anywhere inside the node; a statement printed again from its recorded
// fields would lose it.
inline bool has_comment(TSNode node) {
  bool found = false;
  parser::walk_tree(node, {}, [&](TSNode n, const parser::WalkPlace&) {
    if (found) return parser::Walk::SkipChildren;
    const std::string_view kind = ts_node_type(n);
    found = kind.find("comment") != std::string_view::npos;
    return found ? parser::Walk::SkipChildren : parser::Walk::Descend;
  });
  return found;
}

// The same, looking at the tree only when the node's text holds one of `opening_chars`, the bytes
// a comment of the language can begin with: most statements have none, and the walk costs more
// than the scan.
inline bool has_comment(TSNode node, std::string_view node_text, std::string_view opening_chars) {
  return node_text.find_first_of(opening_chars) != std::string_view::npos && has_comment(node);
}

// Where a keyword occurs in a source text. A node whose bytes hold no occurrence cannot hold a
// declaration written with that keyword, so a whole-tree search need not enter it: most function
// bodies are passed over without a visit.
class KeywordOccurrences {
 public:
  KeywordOccurrences(std::string_view source, std::string_view keyword, bool ignore_ascii_case)
      : length_(keyword.size()) {
    for (std::size_t i = 0; keyword.size() <= source.size() && i <= source.size() - keyword.size(); ++i) {
      bool equal = true;
      for (std::size_t k = 0; equal && k < keyword.size(); ++k)
        equal = ignore_ascii_case ? text::ascii_lower(source[i + k]) == text::ascii_lower(keyword[k])
                                  : source[i + k] == keyword[k];
      if (equal) starts_.push_back(i);
    }
  }
  // Whether an occurrence lies wholly inside [start, end).
  bool any_within(std::size_t start, std::size_t end) const {
    const auto it = std::lower_bound(starts_.begin(), starts_.end(), start);
    return it != starts_.end() && *it + length_ <= end;
  }

 private:
  std::vector<std::size_t> starts_;
  std::size_t length_;
};

// Appends statement_of(n) (an optional ImportStatement) for every node n of `kind` at or below
// `node`, in document order, without looking inside those nodes, nor inside nodes whose text lacks
// `keyword` (with which every node of `kind` is written).
template <class StatementOf>
void collect_at_any_depth(TSNode node, std::string_view kind, const KeywordOccurrences& keyword,
                          std::vector<ImportStatement>& out, StatementOf&& statement_of) {
  parser::walk_tree(node, {}, [&](TSNode n, const parser::WalkPlace&) {
    if (kind != ts_node_type(n)) {
      return keyword.any_within(ts_node_start_byte(n), ts_node_end_byte(n)) ? parser::Walk::Descend
                                                                            : parser::Walk::SkipChildren;
    }
    if (auto st = statement_of(n)) out.push_back(std::move(*st));
    return parser::Walk::SkipChildren;
  });
}

// Fills the statement's raw text and range from its node, and marks it not fully recorded when a
// comment (opened by one of `comment_openers`) lies inside.
inline void take_node(ImportStatement& st, std::string_view source, TSNode node, std::string_view comment_openers) {
  const std::uint32_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
  st.byte_range = {start, end};
  st.raw_text = end <= source.size() && start <= end ? std::string(source.substr(start, end - start)) : std::string();
  st.fully_recorded = !has_comment(node, st.raw_text, comment_openers);
}

}  // namespace qor::imports::walk
