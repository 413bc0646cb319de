// "grep": the agent's lexical search over the project's text files, answered with the matches,
// the counts, the index state and a compact text rendering.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::grep {

struct GrepParams {
  std::string pattern;                // required
  bool case_sensitive = true;         // a non-boolean counts as absent
  std::vector<std::string> include;   // text (comma-separated) or array of texts
  std::vector<std::string> exclude;
  std::uint64_t max_results = 100;    // a negative, fractional or non-number value counts as absent
  std::optional<nlohmann::json> path; // text, array of texts or null; resolved by the search road
};
tl::expected<GrepParams, protocol::BridgeResponse> read_grep_params(const protocol::RawRequest& req);

// The patterns of "include" or "exclude": a text is split at the commas outside braces ("src/**,
// *.{ts,tsx}" → "src/**", "*.{ts,tsx}"; pieces trimmed, empty ones dropped), an array's texts are
// split and joined, anything else gives none.
std::vector<std::string> read_glob_list(const nlohmann::json& params, std::string_view name);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const GrepParams& p, context::AppContext& ctx);

}  // namespace qor::commands::grep
