// extract_function: whole lines of a TypeScript, JavaScript or Python function moved into a new
// plain function, with one call of it in their place. The analysis and the new text come from
// extract/extract_lines.h, which refuses what one call cannot carry; this is the command's
// parameters, file and write.
//
// Main thread.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <string>

#include "support/protocol.h"
#include "write_pipeline/options.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::extract_function {

struct ExtractParams {
  std::string file;
  std::string name;
  std::uint32_t start_line = 0;  // 1-based, first line of the range
  std::uint32_t end_line = 0;    // 1-based, the line after the range
};
tl::expected<ExtractParams, protocol::BridgeResponse> read_extract_params(const protocol::RawRequest& req);

// What the handler receives; the command table runs the reader before it.
using Params = write_pipeline::WithEditOptions<ExtractParams>;
tl::expected<Params, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx);

}  // namespace qor::commands::extract_function
