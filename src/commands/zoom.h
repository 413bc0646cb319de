// zoom: one symbol of a file, or a range of its lines, with a few lines of context on each side
// and, on request, the calls between that symbol and the other symbols of its file. The file can
// be a web document, fetched into the URL cache first. Reads only; main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::zoom {

// Read leniently: a value of another type than asked counts as absent (but see `source`).
struct ZoomParams {
  std::string source;                       // `file`, else `url`: a path or an http(s) URL
  std::uint32_t context_lines = 3;          // lines shown before and after
  bool callgraph = false;                   // add the calls between the symbol and its file's others
  std::optional<std::uint32_t> start_line;  // line-range mode, with end_line (1-based, inclusive)
  std::optional<std::uint32_t> end_line;
  std::optional<std::string> symbol;        // symbol mode
  bool symbol_given = false;                // a `symbol` member of any type (refused beside a line range)
};

// The parameters, or the ready "invalid_request" answer.
tl::expected<ZoomParams, protocol::BridgeResponse> read_zoom_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const ZoomParams& p, context::AppContext& ctx);

}  // namespace qor::commands::zoom
