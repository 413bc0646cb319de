// inline_symbol: one call of a TypeScript, JavaScript or Python function replaced by the
// function's body, the arguments in place of the parameters. The analysis, and every refusal of
// what an inline cannot carry over exactly, is extract/inline_call.h; this is the command's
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

namespace qor::commands::inline_symbol {

struct InlineParams {
  std::string file;
  std::string symbol;
  std::uint32_t call_site_line = 0;  // 1-based
};
tl::expected<InlineParams, protocol::BridgeResponse> read_inline_params(const protocol::RawRequest& req);

// What the handler receives; the command table runs the reader before it.
using Params = write_pipeline::WithEditOptions<InlineParams>;
tl::expected<Params, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx);

}  // namespace qor::commands::inline_symbol
