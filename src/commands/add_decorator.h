// add_decorator: one decorator line added above a Python function or class found by its plain
// name, above its other decorators ("first") or right above its `def` or `class` line ("last")
// (refactor/add_decorator.h); the new text takes the write road.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"
#include "write_pipeline/options.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::add_decorator {

struct DecoratorParams {
  std::string file;
  std::string target;
  std::string decorator;  // written behind "@" as given
  bool last = false;      // "position": "first" (the default) or "last"
};
tl::expected<DecoratorParams, protocol::BridgeResponse> read_decorator_params(const protocol::RawRequest& req);

// What the handler receives; the command table runs the reader before it.
using Params = write_pipeline::WithEditOptions<DecoratorParams>;
tl::expected<Params, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx);

}  // namespace qor::commands::add_decorator
