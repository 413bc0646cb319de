#include "bash_background/module.h"

#include "bash_background/harness_dir.h"

namespace qor::bash_background {

void Module::configure(module::Env& env, const module::ConfigureEvent&) {
  if (env.project.harness) registry->set_harness(*env.project.harness);
  if (env.state_db) {
    registry->set_db(env.state_db);
  } else {
    registry->clear_db();
  }
  registry->set_reminders(env.config.bash_long_running_reminder_enabled,
                          env.config.bash_long_running_reminder_interval_ms);
  if (env.project.harness) prepare_harness_dir(env.storage_root, *env.project.harness);
}

void Module::shutdown(module::Env&) { registry->shutdown(); }

std::optional<module::SignalTeardown> Module::signal_teardown() {
  return [registry = registry](int) { registry->shutdown(); };
}

}  // namespace qor::bash_background
