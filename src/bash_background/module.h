// The background task runtime's module: shell tasks that run in pipes or pseudo-terminals and
// report when they end. It owns the task registry for the whole run. Configure hands the registry
// the harness, the state database and the reminder settings, moves legacy task bundles into the
// harness's directory and replays the tasks an earlier bridge left to the configuring session; shutdown and the signal thread stop the registry without killing any
// task. Its command is bash; every other response of a session lists the session's finished tasks
// until the agent acknowledges them.
//
// Threading: main thread only; the registry is shared with its own threads.
#pragma once

#include <memory>

#include "bash_background/registry.h"
#include "module/module.h"

namespace qor::bash_background {

class Module final : public module::Module {
 public:
  explicit Module(std::shared_ptr<bridge::FrameSinkSlot> frame_sink)
      : registry(std::make_shared<BgTaskRegistry>(std::move(frame_sink))) {}
  std::string_view name() const override { return "bash_background"; }
  // Defined beside the handlers, in commands/tables/.
  void register_commands(module::CommandTable& table) const override;
  void configure(module::Env& env, const module::ConfigureEvent& event) override;
  // "bg_completions": the session's queued completions, when there are any. The request loop
  // leaves out the commands that must not carry them.
  void decorate(module::Env& env, std::string_view command, std::string_view session,
                nlohmann::json& body) override;
  void shutdown(module::Env& env) override;
  std::optional<module::SignalTeardown> signal_teardown() override;

  const std::shared_ptr<BgTaskRegistry> registry;
};

}  // namespace qor::bash_background
