// "add_import": adds one import to one file. What the file's imports already bind is not added
// again; the rest is merged into a statement of the same module when one can take it, else goes
// in as a new line where the file's import order puts it. Writes through the write pipeline.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "support/protocol.h"
#include "write_pipeline/options.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::add_import {

struct AddImportParams {
  std::string file;                          // required
  std::string module;                        // required; C and C++ may write <h> or "h"
  std::vector<std::string> names;            // named imports; non-strings left out
  std::optional<std::string> default_import;  // ES default; Go alias; C/C++ fallback include kind
  bool type_only = false;                     // only a JSON true
  std::optional<std::string> namespace_;      // "namespace": the star import's name
  std::optional<std::string> alias;
  std::vector<std::string> modifiers;
  std::optional<std::string> import_kind;     // C and C++: "system" or "local"
};
tl::expected<AddImportParams, protocol::BridgeResponse> read_add_import_params(const protocol::RawRequest& req);

// What the handler receives; the command table runs the reader before it.
using Params = write_pipeline::WithEditOptions<AddImportParams>;
tl::expected<Params, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx);

}  // namespace qor::commands::add_import
