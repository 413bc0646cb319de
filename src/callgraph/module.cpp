/*
 * Configuring puts a new graph in place for the root, and later change events only invalidate
 * entries in it, doing nothing before the first configure.
 */
#include "callgraph/module.h"

#include "parser/languages.h"

namespace qor::callgraph {

// emplace destroys any previous graph, so no reference into it survives this call.
void Module::configure(module::Env& env, const module::ConfigureEvent&) { graph.emplace(*env.project.root); }

bool Module::files_changed(module::Env&, const module::FileChanges& changes) {
  if (!graph) return false;
  for (const auto& p : changes.paths)
    if (parser::is_source_path(p.native())) graph->invalidate_file(p);
  return false;
}

bool Module::ignore_rules_changed(module::Env& env) {
  if (!graph) return false;
  const std::filesystem::path& root = *env.project.root;
  graph->invalidate_file(root / ".gitignore");
  graph->invalidate_file(root / ".qorignore");
  return false;
}

}  // namespace qor::callgraph
