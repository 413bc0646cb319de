// The one-shot storage migration mode of the command line: argument parsing here; the migration
// itself runs under its own lock and reports an exit code 0 to 5.
#pragma once

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace qor::migrate_storage {

struct MigrateArgs {
  std::string to;
  std::optional<std::string> from;
  std::optional<std::string> log;
  config::Harness harness = config::Harness::OpenCode;
  bool status = false;
};

extern const std::string_view kUsage;

// Parses the arguments that follow "migrate-storage". The error is the whole text to print
// (help included), without the final newline.
tl::expected<MigrateArgs, std::string> parse_args(const std::vector<std::string>& args);

}  // namespace qor::migrate_storage
