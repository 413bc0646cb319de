// "write": replaces the whole content of one file, or creates it, through the write pipeline.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"
#include "write_pipeline/options.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::write {

struct WriteParams {
  std::string file;        // required: the file, relative to the project root or absolute
  std::string content;     // required: its whole new text
  bool create_dirs = true; // create missing parent directories; only a JSON false turns it off
};
tl::expected<WriteParams, protocol::BridgeResponse> read_write_params(const protocol::RawRequest& req);

// What the handler receives; the command table runs the reader before it.
using Params = write_pipeline::WithEditOptions<WriteParams>;
tl::expected<Params, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx);

}  // namespace qor::commands::write
