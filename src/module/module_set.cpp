/*
 * Runs each step as one loop over the ordered modules and joins their answers into one result. A
 * tick passes one report through every collect and then every settle; changes a collect leaves in
 * it are delivered to all modules before the next collect runs. Delivery also empties them from
 * the report, which keeps the following collects from handing them out again.
 */
#include "module/module_set.h"

#include <algorithm>

#include "support/log.h"

namespace qor::module {

void ModuleSet::register_commands(CommandTable& table) const {
  for (const auto& m : modules_) m->register_commands(table);
}

void ModuleSet::configure(Env& env, const ConfigureEvent& event) {
  for (const auto& m : modules_) m->configure(env, event);
}

void ModuleSet::hand_out_changes(Env& env, TickReport& report) {
  if (report.ignore_rules_changed) {
    report.ignore_rules_changed = false;
    // Without a root there is no file set whose rules could have changed.
    if (env.project.root) {
      for (const auto& m : modules_) {
        if (m->ignore_rules_changed(env)) report.status_changed = true;
      }
    }
  }
  if (report.changed_files.empty()) return;
  // `changes` only refers to `paths` and `list`, which end with this call, so a module that needs
  // the paths later must copy them.
  const std::set<std::filesystem::path> paths = std::move(report.changed_files);
  report.changed_files.clear();
  const std::vector<std::filesystem::path> list(paths.begin(), paths.end());
  const FileChanges changes{paths, list};
  for (const auto& m : modules_) {
    if (m->files_changed(env, changes)) report.status_changed = true;
  }
  report.files_changed_count += paths.size();
  log::info("qor", "invalidated {} files", paths.size());
}

bool ModuleSet::tick(Env& env) {
  TickReport report;
  for (const auto& m : modules_) {
    m->collect(env, report);
    // With three modules, changes the second one collects reach the third before its own collect
    // has run.
    if (report.ignore_rules_changed || !report.changed_files.empty()) hand_out_changes(env, report);
  }
  for (const auto& m : modules_) m->settle(env, report);
  return report.status_changed;
}

bool ModuleSet::collect_builds(Env& env) {
  bool changed = false;
  for (const auto& m : modules_) {
    // Called before `changed` is looked at, so a module is still polled after an earlier one
    // reported a change.
    if (m->collect_builds(env)) changed = true;
  }
  return changed;
}

void ModuleSet::status(const Env& env, std::string_view session, nlohmann::json& snapshot) const {
  for (const auto& m : modules_) m->status(env, session, snapshot);
}

void ModuleSet::decorate(Env& env, std::string_view command, std::string_view session, nlohmann::json& body) {
  for (const auto& m : modules_) m->decorate(env, command, session, body);
}

std::optional<WarmupArea> ModuleSet::warmup_area(const Env& env, std::string_view area) const {
  for (const auto& m : modules_) {
    if (auto found = m->warmup_area(env, area)) return found;
  }
  return std::nullopt;
}

void ModuleSet::shutdown(Env& env) {
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) (*it)->shutdown(env);
}

std::vector<SignalTeardown> ModuleSet::signal_teardowns() {
  std::vector<SignalTeardown> out;
  for (const auto& m : modules_) {
    if (auto t = m->signal_teardown()) out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace qor::module
