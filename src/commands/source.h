// The file a reading command works on when its parameter may be a web address: an http(s) URL is
// fetched into the URL cache and the cached copy is read; anything else is a project path checked
// by the context. Main thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::source {

struct Source {
  std::filesystem::path path;  // the file to read
  std::string shown;           // how messages name it (a URL without its user information)
};

// The source named by `text`, or the ready error answer ("url_fetch_failed" or the path check's).
tl::expected<Source, protocol::BridgeResponse> resolve(const std::string& request_id, context::AppContext& ctx,
                                                       const std::string& text);

}  // namespace qor::commands::source
