/*
 * Translates the class names that filters use into line classes and gives the default cap of a
 * class. The two functions share no state.
 */
#include "compress/compress_result.h"

#include <array>
#include <utility>

namespace qor::compress {

namespace {

// The size is written out and must match the list: unfilled entries would hold an empty name
// paired with the first class, so an empty name would be found.
constexpr std::array<std::pair<std::string_view, LineClass>, 20> kFilterNames = {{
    {"error", LineClass::error},
    {"errors", LineClass::error},
    {"warning", LineClass::warning},
    {"warnings", LineClass::warning},
    {"failure", LineClass::failure},
    {"failures", LineClass::failure},
    {"issue", LineClass::issue},
    {"issues", LineClass::issue},
    {"list", LineClass::list_item},
    {"list_item", LineClass::list_item},
    {"list-items", LineClass::list_item},
    {"list items", LineClass::list_item},
    {"inventory", LineClass::inventory_item},
    {"inventory_item", LineClass::inventory_item},
    {"inventory-items", LineClass::inventory_item},
    {"inventory items", LineClass::inventory_item},
    {"timing", LineClass::timing_line},
    {"timing_line", LineClass::timing_line},
    {"timing-lines", LineClass::timing_line},
    {"timing lines", LineClass::timing_line},
}};

}  // namespace

std::optional<LineClass> line_class_from_filter_name(std::string_view name) {
  for (const auto& [n, c] : kFilterNames) {
    if (n == name) return c;
  }
  return std::nullopt;
}

// The default branch gives 20 to errors, failures, issues, list items and timing lines. A class
// added to the enum gets 20 as well, unless it has its own case.
std::optional<std::uint64_t> class_limit(LineClass c) {
  switch (c) {
    case LineClass::warning: return 10;
    case LineClass::inventory_item: return 50;
    case LineClass::essential: return std::nullopt;
    default: return 20;
  }
}

}  // namespace qor::compress
