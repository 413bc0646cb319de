// The idle tick: between requests the main thread folds the results of background work into the
// context: first the configure warnings, then every module's steps in the module set's order
// (module/module_set.h). Runs when the loop's wait for a line times out and before every parsed
// request; never blocks and never fails. The status is published once at its end when a step
// changed what the status reports.
#pragma once

namespace qor::context {
class AppContext;
}

namespace qor::bridge {

void idle_tick(context::AppContext& ctx);

// The first step alone; also run after every written response, so warnings queued while configure ran
// follow its answer at once.
void deliver_configure_warnings(context::AppContext& ctx);

}  // namespace qor::bridge
