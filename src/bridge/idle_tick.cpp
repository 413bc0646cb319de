#include "bridge/idle_tick.h"

#include "bridge/file_changes.h"
#include "commands/status.h"
#include "context/context.h"
#include "support/log.h"

namespace qor::bridge {

void publish_status(context::AppContext& ctx) {
  ctx.status_notifier.publish(commands::status::build_snapshot(ctx, protocol::kDefaultSession));
}

void deliver_configure_warnings(context::AppContext& ctx) {
  std::vector<context::ConfigureWarningsMessage> queued;
  std::optional<context::ConfigureWarningsMessage> msg;
  while (ctx.configure_warnings_rx.try_recv(msg) == RecvStatus::Value) queued.push_back(std::move(*msg));
  const std::uint64_t current = ctx.configure_generation.load();
  for (auto& m : queued) {
    if (m.generation != current) {
      log::info("qor", "dropping stale configure_warnings for generation {} (current {})", m.generation, current);
      continue;
    }
    if (auto sink = ctx.frame_sink()) (*sink)(std::move(m.frame));
  }
}

void idle_tick(context::AppContext& ctx) {
  // 1.
  deliver_configure_warnings(ctx);
  // 2. Search-index build results.
  // 3. A finished call-graph store build and the changes made during it.
  // 4. Semantic-index build results.
  // 5. Semantic corpus refresh.
  // 6. Inspection results.
  // 7. The project file watcher.
  if (drain_file_watcher(ctx)) publish_status(ctx);
  // 8. Semantic corpus refresh again, for the changes step 7 queued.
  // 9. Language-server events.
  // Each step joins here, in this order, with its subsystem.
}

}  // namespace qor::bridge
