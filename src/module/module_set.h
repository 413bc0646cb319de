// ModuleSet: every subsystem's Module in one ordered list, and the loops that call their steps.
// The order of the list is the order of every step: configure, both passes of the idle tick, the
// hand-out of file changes and of an ignore-rule change, status and decorations; shutdown runs in
// the reverse order, so what started last stops first. Steps of two modules that share nothing
// commute; where one step must see another's effect, the list's order says so.
//
// Threading: main thread only, like the context that owns the set.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "module/module.h"

namespace qor::module {

class ModuleSet {
 public:
  ModuleSet() = default;
  ModuleSet(const ModuleSet&) = delete;
  ModuleSet& operator=(const ModuleSet&) = delete;

  // Appends a module: its place in the list is its place in every step.
  template <class M, class... Args>
  M& add(Args&&... args) {
    auto owned = std::make_unique<M>(std::forward<Args>(args)...);
    M& m = *owned;
    modules_.push_back(std::move(owned));
    return m;
  }

  // The module of type M; a module the set lacks is a programming error (std::logic_error).
  template <class M>
  M& get() const {
    for (const auto& m : modules_) {
      if (auto* found = dynamic_cast<M*>(m.get())) return *found;
    }
    throw std::logic_error(std::string("no module of type ") + typeid(M).name());
  }

  const std::vector<std::unique_ptr<Module>>& modules() const { return modules_; }

  void register_commands(CommandTable& table) const;
  void configure(Env& env, const ConfigureEvent& event);
  // One idle tick (both passes, with the file changes handed out between a module's collect and
  // the next one's). True when the status changed.
  bool tick(Env& env);
  // Folds finished builds only, in every module (the warm-up mode's polling turn, a wait for one
  // index): no file changes, no retries. True when the status changed.
  bool collect_builds(Env& env);
  void status(const Env& env, std::string_view session, nlohmann::json& snapshot) const;
  void decorate(Env& env, std::string_view command, std::string_view session, nlohmann::json& body);
  std::optional<WarmupArea> warmup_area(const Env& env, std::string_view area) const;
  void shutdown(Env& env);
  std::vector<SignalTeardown> signal_teardowns();

 private:
  // Hands an ignore-rule change and then the changed files of `report` to every module, and empties
  // both.
  void hand_out_changes(Env& env, TickReport& report);

  std::vector<std::unique_ptr<Module>> modules_;
};

}  // namespace qor::module
