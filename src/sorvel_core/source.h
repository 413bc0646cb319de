// A text parsed with one tree-sitter grammar, and its nodes. The structural matcher's documents:
// patterns are parsed into one to be compiled, searched files into one to be matched.
//
// A SourceDoc owns its text and tree; a DocNode is a plain tree-sitter node plus a pointer to its
// document and is valid while the document lives. Each parse uses its own parser, so parses may run
// on any number of threads at once.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace qor::sorvel_core {

// The kind id of tree-sitter's error node; a pattern element of this kind matches any kind.
inline constexpr std::uint16_t kErrorKind = 0xFFFF;

class SourceDoc {
 public:
  SourceDoc(std::string text, TSTree* tree, const TSLanguage* language)
      : text_(std::move(text)), tree_(tree), language_(language) {}
  ~SourceDoc() {
    if (tree_) ts_tree_delete(tree_);
  }
  SourceDoc(SourceDoc&& o) noexcept : text_(std::move(o.text_)), tree_(o.tree_), language_(o.language_) {
    o.tree_ = nullptr;
  }
  SourceDoc& operator=(SourceDoc&&) = delete;
  SourceDoc(const SourceDoc&) = delete;
  SourceDoc& operator=(const SourceDoc&) = delete;

  const std::string& text() const { return text_; }
  // The text, for a caller done with the document: its nodes' texts go with it.
  std::string take_text() && { return std::move(text_); }
  const TSLanguage* language() const { return language_; }
  TSNode root() const { return ts_tree_root_node(tree_); }
  // For a parser to reuse after the text changed (ts_tree_copy, then ts_tree_edit on the copy).
  const TSTree* tree() const { return tree_; }

 private:
  std::string text_;
  TSTree* tree_;
  const TSLanguage* language_;
};

// A node of a document. Kind ids are the grammar's public symbols (ts_node_symbol).
struct DocNode {
  TSNode node;
  const SourceDoc* doc;

  std::string_view text() const {
    const std::uint32_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
    return std::string_view(doc->text()).substr(start, end - start);
  }
  std::uint16_t kind() const { return ts_node_symbol(node); }
  bool named() const { return ts_node_is_named(node); }
};

// Parses the whole text as UTF-8. Errors: "incompatible `Language` is assigned to a `Parser`."
// (a grammar ABI outside 13..15) and "general error when tree-sitter fails to parse.".
tl::expected<SourceDoc, std::string> parse_source(std::string text, const TSLanguage* language);

}  // namespace qor::sorvel_core
