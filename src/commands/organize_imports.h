// "organize_imports": groups, orders and de-duplicates the imports of one file in one rewrite of
// its import block (the organizer in src/imports), after a backup, through the write pipeline.
// A file whose block cannot be rewritten without moving code, comments or attributes is refused
// and left untouched; a file without imports is answered as a no-op without a backup.
#pragma once

#include <span>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "imports/organizer.h"
#include "support/protocol.h"
#include "write_pipeline/options.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::organize_imports {

struct OrganizeImportsParams {
  std::string file;  // required
};
tl::expected<OrganizeImportsParams, protocol::BridgeResponse> read_organize_imports_params(
    const protocol::RawRequest& req);

// [{"name": "stdlib"|"external"|"internal", "count": entries}, ...] in output order.
nlohmann::json groups_json(std::span<const imports::OrganizedGroup> groups);

// What the handler receives; the command table runs the reader before it.
using Params = write_pipeline::WithEditOptions<OrganizeImportsParams>;
tl::expected<Params, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx);

}  // namespace qor::commands::organize_imports
