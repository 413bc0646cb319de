// "inspect": the agent's code-health report (inspect/report.h) over six categories: diagnostics,
// metrics and to-dos computed during the call, dead code, unused exports and duplicates read from
// the inspection cache as the background scans left them, never scanned here. "inspect_tier2_run":
// queues those background scans now.
//
// Both commands take their categories through one parser, with one wording of its refusals.
//
// Main thread only. `inspect` blocks it while the language servers are asked for diagnostics and
// while metrics and to-dos run on the inspection pool (at most the manager's wait limit each).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "inspect/run/category.h"
#include "inspect/run/job.h"
#include "inspect/run/scope.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::inspect {

using qor::inspect::manager::InspectCategory;
using CategorySet = std::set<InspectCategory>;

inline constexpr std::uint32_t kDefaultTopK = 20;
inline constexpr std::uint32_t kMaxTopK = 100;

struct InspectParams {
  std::uint32_t top_k = kDefaultTopK;  // 1..=100
  CategorySet sections;                // the sections to drill into; empty: none
  // The "scope" value when one was given (a non-empty array, a non-blank string, any other non-null
  // value); its shape is checked only after the configure check.
  std::optional<nlohmann::json> scope;
};

struct Tier2RunParams {
  CategorySet categories;  // empty: the default run list
};

// "topK" (or "top_k" when "topK" is absent): absent, null or a blank string give 20, an integer of
// at least 1 is capped at 100; anything else is refused.
tl::expected<std::uint32_t, std::string> parse_top_k(const nlohmann::json& params);

// The categories a "sections" value (or "categories" of inspect_tier2_run) names: a name or an
// array of names; null entries and blank names are skipped, names are trimmed and matched exactly.
tl::expected<CategorySet, std::string> parse_sections(const nlohmann::json* value);
// Adds what one trimmed name stands for ("all": the six enabled categories); the refusal otherwise.
std::optional<std::string> add_section(std::string_view name, CategorySet& set);

// Whether "scope" counts as given: a non-empty array, a non-blank string, any other non-null value.
bool scope_given(const nlohmann::json* value);
// The scope's entries as written (blank strings and null array entries dropped), or the refusal of
// a value of another shape.
tl::expected<std::vector<std::string>, std::string> scope_entries(const nlohmann::json& value);

tl::expected<InspectParams, protocol::BridgeResponse> read_inspect_params(const protocol::RawRequest& req);
tl::expected<Tier2RunParams, protocol::BridgeResponse> read_tier2_run_params(const protocol::RawRequest& req);

// What the runs of one call are handed: the project root (canonical where possible), the harness's
// inspect directory, a configuration snapshot and the shared symbol cache. Refused with
// "not_configured" before configure.
tl::expected<qor::inspect::manager::InspectContext, protocol::BridgeResponse> inspect_job_context(
    const std::string& request_id, context::AppContext& ctx);

// The request's scope: the whole project when "scope" was not given; else its entries, each taken
// as written when absolute and joined onto the project root otherwise, checked by the context's
// path rules (whose refusal is the answer) and canonicalised where they exist.
tl::expected<qor::inspect::manager::InspectScope, protocol::BridgeResponse> resolve_scope(
    const std::string& request_id, const std::optional<nlohmann::json>& scope,
    const std::filesystem::path& project_root, const context::AppContext& ctx);

// The run list of inspect_tier2_run: the default three when nothing was named, else the named
// Tier-2 categories in code order (possibly none).
std::vector<InspectCategory> tier2_run_list(const CategorySet& categories);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const InspectParams& p, context::AppContext& ctx);
protocol::BridgeResponse handle_tier2_run(const protocol::RawRequest& req, const Tier2RunParams& p,
                                          context::AppContext& ctx);

}  // namespace qor::commands::inspect
