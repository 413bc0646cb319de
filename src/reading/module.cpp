/*
 * Hands the storage root to the URL cache's sweep on configure.
 */
#include "reading/module.h"

#include "url_fetch/cache.h"

namespace qor::reading {

void Module::configure(module::Env& env, const module::ConfigureEvent&) {
  url_fetch::sweep_url_cache_on_configure(env.storage_root);
}

}  // namespace qor::reading
