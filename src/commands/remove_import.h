// "remove_import": removes every import of a module from one file, or one binding (a named
// specifier, a default or a namespace import) from those imports. Cuts what it removes out of the
// statement as written; writes through the write pipeline.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"
#include "write_pipeline/options.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::remove_import {

struct RemoveImportParams {
  std::string file;                // required
  std::string module;              // required; as the file's handler records it
  std::optional<std::string> name;  // the binding to remove; any non-string means none
};
tl::expected<RemoveImportParams, protocol::BridgeResponse> read_remove_import_params(const protocol::RawRequest& req);

// What the handler receives; the command table runs the reader before it.
using Params = write_pipeline::WithEditOptions<RemoveImportParams>;
tl::expected<Params, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx);

}  // namespace qor::commands::remove_import
