// The inspect command's answer, built from the six categories' results: a compact summary per
// category, drill-down lists for the sections asked for (cut to topK), a plain-text digest for the
// agent, and the scanners' state (which categories are stale, pending, failed or disabled, when
// Tier 2 last ran in full and why it was last triggered).
//
// Category reports come from several builders and from the cache, possibly written by another
// version, so every member is read defensively: a missing or mistyped member reads as 0, "?", the
// empty text, an empty array or object, or the status "pending". Nothing here fails.
//
// It computes nothing and reads no file: the caller hands in the last full run and the trigger
// reason. Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/run/category.h"
#include "inspect/run/manager.h"

namespace qor::inspect::report {

using manager::CategoryResult;
using manager::InspectCategory;

// One result per enabled category (a missing one reads as pending in the summary only).
using Results = std::map<InspectCategory, CategoryResult>;

struct ScannerFacts {
  // The largest last-full-run time stored for the three Tier-2 categories, if any.
  std::optional<std::int64_t> tier2_last_run;
  // "debounce", "ceiling", "pull" or "configure_warm"; none when no trigger was recorded.
  std::optional<std::string> trigger_reason;
};

// The six categories always listed as disabled, in this order.
inline constexpr std::string_view kDisabledCategories[] = {"complexity",      "circular_deps",      "outdated_deps",
                                                           "vulnerabilities", "test_coverage_gaps", "api_surface"};

// The answer's body: "summary", "text", "scanner_state", and "details" when `sections` names any
// category. `top_k` is 1..=100.
nlohmann::json assemble_response(const Results& results, const std::set<InspectCategory>& sections,
                                 std::uint32_t top_k, const ScannerFacts& facts);

// One category report reduced to its summary; `report` null when there is none.
nlohmann::json summarize_section(InspectCategory category, const nlohmann::json* report);

// {"status": status}.
nlohmann::json status_summary(std::string_view status);

// The elements a section's item lines come from: the section's details when they are a non-empty
// array, else its summary's "top" array (even empty); null when neither exists.
const nlohmann::json* section_items(const nlohmann::json& summary, const nlohmann::json& details,
                                    std::string_view key);

// Appends the digest lines of a symbol section ("Dead code", "Unused exports"): its status, or its
// count with the languages that contribute most, then one "  file::symbol" line per item.
void push_section_lines(std::vector<std::string>& lines, std::string_view label, const nlohmann::json& summary,
                        const nlohmann::json& details, std::string_view key);

// The count of a report member: its value when a non-negative integer written without fraction or
// exponent, else 0.
std::uint64_t count_of(const nlohmann::json& report, std::string_view key);

}  // namespace qor::inspect::report
