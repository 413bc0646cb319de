// "add_derive": adds names to the derive attribute of a top-level Rust struct or enum, extending
// the `#[derive(...)]` that stands above it or writing a new one there (refactor/add_derive.h).
// The new text takes the write road (backup, format, syntax check with roll-back, undo by
// operation).
#pragma once

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "support/protocol.h"
#include "write_pipeline/options.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::add_derive {

struct AddDeriveParams {
  std::string file;                  // required
  std::string target;                // required: the struct's or enum's name
  std::vector<std::string> derives;  // required: the string elements, in order, repeats kept
};
tl::expected<AddDeriveParams, protocol::BridgeResponse> read_add_derive_params(const protocol::RawRequest& req);

// What the handler receives; the command table runs the reader before it.
using Params = write_pipeline::WithEditOptions<AddDeriveParams>;
tl::expected<Params, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx);

}  // namespace qor::commands::add_derive
