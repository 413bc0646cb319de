// Small syntax-tree helpers the import handlers share. Internal to src/imports.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imports/mod/model.h"
#include "parser/extract.h"
#include "parser/file_parser.h"

namespace qor::imports::nodes {

inline std::string_view text(std::string_view source, TSNode node) {
  const std::uint32_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
  if (end > source.size() || start > end) return {};
  return source.substr(start, end - start);
}

inline bool is(TSNode node, std::string_view kind) { return kind == ts_node_type(node); }

inline ByteRange range(TSNode node) { return {ts_node_start_byte(node), ts_node_end_byte(node)}; }

using parser::for_each_child;

// Whether a comment lies anywhere inside the node. Printing a statement from the model drops it.
bool contains_comment(TSNode node);

// Sets the block's range from its first to its last statement.
void close_block(ImportBlock& block);

// `s` without every leading and trailing byte found in `chars`.
std::string_view strip_chars(std::string_view s, std::string_view chars);

// The block of the statements that `statement_of` (TSNode -> optional ImportStatement) makes of
// the root's direct children, in document order.
template <class F>
ImportBlock collect_top_level(const parser::Tree& tree, F&& statement_of) {
  ImportBlock block;
  if (!tree) return block;
  for_each_child(tree.root(), [&](TSNode child) {
    if (std::optional<ImportStatement> st = statement_of(child)) block.imports.push_back(std::move(*st));
  });
  close_block(block);
  return block;
}

// The texts joined with `separator` between them.
std::string join(const std::vector<std::string>& texts, std::string_view separator);

}  // namespace qor::imports::nodes
