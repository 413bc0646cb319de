#include "bridge/idle_tick.h"

#include "bridge/file_changes.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include "commands/status.h"  // the snapshot a publishing step pushes is the status command's
#include "context/context.h"
#include "context/callgraph_store_steps.h"
#include "context/semantic_index_steps.h"
#include "lsp/post_edit.h"
#include "support/log.h"
#include "support/log_ctx.h"

namespace qor::bridge {
namespace {

constexpr std::uint64_t kSemanticReadyWaitMs = 600000;
constexpr auto kSemanticReadyPoll = std::chrono::milliseconds(250);

// The steps whose subsystems have not landed yet: each takes its results from its own channel in
// the context once it exists, and publishes the status when they changed it.
void collect_inspect_results(context::AppContext&) {}

// Applies what the language servers pushed since the last tick and traces the rest; a server that
// went away or new diagnostics change the status.
void pump_lsp_events(context::AppContext& ctx) {
  if (!ctx.lsp_manager) return;
  auto drained = lsp::manager::drain_events(*ctx.lsp_manager);
  bool changed = drained.diagnostics_changed;
  for (const auto& ev : drained.events) {
    if (const auto* r = std::get_if<lsp::client::EventServerRequest>(&ev)) {
      log::debug("qor", "[qor-lsp] request {} {} {} {} {}", r->server.kind.debug(), r->server.root.string(),
                 lsp::request_id_debug(r->id), r->method, r->params ? r->params->dump() : "null");
    } else if (const auto* n = std::get_if<lsp::client::EventNotification>(&ev)) {
      log::debug("qor", "[qor-lsp] notification {} {} {} {}", n->server.kind.debug(), n->server.root.string(), n->method,
                 n->params ? n->params->dump() : "null");
    } else if (const auto* x = std::get_if<lsp::client::EventExited>(&ev)) {
      log::info("qor", "{}exited {} {}", log_ctx::session_prefix(), x->server.kind.debug(), x->server.root.string());
      changed = true;
    }
  }
  if (changed) publish_status(ctx);
}

// The status does not report the store, so nothing is published.
void apply_callgraph_build_result(context::AppContext& ctx) {
  context::collect_callgraph_build_result(ctx);
  context::refresh_opened_callgraph_store(ctx);
}

void collect_search_index_results(context::AppContext& ctx) {
  if (search_index::collect_build_result(ctx.search, [&](const auto& p) { return ctx.is_ignored_path(p); })) {
    publish_status(ctx);
  }
}

void collect_semantic_results_and_publish(context::AppContext& ctx) {
  if (context::collect_semantic_index_results(ctx)) publish_status(ctx);
}

void refresh_semantic_corpus_and_publish(context::AppContext& ctx) {
  if (context::refresh_semantic_corpus(ctx)) publish_status(ctx);
}

void drain_file_watcher_and_publish(context::AppContext& ctx) {
  if (drain_file_watcher(ctx)) publish_status(ctx);
}

}  // namespace

void publish_status(context::AppContext& ctx) {
  ctx.status_notifier.publish(commands::status::build_snapshot(ctx, protocol::kDefaultSession));
}

void deliver_configure_warnings(context::AppContext& ctx) {
  auto& warnings = ctx.configure_warnings;
  std::vector<context::ConfigureWarningsMessage> queued;
  std::optional<context::ConfigureWarningsMessage> msg;
  while (warnings.rx.try_recv(msg) == RecvStatus::Value) queued.push_back(std::move(*msg));
  const std::uint64_t current = warnings.generation.load();
  for (auto& m : queued) {
    if (m.generation != current) {
      log::info("qor", "dropping stale configure_warnings for generation {} (current {})", m.generation, current);
      continue;
    }
    if (auto sink = ctx.frame_sink()) (*sink)(std::move(m.frame));
  }
}

std::optional<protocol::BridgeResponse> wait_for_semantic_ready(const std::string& request_id,
                                                                context::AppContext& ctx) {
  if (!std::getenv("QOR_WAIT_FOR_SEMANTIC_READY") || !ctx.config.semantic_search) return std::nullopt;
  std::uint64_t limit_ms = semantic_index::parse_backoff_ms(std::getenv("QOR_WAIT_FOR_SEMANTIC_READY_MS")).value_or(0);
  if (limit_ms == 0) limit_ms = kSemanticReadyWaitMs;
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(limit_ms, std::numeric_limits<std::int64_t>::max())));
  while (true) {
    collect_search_index_results(ctx);
    collect_semantic_results_and_publish(ctx);
    const auto& status = ctx.semantic.status;
    if (!status.is(semantic_index::SemanticIndexStatus::State::Building)) return std::nullopt;
    if (std::chrono::steady_clock::now() - start >= limit) {
      return protocol::BridgeResponse::error(
          request_id, "semantic_index_timeout",
          fmt::format("semantic index did not become ready before semantic_search within {}ms (stage: {})", limit_ms,
                      status.stage));
    }
    std::this_thread::sleep_for(kSemanticReadyPoll);
  }
}

void idle_tick(context::AppContext& ctx) {
  deliver_configure_warnings(ctx);
  collect_search_index_results(ctx);
  apply_callgraph_build_result(ctx);
  collect_semantic_results_and_publish(ctx);
  refresh_semantic_corpus_and_publish(ctx);
  collect_inspect_results(ctx);
  drain_file_watcher_and_publish(ctx);
  // Again, so that the changes the file watcher queued go out in the same tick.
  refresh_semantic_corpus_and_publish(ctx);
  pump_lsp_events(ctx);
}

}  // namespace qor::bridge
