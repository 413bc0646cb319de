// The commands of bash_background::Module.
#include "bash_background/module.h"

#include "context/context.h"

#include "commands/bash.h"
#include "commands/bash_drain_completions.h"
#include "commands/bash_kill.h"
#include "commands/bash_notify.h"
#include "commands/bash_promote.h"
#include "commands/bash_status.h"
#include "commands/bash_write.h"

namespace qor::bash_background {

// Most entries here pass Decorations::None; bash and bash_kill leave that option at its default.
// The drain is the one command registered without a parameter reader.
void Module::register_commands(module::CommandTable& table) const {
  // The shell would read its line only up to a NUL, while the permission scan judged all of it.
  table.add<commands::bash::BashParams>("bash", {.path_keys = {"command", "workdir"}}, commands::bash::read_bash_params,
                                        commands::bash::handle);
  table.add<commands::bash_status::BashStatusParams>("bash_status", {.decorations = module::Decorations::None},
                                                     commands::bash_status::read_bash_status_params,
                                                     commands::bash_status::handle);
  // Empty options mean no path keys and default decorations, unlike the entries on either side.
  table.add<commands::bash_kill::BashKillParams>("bash_kill", {}, commands::bash_kill::read_bash_kill_params,
                                                 commands::bash_kill::handle);
  table.add<commands::bash_write::BashWriteParams>("bash_write", {.decorations = module::Decorations::None},
                                                   commands::bash_write::read_bash_write_params,
                                                   commands::bash_write::handle);
  table.add<commands::bash_notify::BashNotifyParams>("bash_notify", {.decorations = module::Decorations::None},
                                                     commands::bash_notify::read_bash_notify_params,
                                                     commands::bash_notify::handle);
  // No header named after this namespace is included here, so its declarations arrive through one
  // of the headers above. It has its own parameter type and does not reuse that of bash_notify.
  table.add<commands::bash_unnotify::BashUnnotifyParams>("bash_unnotify", {.decorations = module::Decorations::None},
                                                         commands::bash_unnotify::read_bash_unnotify_params,
                                                         commands::bash_unnotify::handle);
  table.add<commands::bash_promote::BashPromoteParams>("bash_promote", {.decorations = module::Decorations::None},
                                                       commands::bash_promote::read_bash_promote_params,
                                                       commands::bash_promote::handle);
  // The queue is all the drain reads.
  table.add_plain("bash_drain_completions", {.decorations = module::Decorations::None},
                  [](const protocol::RawRequest& req, context::AppContext& ctx) {
                    // This handler takes the registry instead of the context, so the lambda adapts
                    // it to the signature add_plain expects. The module is looked up when a drain
                    // runs, not at registration, and the registry is dereferenced directly, so it
                    // must exist by then.
                    return commands::bash_drain_completions::handle(req, *ctx.module<Module>().registry);
                  });
  // The acknowledgement carries parameters, so it needs add and a reader where the drain uses
  // add_plain. Both handlers live in the same namespace, which is why this one is called
  // handle_ack.
  table.add<commands::bash_drain_completions::BashAckCompletionsParams>(
      "bash_ack_completions", {.decorations = module::Decorations::None},
      commands::bash_drain_completions::read_ack_params, commands::bash_drain_completions::handle_ack);
}

}  // namespace qor::bash_background
