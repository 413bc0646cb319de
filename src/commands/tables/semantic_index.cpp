// The commands of semantic_index::Module, and semantic_search's wait for a building index.
#include "semantic_index/module.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include "commands/semantic_search.h"
#include "context/context.h"
#include "context/status.h"
#include "search_index/module.h"

namespace qor::semantic_index {
namespace {

constexpr std::uint64_t kSemanticReadyWaitMs = 600000;
constexpr auto kSemanticReadyPoll = std::chrono::milliseconds(250);

// With QOR_WAIT_FOR_SEMANTIC_READY set and semantic search on: folds finished builds until the
// semantic index stops building, or answers with the time-out error once
// QOR_WAIT_FOR_SEMANTIC_READY_MS (600000 when unset, unreadable or 0) have passed.
std::optional<protocol::BridgeResponse> wait_for_semantic_ready(const protocol::RawRequest& req,
                                                                context::AppContext& ctx) {
  // Only the presence of the variable counts: getenv returns a non-null pointer for an empty value
  // or "0" too, so either of those still turns the wait on.
  if (!std::getenv("QOR_WAIT_FOR_SEMANTIC_READY") || !ctx.config.semantic_search) return std::nullopt;
  std::uint64_t limit_ms = parse_backoff_ms(std::getenv("QOR_WAIT_FOR_SEMANTIC_READY_MS")).value_or(0);
  if (limit_ms == 0) limit_ms = kSemanticReadyWaitMs;
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(limit_ms, std::numeric_limits<std::int64_t>::max())));
  auto& semantic = ctx.module<Module>();
  while (true) {
    module::Env env = ctx.env();
    // Both results are stored before they are tested. Calling the two functions inside the ||
    // below would skip the semantic index's builds whenever the search index had changed.
    const bool search_changed = ctx.module<search_index::Module>().collect_builds(env);
    const bool semantic_changed = semantic.collect_builds(env);
    if (search_changed || semantic_changed) context::publish_status(ctx);
    const auto& status = semantic.state.status;
    // Any state other than Building ends the wait, a failed build included, and nullopt lets the
    // handler give the answer. The state is tested before the deadline, so an index that finishes
    // during the last sleep is still searched rather than reported as timed out.
    if (!status.is(SemanticIndexStatus::State::Building)) return std::nullopt;
    if (std::chrono::steady_clock::now() - start >= limit) {
      return protocol::BridgeResponse::error(
          req.id, "semantic_index_timeout",
          fmt::format("semantic index did not become ready before semantic_search within {}ms (stage: {})", limit_ms,
                      status.stage));
    }
    // The clock is read only between sleeps, so the time-out answer can come about one poll
    // interval later than the limit it names.
    std::this_thread::sleep_for(kSemanticReadyPoll);
  }
}

}  // namespace

void Module::register_commands(module::CommandTable& table) const {
  // The wait goes in as an extra last argument after the handler, and the options are left empty,
  // so no path keys are set for this command.
  table.add<commands::semantic_search::SemanticSearchParams>(
      "semantic_search", {}, commands::semantic_search::read_semantic_search_params, commands::semantic_search::handle,
      wait_for_semantic_ready);
}

}  // namespace qor::semantic_index
