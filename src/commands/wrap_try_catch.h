// wrap_try_catch: the whole body of one named TypeScript or JavaScript function moved inside a
// `try` block with a `catch (error)` block after it (refactor/wrap_try_catch.h); the new text
// takes the write road.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"
#include "write_pipeline/options.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::wrap_try_catch {

struct WrapParams {
  std::string file;
  std::string target;
  std::string catch_body = "throw error;";
};
tl::expected<WrapParams, protocol::BridgeResponse> read_wrap_params(const protocol::RawRequest& req);

// What the handler receives; the command table runs the reader before it.
using Params = write_pipeline::WithEditOptions<WrapParams>;
tl::expected<Params, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx);

}  // namespace qor::commands::wrap_try_catch
