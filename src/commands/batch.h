// "batch": several edits of one file as one change. Every edit is located in the file's current
// text first (by text, exactly or by the fuzzy passes, or by a range of lines), the located edits
// are tested for overlap and applied together (edit/batch.h), and the result takes the write road
// once: one backup, one write, one format, one validation, one diff.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "edit/batch.h"
#include "support/protocol.h"
#include "write_pipeline/options.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::batch {

struct BatchParams {
  std::string file;              // required
  std::vector<edit::BatchEdit> edits;  // required, an array, not empty
};
tl::expected<BatchParams, protocol::BridgeResponse> read_batch_params(const protocol::RawRequest& req);

// What the handler receives; the command table runs the reader before it.
using Params = write_pipeline::WithEditOptions<BatchParams>;
tl::expected<Params, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx);

}  // namespace qor::commands::batch
