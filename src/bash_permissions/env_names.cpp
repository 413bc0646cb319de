/*
 * Tests an environment name against an exact, case-sensitive list, one prefix and two forbidden
 * characters; true means the name is refused.
 */
#include "bash_permissions/env_names.h"

#include <algorithm>
#include <iterator>

namespace qor::bash_permissions {

bool is_blocked_env_name(std::string_view key) {
  static constexpr std::string_view kBlocked[] = {
      "BASHOPTS",        "BASH_ENV",   "DYLD_FALLBACK_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES",
      "DYLD_LIBRARY_PATH", "ENV",      "IFS",                        "LD_AUDIT",
      "LD_LIBRARY_PATH", "LD_PRELOAD", "PATH",                       "PS4",
      "SHELLOPTS",
  };
  // The explicit length 2 keeps the NUL in the searched set; a plain C string would end after "=".
  if (key.empty() || key.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return true;
  if (key.starts_with("BASH_FUNC_")) return true;
  return std::find(std::begin(kBlocked), std::end(kBlocked), key) != std::end(kBlocked);
}

}  // namespace qor::bash_permissions
