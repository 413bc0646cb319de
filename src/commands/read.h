// read: a text file with line numbers (whole or a window of lines), a directory listing, or the
// note that a file is binary. The shell tool's command rewriting calls the same handler, so the
// parameters and the four result forms are a stable interface. Reads only; main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::read {

// Read leniently: a value of another type than asked counts as absent.
struct ReadParams {
  std::string file;                       // required
  std::uint32_t limit = 2000;             // lines at most
  std::uint32_t start_line = 1;           // 1-based; 0 reads as 1
  std::optional<std::uint32_t> end_line;  // inclusive
  bool windowed = false;                  // a window was asked for: the file is streamed
};

// The parameters, or the ready "invalid_request" answer.
tl::expected<ReadParams, protocol::BridgeResponse> read_read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const ReadParams& p, context::AppContext& ctx);

}  // namespace qor::commands::read
