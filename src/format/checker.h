// The full check of an edited file: in validation mode "full", after the file is written and
// formatted, the project's type checker or linter examines it and its findings about that file
// become `validation_errors`.
//
// Which checker: the user's `checker` setting for the file's language key when it has an entry
// (its value alone decides), otherwise evidence in the project root (biome.json, tsconfig.json,
// pyrightconfig.json, ruff.toml, Cargo.toml, go.mod ...). tsc, tsgo and cargo check the whole
// project; the others get the edited file (go vet and staticcheck its package directory).
//
// The step never fails the edit and never changes the file: every problem (no checker, not
// installed, time-out, a checker that failed without findings) becomes `validate_skipped_reason`
// and a log line (target qor::format). It blocks its caller for at most the checker time limit
// (`checker_timeout_secs`) plus the time to kill the checker's process group.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "format/checker_output.h"
#include "format/select.h"
#include "parser/languages.h"

namespace qor::format {

using CheckerSelection = ToolSelection;

// The checkers the files in `root` call for, for a language, in the order they are tried.
std::vector<DetectedTool> detect_checkers(parser::LangId lang, const std::optional<std::filesystem::path>& root);
// Whether a `checker` setting value names a checker we can run.
bool is_named_checker(std::string_view name);

// Chooses and locates the checker for `file` of language `lang` (through the 60 s tool lookup
// cache). Reads `checker` and `project_root` of the configuration.
CheckerSelection select_checker(const std::filesystem::path& file, parser::LangId lang,
                                const config::Config& config);

struct FullCheckResult {
  std::vector<ValidationError> validation_errors;
  // "unsupported_language", "no_checker_configured", "checker_not_installed", "timeout" or
  // "error"; absent when the check completed (even with no findings).
  std::optional<std::string> validate_skipped_reason;
};

FullCheckResult run_full_check(const std::filesystem::path& file, const config::Config& config);

// The log summary of a checker that failed without findings: "stderr: …; stdout: …; output
// truncated", each part present when it has something to say, or "no output".
std::string checker_failure_summary(std::string_view stdout_text, std::string_view stderr_text, bool truncated);
// The last three non-blank-trimmed lines of `text` joined by " | ", cut to its last 500 bytes
// (behind "…"); nothing for blank text.
std::optional<std::string> output_tail(std::string_view text);

}  // namespace qor::format
