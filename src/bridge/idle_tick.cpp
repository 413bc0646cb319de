/*
 * Sends queued configure warnings to the context's frame sink before the modules' steps run, and
 * publishes the status if those report a change.
 */
#include "bridge/idle_tick.h"

#include "context/context.h"
#include "context/status.h"

namespace qor::bridge {

void deliver_configure_warnings(context::AppContext& ctx) {
  format::probe::deliver_configure_warnings(ctx.configure_warnings, *ctx.frame_sink_slot);
}

void idle_tick(context::AppContext& ctx) {
  deliver_configure_warnings(ctx);
  module::Env env = ctx.env();
  if (ctx.modules.tick(env)) context::publish_status(ctx);
}

}  // namespace qor::bridge
