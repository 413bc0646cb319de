// "write": replaces the whole content of one file, or creates it, through the write pipeline.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"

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

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::write
