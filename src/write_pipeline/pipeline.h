// The write pipeline: the one road every change of a source file's content takes. It puts the new
// text on disk (write_user_file: old or new text, never a torn file), runs the project's formatter,
// checks that the result still parses, writes the old text back when the edit broke a file that
// parsed before, and in validation mode "full" runs the project's checker on the file.
//
// What a command does before (finding the text, the backup) and after (language servers, diff)
// is in steps.h, and the road (road.h) takes every step in order. The pipeline takes no backup and changes nothing but the one file.
//
// Synchronous, main thread: it blocks for the formatter and the checker, each bounded by its
// time limit (`formatter_timeout_secs`, `checker_timeout_secs`).
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "config/config.h"
#include "support/error.h"
#include "write_pipeline/options.h"
#include "write_pipeline/outcome.h"

namespace qor::write_pipeline {

// Writes `text` to `path` (already admitted by the command's path check), formats, validates and
// rolls back as above. `options.validate` chooses the validation mode of this edit over the
// configured `validate_on_edit`; only "full" runs a checker. Fails (invalid_request) only when
// writing the file or writing the old text back failed.
tl::expected<WriteOutcome, error::QorError> write_format_validate(const std::filesystem::path& path,
                                                                  std::string_view text,
                                                                  const config::Config& config,
                                                                  const EditOptions& options);
// The same with the options read from the request's parameters.
tl::expected<WriteOutcome, error::QorError> write_format_validate(const std::filesystem::path& path,
                                                                  std::string_view text,
                                                                  const config::Config& config,
                                                                  const nlohmann::json& params);

// One {"column","line","message","severity"} object per finding, in order.
nlohmann::json validation_error_to_json(const std::vector<ValidationError>& errors);

}  // namespace qor::write_pipeline
