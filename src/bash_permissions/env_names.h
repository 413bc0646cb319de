// The environment names a shell request may not set: beside the scan because they would make bash
// run something other than the line the scan read and the harness approved.
#pragma once

#include <string_view>

namespace qor::bash_permissions {

// Whether an `env` key could make bash run something other than the line the harness approved:
// the loader and shell start-up variables, exported functions, option sets, the trace prompt, and
// keys that are not one variable (empty, or holding "=" or NUL).
bool is_blocked_env_name(std::string_view key);

}  // namespace qor::bash_permissions
