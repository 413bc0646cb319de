/*
 * Connects the task registry to the module life cycle. Configure applies the settings before it
 * replays stored tasks, so replay meets a registry that is already set up. Decorate copies queued
 * completions into a response body, and ordinary shutdown and signal teardown end in the same
 * registry call.
 */
#include "bash_background/module.h"

#include "bash_background/harness_dir.h"
#include "bash_background/replay.h"
#include "bash_background/snapshot.h"
#include "storage/layout.h"
#include "support/log.h"
#include "support/log_ctx.h"
#include "support/protocol.h"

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
  // Directory and replay both depend on the harness, so without one configure stops here, with the
  // settings above applied.
  if (!env.project.harness) return;
  prepare_harness_dir(env.storage_root, *env.project.harness);
  // The tasks an earlier bridge left to the session that configures, of this project only.
  const std::string session = log_ctx::current_session().value_or(std::string(protocol::kDefaultSession));
  if (auto replayed = replay_tasks(*registry, storage::harness_dir(env.storage_root, *env.project.harness), session,
                                   env.config.project_root);
      !replayed) {
    log::warn(kLogTarget, "failed to replay background bash tasks: {}", replayed.error());
  }
}

void Module::decorate(module::Env&, std::string_view, std::string_view session, nlohmann::json& body) {
  const std::vector<BgCompletion> queued = registry->drain_completions(session);
  // With nothing queued the body gets no key at all, not an empty list.
  if (queued.empty()) return;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : queued) list.push_back(completion_json(c));
  body["bg_completions"] = std::move(list);
}

void Module::shutdown(module::Env&) { registry->shutdown(); }

std::optional<module::SignalTeardown> Module::signal_teardown() {
  // The callable holds its own shared pointer, so the registry stays alive as long as the callable
  // does.
  return [registry = registry](int) { registry->shutdown(); };
}

}  // namespace qor::bash_background
