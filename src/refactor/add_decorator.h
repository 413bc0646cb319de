// add_decorator: one decorator line added above a Python function or class found by its plain
// name, above its other decorators ("first") or right above its `def` or `class` line ("last").
// The first definition of that name in document order is the one decorated, wherever it is.
//
// Pure: any thread.
#pragma once

#include <tree_sitter/api.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.h"

namespace qor::refactor::add_decorator {

struct TargetLocation {
  std::string indent;       // of the definition's own line
  std::uint32_t first = 0;  // line start above the first decorator
  std::uint32_t last = 0;   // line start of the `def` or `class` line
};

// The location, or every definition name met (in document order) when none is named `target`.
std::variant<TargetLocation, std::vector<std::string>> find_target(TSNode root, std::string_view source,
                                                                  std::string_view target);

// The walk behind find_target: appends the names it meets.
std::optional<TargetLocation> find_definition(TSNode node, std::string_view source, std::string_view target,
                                              std::vector<std::string>& names);

// The text with the line "{indent}@{decorator}" above the target's other decorators, or right above
// its `def` or `class` line when `last`.
tl::expected<std::string, error::QorError> decorated_text(std::string_view text, const TargetLocation& location,
                                                          std::string_view decorator, bool last);

}  // namespace qor::refactor::add_decorator
