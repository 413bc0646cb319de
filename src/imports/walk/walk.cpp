/*
 * Locates word occurrences and comments within syntax nodes, and copies a node's range and text
 * into a statement.
 */
#include "imports/walk/walk.h"

#include <algorithm>
#include <string_view>

namespace qor::imports::walk {

WordOffsets::WordOffsets(std::string_view source, std::string_view word) : size_(word.size()) {
  if (word.empty()) return;
  // Advancing one byte keeps overlapping hits and leaves the offsets ascending, as the binary
  // search in `within` requires.
  for (std::size_t at = source.find(word); at != std::string_view::npos; at = source.find(word, at + 1))
    offsets_.push_back(at);
}

bool WordOffsets::within(std::size_t start, std::size_t end) const {
  // The first occurrence from `start` on also ends first, so if it overruns `end`, later ones do
  // too.
  const auto first = std::lower_bound(offsets_.begin(), offsets_.end(), start);
  return first != offsets_.end() && *first + size_ <= end;
}

bool has_comment(TSNode node) {
  bool found = false;
  preorder(node, [&](TSNode n) {
    if (std::string_view(ts_node_type(n)).find("comment") != std::string_view::npos) found = true;
    return !found;
  });
  return found;
}

void take_node(ImportStatement& st, std::string_view source, TSNode node) {
  const std::uint32_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
  st.byte_range = {start, end};
  st.raw_text = end <= source.size() && start <= end ? std::string(source.substr(start, end - start)) : std::string();
  st.fully_recorded = !has_comment(node);
}

}  // namespace qor::imports::walk
