// The background task runtime's module: shell tasks that run in pipes or pseudo-terminals and
// report when they end. It joins the bridge's life here (configure, the idle tick, the response
// decorations, shutdown and the signal thread's teardown); it has no state yet.
//
// Threading: main thread only.
#pragma once

#include "module/module.h"

namespace qor::bash_background {

class Module final : public module::Module {
 public:
  std::string_view name() const override { return "bash_background"; }
};

}  // namespace qor::bash_background
