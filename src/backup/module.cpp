#include "backup/module.h"

#include "backup/lifecycle.h"
#include "storage/project_key.h"

namespace qor::backup {

// The harness, the project key, the storage root and the shared database, then what is on disk is
// adopted or reloaded. Without a configured storage directory the backups live under the default
// cache root, beside the database: a restart, even after a kill, never costs the way back.
void Module::configure(module::Env& env, const module::ConfigureEvent&) {
  configure_store(store, {config::harness_name(*env.project.harness), storage::project_cache_key(*env.project.root),
                          env.storage_root, env.config.backup_session_max_age_hours, env.state_db});
}

void Module::status(const module::Env&, std::string_view session, nlohmann::json& snapshot) const {
  snapshot["session"]["tracked_files"] = store.tracked_files(session).size();
}

}  // namespace qor::backup
