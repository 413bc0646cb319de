/*
 * Runs the staging sweep on configure; the project's harness must be set by then.
 */
#include "migrate_storage/module.h"

#include "migrate_storage/status.h"

namespace qor::migrate_storage {

void Module::configure(module::Env& env, const module::ConfigureEvent&) {
  sweep_staging_on_configure(env.storage_root, *env.project.harness);
}

}  // namespace qor::migrate_storage
