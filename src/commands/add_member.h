// "add_member": inserts the agent's code as a new member of a named container (a class, a Rust
// impl block or struct, a Go struct), first, last, or beside a named member; the insertion itself
// is refactor/add_member.h's. The new text takes the write road like every edit.
#pragma once

#include <tl/expected.hpp>

#include "refactor/add_member.h"
#include "support/protocol.h"
#include "write_pipeline/options.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::add_member {

using refactor::add_member::AddMemberParams;
tl::expected<AddMemberParams, protocol::BridgeResponse> read_add_member_params(const protocol::RawRequest& req);

// What the handler receives; the command table runs the reader before it.
using Params = write_pipeline::WithEditOptions<AddMemberParams>;
tl::expected<Params, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx);

}  // namespace qor::commands::add_member
