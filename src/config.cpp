/*
 * Converts between a harness kind and its name; parsing is case-sensitive, so "Pi" gives nullopt.
 */
#include "config.h"

namespace qor::config {

std::string_view harness_name(Harness h) { return h == Harness::OpenCode ? "opencode" : "pi"; }

std::optional<Harness> parse_harness(std::string_view name) {
  if (name == "opencode") return Harness::OpenCode;
  if (name == "pi") return Harness::Pi;
  return std::nullopt;
}

}  // namespace qor::config
