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

#include "bash_rewrite/rules.h"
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

// The answer to a shell grep or rg line the rewrite rules ran through `handle`: the matches' text
// as the shell's output with a line sending the agent to the search tool, or, when the search
// failed, the reason the rewrite steps aside.
bash_rewrite::rules::RewriteOutcome bash_grep_output(protocol::BridgeResponse response, const context::AppContext& ctx);

}  // namespace qor::commands::grep
