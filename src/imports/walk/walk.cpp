#include "imports/walk/walk.h"

#include <string_view>

namespace qor::imports::walk {

bool has_comment(TSNode node) {
  bool found = false;
  preorder(node, [&](TSNode n) {
    if (std::string_view(ts_node_type(n)).find("comment") != std::string_view::npos) found = true;
    return !found;
  });
  return found;
}

}  // namespace qor::imports::walk
