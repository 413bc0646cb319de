/*
 * Connects the checkpoint store to the module hooks: configuration points its lock at the project,
 * and status reports its counts.
 */
#include "checkpoint/module.h"

namespace qor::checkpoint {

void Module::configure(module::Env& env, const module::ConfigureEvent&) {
  store.set_lock_path(*env.project.checkpoint_lock_path);
}

void Module::status(const module::Env&, std::string_view session, nlohmann::json& snapshot) const {
  snapshot["checkpoints_total"] = store.total();
  snapshot["session"]["checkpoints"] = store.count(session);
}

}  // namespace qor::checkpoint
