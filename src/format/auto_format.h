// The formatting step of every edit: after the new text is on disk, run the project's formatter
// on the file and report `formatted` / `format_skipped_reason`. The formatter rewrites the file in
// place; this step never reads or writes the file itself, and never fails: every problem becomes
// a skip reason and a log line (target qor::format). Blocks the caller while the formatter runs,
// at most `formatter_timeout_secs` plus the time to kill it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace qor::format {

struct FormatResult {
  bool formatted = false;  // a formatter ran and exited 0 (whether it changed anything is not known)
  // Present exactly when `formatted` is false: "no_formatter_configured", "unsupported_language",
  // "formatter_not_installed", "timeout", "formatter_excluded_path" or "error".
  std::optional<std::string> format_skipped_reason;
};

FormatResult auto_format(const std::filesystem::path& file, const config::Config& config);

// Whether a formatter's error text says that its own configuration excludes or ignores the file.
bool is_excluded_path_message(std::string_view text);

}  // namespace qor::format
