// add_struct_tags: one key of the tag of one field of a top-level Go struct set to a value: added
// when the tag lacks it, replaced in place when it has it, the tag created when the field has
// none (refactor/add_struct_tags.h); the new text takes the write road.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"
#include "write_pipeline/options.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::add_struct_tags {

struct TagParams {
  std::string file;
  std::string target;  // the struct type
  std::string field;
  std::string tag;     // the key
  std::string value;   // written as given, without escaping
};
tl::expected<TagParams, protocol::BridgeResponse> read_tag_params(const protocol::RawRequest& req);

// What the handler receives; the command table runs the reader before it.
using Params = write_pipeline::WithEditOptions<TagParams>;
tl::expected<Params, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx);

}  // namespace qor::commands::add_struct_tags
