// outline: a compact map of the symbols of one file, of a fetched document, of a list of files or
// of a directory (one line per symbol, indented by nesting), or, in files mode, a table of the
// files of directories with language, symbol count and size. Reads only (a URL fetch writes into
// the URL cache); main thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::outline {

// Read leniently: a value of another type than asked counts as absent. The first mode that
// applies wins: files true, then `directory`, then a `files` array, then one `file` (or `target`).
struct OutlineParams {
  enum class Mode { Single, Directory, List, Files };
  Mode mode = Mode::Single;
  std::string target;                // Single: a path or URL; Directory: the directory
  std::vector<std::string> files;    // List: the string elements of `files`
  std::size_t listed = 0;            // List: every element of `files`, strings or not
  std::vector<std::string> targets;  // Files: the directories to list (none is refused)
};

// The parameters, or the ready "invalid_request" answer.
tl::expected<OutlineParams, protocol::BridgeResponse> read_outline_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const OutlineParams& p, context::AppContext& ctx);

}  // namespace qor::commands::outline
