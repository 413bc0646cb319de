/*
 * Tree and text helpers that the import handlers share, from finding comments below a node to
 * trimming and joining strings.
 */
#include "imports/mod/nodes.h"


namespace qor::imports::nodes {

bool contains_comment(TSNode node) {
  const std::uint32_t n = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) {
    TSNode child = ts_node_child(node, i);
    // Grammars name them "comment", "line_comment", "block_comment"...
    if (std::string_view(ts_node_type(child)).find("comment") != std::string_view::npos) return true;
    if (ts_node_child_count(child) > 0 && contains_comment(child)) return true;
  }
  return false;
}

void close_block(ImportBlock& block) {
  if (block.imports.empty()) {
    block.byte_range.reset();
    return;
  }
  // Relies on the statements being in document order; it takes the outer ends and does not look
  // for a minimum or maximum.
  block.byte_range = ByteRange{block.imports.front().byte_range.start, block.imports.back().byte_range.end};
}

std::string_view strip_chars(std::string_view s, std::string_view chars) {
  const auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  // `first` exists here, so the search from the end finds a byte too and the length is at least 1.
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += separator;
    out += texts[i];
  }
  return out;
}

}  // namespace qor::imports::nodes
