// "add_member": inserts the agent's code as a new member of a named container (a class, a Rust
// impl block or struct, a Go struct), first, last, or beside a named member; the insertion itself
// is refactor/add_member.h's. The new text takes the write road like every edit.
#pragma once

#include <tl/expected.hpp>

#include "refactor/add_member.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::add_member {

using refactor::add_member::AddMemberParams;
tl::expected<AddMemberParams, protocol::BridgeResponse> read_add_member_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::add_member
