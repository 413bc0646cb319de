// "add_derive": adds names to the derive attribute of a top-level Rust struct or enum, extending
// the `#[derive(...)]` that stands above it or writing a new one there. The new text takes the
// write pipeline (backup, format, syntax check with roll-back, undo by operation).
//
// Main thread, like every handler; nothing is kept between requests.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "commands/tree_insert.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::add_derive {

struct AddDeriveParams {
  std::string file;                  // required
  std::string target;                // required: the struct's or enum's name
  std::vector<std::string> derives;  // required: the string elements, in order, repeats kept
};
tl::expected<AddDeriveParams, protocol::BridgeResponse> read_add_derive_params(const protocol::RawRequest& req);

// Where the target item starts, or every top-level struct and enum name met (document order).
struct DeriveLookup {
  std::optional<std::uint32_t> item_start;
  std::vector<std::string> names;
};
DeriveLookup find_target_item(TSNode root, std::string_view text, std::string_view target);

struct DeriveEdit {
  std::string text;                  // the whole new file text
  std::vector<std::string> derives;  // the derive list the attribute now holds
  tree_insert::TextEdit edit;        // the change that made `text`
};
// Merges `requested` into the derive attribute directly above the item starting at `item_start`
// (comments between them are passed over), or inserts a new attribute line above the item.
DeriveEdit apply_derives(std::string_view text, TSNode root, std::uint32_t item_start,
                         const std::vector<std::string>& requested);

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::add_derive
