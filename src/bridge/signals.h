// Signal handling: SIGINT and SIGTERM are turned into bytes on a socket pair by an async-safe
// handler; the signal thread wakes on them, tears down child processes and ends the process with
// 128 plus the signal number, whatever the main thread is doing. The main thread's own shutdown
// does not run in that case.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "module/module.h"

namespace qor::bridge {

// What the signal thread stops before exiting, in order: each module's teardown
// (Module::signal_teardown), given the signal's number.
using SignalTeardowns = std::vector<module::SignalTeardown>;

// Installs the handlers (SIGINT, then SIGTERM) and starts the signal thread. On failure nothing
// stays installed and the error text says why.
tl::expected<void, std::string> install_signal_handling(SignalTeardowns teardowns);

}  // namespace qor::bridge
