/*
 * Passes project configuration, file changes and status requests on to the symbol cache held by
 * env, keeping no state of its own.
 */
#include "parser/module.h"

#include "parser/symbol_cache.h"

namespace qor::parser {

void Module::configure(module::Env& env, const module::ConfigureEvent&) { env.symbol_cache->clear(); }

bool Module::files_changed(module::Env& env, const module::FileChanges& changes) {
  env.symbol_cache->forget(changes.paths);
  return false;
}

void Module::status(const module::Env& env, std::string_view, nlohmann::json& snapshot) const {
  env.symbol_cache->add_status(snapshot);
}

}  // namespace qor::parser
