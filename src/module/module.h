// Module: the one narrow interface through which a subsystem takes part in the bridge's life.
// Each subsystem folder holds one Module subclass that owns the subsystem's state and its steps;
// the context keeps every module in one ordered set (module_set.h) and calls the steps below from
// its lists, so `configure`, the idle tick, the file-change handling, `status` and shutdown read as
// one loop each and a new subsystem joins by one line in that set.
//
// Lifetime: constructed with the context, before any request; `register_commands` once at
// start-up; then the steps, each on the main thread, between requests or inside one; `shutdown`
// once at the end. A step receives the facilities it may use (Env: the configuration, the project
// identity, the storage locations, the ignore rules, the shared symbol cache, the state database,
// the frame sink), never the whole application context, and never another module.
//
// Threading: every step runs on the main thread and must not block; work that takes long runs on a
// thread the module owns and comes back through a channel its `collect` step drains.
// `signal_teardown` is the exception: what it returns runs on the signal thread.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "module/command_table.h"
#include "module/env.h"

namespace qor::module {

// What configure hands each module once the request was validated and the new configuration and
// project identity are installed (Env holds both). A step never fails the request: it logs and
// degrades.
struct ConfigureEvent {
  const config::Config& previous;  // the configuration before this configure
  bool same_root = false;          // the previous configure named the same project root
  bool home_root = false;          // the root is the user's home directory: never walked or watched
  nlohmann::json& answer;          // members a step reports in configure's answer
};

// One idle tick's record, handed along its steps in order.
struct TickReport {
  // Something the status reports changed; the tick publishes the status once at its end.
  bool status_changed = false;
  // Filled by the file watcher's drain: the ignore rules changed (and were rebuilt before the
  // changed paths were filtered), and the project files that changed. The set hands both to every
  // module before the next step runs.
  bool ignore_rules_changed = false;
  std::set<std::filesystem::path> changed_files;
  // How many files changed in this tick, once the changes were handed out (0 when none).
  std::size_t files_changed_count = 0;
};

// The changed project files of one tick, canonical, filtered, sorted.
struct FileChanges {
  const std::set<std::filesystem::path>& paths;
  const std::vector<std::filesystem::path>& list;  // the same paths, as a list
};

// One area of the warm-up mode (`qor warmup`): its state in one polling turn.
struct WarmupArea {
  enum class State { Building, Ready, Disabled, Failed };
  State state = State::Disabled;
  std::string detail;  // what is building, or why it failed
};

// What the signal thread runs, given the signal's number, before the process exits (kill
// children, close descriptors). It must only touch what it captured.
using SignalTeardown = std::function<void(int signal)>;

class Module {
 public:
  virtual ~Module() = default;

  // The subsystem's name, as its folder says.
  virtual std::string_view name() const = 0;

  // The module's commands with their parameter readers; once, at start-up.
  virtual void register_commands(CommandTable&) const {}

  // Configure: forget the previous project's state and start this one's work.
  virtual void configure(Env&, const ConfigureEvent&) {}

  // Idle tick, first pass: fold what background work delivered since the last tick.
  virtual void collect(Env&, TickReport&) {}
  // Idle tick, second pass, after the file changes of this tick reached every module.
  virtual void settle(Env&, TickReport&) {}
  // The project files that changed (outside qor or by qor's own edits). True when the status
  // changed.
  virtual bool files_changed(Env&, const FileChanges&) { return false; }
  // The project's ignore rules changed (already rebuilt): re-derive what depends on the file set
  // as a whole. True when the status changed.
  virtual bool ignore_rules_changed(Env&) { return false; }

  // Adds the module's members to a status snapshot; reads only.
  virtual void status(const Env&, std::string_view /*session*/, nlohmann::json& /*snapshot*/) const {}
  // Adds members to a command's success body (the request loop's decorations).
  virtual void decorate(Env&, std::string_view /*command*/, std::string_view /*session*/,
                        nlohmann::json& /*body*/) {}

  // Folds what finished builds delivered, and nothing else: no file changes, no retries (the
  // warm-up mode's polling turn, a command's wait for one index). True when the status changed.
  virtual bool collect_builds(Env&) { return false; }
  // The warm-up mode's area of this module, by the area's name; nothing when it is not this
  // module's.
  virtual std::optional<WarmupArea> warmup_area(const Env&, std::string_view /*area*/) const { return std::nullopt; }

  // Once, when the bridge ends normally (in the reverse of the set's order).
  virtual void shutdown(Env&) {}
  // What the signal thread must stop before the process exits; asked once at start-up.
  virtual std::optional<SignalTeardown> signal_teardown() { return std::nullopt; }
};

}  // namespace qor::module
