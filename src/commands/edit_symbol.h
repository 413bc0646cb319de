// "edit_symbol": changes a file at a named symbol: replaces it, deletes it, or inserts text just
// before or after it. The name is looked up in the file; several definitions are narrowed by an
// enclosing container ("scope") and the harness's symbol hints, and a name that still fits several
// is refused with the list of candidates. The new text takes the write pipeline.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"
#include "write_pipeline/options.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::edit_symbol {

struct EditSymbolParams {
  std::string file;       // required
  std::string symbol;     // required: the name, exactly as the file spells it
  std::string operation;  // required: "replace", "delete", "insert_before" or "insert_after"
  std::string content;    // required (a string) for every operation but "delete"
  std::optional<std::string> scope;  // an enclosing container's name; a non-string is absent
};
tl::expected<EditSymbolParams, protocol::BridgeResponse> read_edit_symbol_params(const protocol::RawRequest& req);

// What the handler receives; the command table runs the reader before it.
using Params = write_pipeline::WithEditOptions<EditSymbolParams>;
tl::expected<Params, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx);

}  // namespace qor::commands::edit_symbol
