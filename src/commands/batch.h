// "batch": several edits of one file as one change. Every edit is located in the file's current
// text first (by text, exactly or by the fuzzy passes, or by a range of lines), the located edits
// are tested for overlap and applied together, and the result takes the write pipeline once: one
// backup, one write, one format, one validation, one diff.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::batch {

// One element of "edits", read leniently: its faults are answered only when its turn comes, after
// the edits before it were located.
struct BatchEdit {
  // The match form: a string "match" (or, without "match", a string "oldString").
  bool match_form = false;
  std::string match;
  std::string replacement;  // "replacement" (a string, else empty), else "newString"
  std::optional<std::uint64_t> occurrence;  // a non-negative JSON integer only
  // The line form: 1-based lines; "line_end" = "line_start" - 1 inserts before "line_start".
  std::uint64_t line_start = 0;
  std::uint64_t line_end = 0;
  std::string content;  // empty when absent or not a string
  // The line form's parameter fault, the whole message after "batch: edit[i] ".
  std::optional<std::string> fault;
};

struct BatchParams {
  std::string file;              // required
  std::vector<BatchEdit> edits;  // required, an array, not empty
};
tl::expected<BatchParams, protocol::BridgeResponse> read_batch_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::batch
