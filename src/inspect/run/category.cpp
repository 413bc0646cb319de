/*
 * Turns category codes into names and back through one table, and builds the texts for log lines
 * and refusals. A code indexes the table directly, while the reverse lookup scans it for an exact
 * match. The refusals format the category itself, which reaches the same table through the fmt
 * formatter in the header.
 */
#include "inspect/run/category.h"

#include <array>

namespace qor::inspect::manager {
namespace {

// The position is the code: DeadCode = 3 finds "dead_code". A new order changes both lookups, and
// a forgotten entry still compiles, leaving an empty name at the end.
constexpr std::array<std::string_view, kCategoryCount> kNames = {
    "diagnostics", "metrics",    "todos",         "dead_code",       "unused_exports",     "duplicates",
    "complexity",  "circular_deps", "outdated_deps", "vulnerabilities", "test_coverage_gaps", "api_surface",
};

void append_debug_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    // Unsigned, so that bytes from 0x80 up never compare as negative, below 0x20; UTF-8 text
    // passes through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string_view category_name(InspectCategory c) {
  const std::uint8_t v = code(c);
  // A value of 12 or more gives "unknown", which category_from_name does not accept back.
  return v < kNames.size() ? kNames[v] : std::string_view("unknown");
}

std::optional<InspectCategory> category_from_name(std::string_view name) {
  for (std::uint8_t v = 0; v < kNames.size(); ++v)
    if (kNames[v] == name) return static_cast<InspectCategory>(v);
  return std::nullopt;
}

std::vector<std::string_view> category_names(std::span<const InspectCategory> codes) {
  std::vector<std::string_view> out;
  out.reserve(codes.size());
  for (const InspectCategory c : codes) out.push_back(category_name(c));
  return out;
}

std::string debug_names(std::span<const std::string_view> names, bool pretty) {
  std::string out = "[";
  // An empty list prints as [] in both forms.
  if (pretty && !names.empty()) {
    out += '\n';
    for (const std::string_view name : names) {
      out += "    ";
      append_debug_string(out, name);
      out += ",\n";
    }
  } else {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      append_debug_string(out, names[i]);
    }
  }
  out += ']';
  return out;
}

std::string disabled_error(InspectCategory c) { return fmt::format("inspect category '{}' is disabled in v0.33", c); }

std::string not_tier2_error(InspectCategory c) {
  return fmt::format("inspect category '{}' is not a Tier 2 category", c);
}

std::string not_active_error(InspectCategory c) {
  return fmt::format("inspect category '{}' is not active in v0.33", c);
}

std::string not_active_tier2_scanner_error(InspectCategory c) {
  return fmt::format("inspect category '{}' is not an active Tier 2 scanner", c);
}

}  // namespace qor::inspect::manager
