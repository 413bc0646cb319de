// What add_derive changes: names merged into the derive attribute of a top-level Rust struct or
// enum, extending the `#[derive(...)]` that stands above it or writing a new one there. The command
// hands the new text to the write road.
//
// Pure over a text and a tree parsed from exactly that text; any thread.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "edit/primitives.h"

namespace qor::refactor::add_derive {

// Where the target item starts, or every top-level struct and enum name met (document order).
struct DeriveLookup {
  std::optional<std::uint32_t> item_start;
  std::vector<std::string> names;
};
DeriveLookup find_target_item(TSNode root, std::string_view text, std::string_view target);

struct DeriveEdit {
  std::string text;                  // the whole new file text
  std::vector<std::string> derives;  // the derive list the attribute now holds
  edit::TextEdit edit;               // the change that made `text`
};
// Merges `requested` into the derive attribute directly above the item starting at `item_start`
// (comments between them are passed over), or inserts a new attribute line above the item.
DeriveEdit apply_derives(std::string_view text, TSNode root, std::uint32_t item_start,
                         const std::vector<std::string>& requested);

}  // namespace qor::refactor::add_derive
