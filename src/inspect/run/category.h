// The inspection categories: a one-byte code with a fixed lower-case name, grouped into tiers by
// plain comparisons of the code. The name is what the agent asks for, what the inspection cache
// stores in its `category` column and what reports are keyed by, so there is exactly one table of
// names. Also the texts that refuse a category which cannot run where it was asked to.
//
// Pure values and functions; safe from any thread.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::inspect::manager {

enum class InspectCategory : std::uint8_t {
  Diagnostics = 0,
  Metrics = 1,
  Todos = 2,
  DeadCode = 3,
  UnusedExports = 4,
  Duplicates = 5,
  Complexity = 6,
  CircularDeps = 7,
  OutdatedDeps = 8,
  Vulnerabilities = 9,
  TestCoverageGaps = 10,
  ApiSurface = 11,
};

inline constexpr std::uint8_t kCategoryCount = 12;

// The Tier-2 categories in code order: what a background refresh runs and the inspect command reads.
inline constexpr std::array<InspectCategory, 3> kTier2Categories = {
    InspectCategory::DeadCode, InspectCategory::UnusedExports, InspectCategory::Duplicates};

constexpr std::uint8_t code(InspectCategory c) { return static_cast<std::uint8_t>(c); }

// Tier 1 runs per request over the request's scope; Tier 2 covers the whole project and is cached;
// the remaining codes are known names that never run.
constexpr bool is_tier1(InspectCategory c) { return code(c) <= 2; }
constexpr bool is_tier2(InspectCategory c) { return code(c) >= 3 && code(c) <= 5; }
constexpr bool is_disabled(InspectCategory c) { return code(c) >= 6; }

// Reports that depend on a request's scope: kept in memory only, never in the cache database.
constexpr bool is_scope_bound(InspectCategory c) {
  const std::uint8_t v = code(c);
  return v <= 2 || v == 8 || v == 9 || v == 10;
}

// The category's name, e.g. "dead_code". Every message that shows a category uses it.
std::string_view category_name(InspectCategory c);

// The category named exactly `name` (case-sensitive), or none.
std::optional<InspectCategory> category_from_name(std::string_view name);

// The names of `codes`, in order (repeats kept).
std::vector<std::string_view> category_names(std::span<const InspectCategory> codes);

// The debug form of a list of names, as log lines show it: ["a", "b"] with quotes and backslashes
// escaped; `pretty` puts each element on its own line indented by four spaces, each followed by ",".
std::string debug_names(std::span<const std::string_view> names, bool pretty = false);

// The refusals, each naming the category.
std::string disabled_error(InspectCategory c);             // asked of a scheduler or a run
std::string not_tier2_error(InspectCategory c);            // a Tier-1 code asked of the Tier-2 road
std::string not_active_error(InspectCategory c);           // a disabled job reaching the worker pool
std::string not_active_tier2_scanner_error(InspectCategory c);  // a Tier-2 scan with no scanner

}  // namespace qor::inspect::manager

template <>
struct fmt::formatter<qor::inspect::manager::InspectCategory> : fmt::formatter<std::string_view> {
  auto format(qor::inspect::manager::InspectCategory c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qor::inspect::manager::category_name(c), ctx);
  }
};
