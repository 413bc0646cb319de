// "delete_file": deletes one file, a list of files, or (on request) a directory tree, after backing
// up every regular file it deletes so that undo brings them back. Whatever such a backup cannot
// restore faithfully is refused before anything is touched: symbolic links (a link is never
// followed, so its target is never deleted), hard-linked files, sockets, FIFOs, device nodes, and
// trees holding any of these or an empty directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::delete_file {

struct DeleteFileParams {
  // "files" when it is an array (elements that are not strings are reported, not deleted), else
  // "file" as its one element; one of the two is required.
  std::optional<std::vector<nlohmann::json>> files;
  std::string file;
  bool recursive = false;  // only a JSON true
};
tl::expected<DeleteFileParams, protocol::BridgeResponse> read_delete_file_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const DeleteFileParams& p, context::AppContext& ctx);

// The refusal of a tree with entries a restore could not bring back: the first five paths, then
// how many more.
std::string offending_message(const std::vector<std::string>& offending);

}  // namespace qor::commands::delete_file
