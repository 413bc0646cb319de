#include "write_pipeline/pipeline.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "backup/files.h"
#include "format/auto_format.h"
#include "format/checker.h"
#include "write_pipeline/file_write.h"
#include "write_pipeline/syntax.h"
#include "support/error.h"
#include "support/text.h"

namespace qor::write_pipeline {
namespace fs = std::filesystem;

namespace {

// The file's text before the edit; nothing when nothing is there (a dangling link included) or
// it cannot be read as UTF-8. Without it there is no rollback protection.
std::optional<std::string> read_old_text(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto text = read_user_text(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

tl::expected<WriteOutcome, error::QorError> write_format_validate(const fs::path& path, std::string_view text,
                                                                  const config::Config& config,
                                                                  const EditOptions& options) {
  WriteOutcome out;
  const std::optional<std::string> old_text = read_old_text(path);
  // Text written into a file with CRLF line ends takes them too: an agent sends line feeds, and a
  // file left with both kinds is changed on every line by the next editor that saves it.
  std::string kept_ends;
  if (old_text) {
    kept_ends = text::with_line_ends_of(*old_text, text);
    text = kept_ends;
  }

  if (auto w = write_user_file(path, text); !w) {
    return tl::unexpected(error::InvalidRequest{"failed to write file: " + error::os_error_text(w.error())});
  }

  auto formatted = format::auto_format(path, config);
  out.formatted = formatted.formatted;
  out.format_skipped_reason = std::move(formatted.format_skipped_reason);

  // A failed check leaves the verdict unknown; it is not worth a log line.
  if (auto verdict = check_syntax(path)) out.syntax_valid = *verdict;

  if (old_text && broke_syntax(path, *old_text, out.syntax_valid)) {
    if (auto w = write_user_file(path, *old_text); !w) {
      return tl::unexpected(
          error::InvalidRequest{"failed to roll back invalid edit: " + error::os_error_text(w.error())});
    }
    out.rolled_back = true;
  }

  // Only the exact text "full" runs a checker; it sees the file as the rollback left it.
  const std::optional<std::string>& mode = options.validate ? options.validate : config.validate_on_edit;
  if (mode == std::optional<std::string>("full")) {
    out.full_validation = true;
    auto checked = format::run_full_check(path, config);
    out.validation_errors = std::move(checked.validation_errors);
    out.validate_skipped_reason = std::move(checked.validate_skipped_reason);
  }
  return out;
}

tl::expected<WriteOutcome, error::QorError> write_format_validate(const fs::path& path, std::string_view text,
                                                                  const config::Config& config,
                                                                  const nlohmann::json& params) {
  return write_format_validate(path, text, config, read_edit_options(params));
}

nlohmann::json validation_error_to_json(const std::vector<ValidationError>& errors) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& e : errors) arr.push_back(format::to_json(e));
  return arr;
}

}  // namespace qor::write_pipeline
