#include "imports/walk/walk.h"

#include <algorithm>
#include <string_view>

namespace qor::imports::walk {

WordOffsets::WordOffsets(std::string_view source, std::string_view word) : size_(word.size()) {
  if (word.empty()) return;
  for (std::size_t at = source.find(word); at != std::string_view::npos; at = source.find(word, at + 1))
    offsets_.push_back(at);
}

bool WordOffsets::within(std::size_t start, std::size_t end) const {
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

}  // namespace qor::imports::walk
