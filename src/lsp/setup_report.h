// The language-server setup of one file, as the lsp_inspect tool shows it: the configuration that
// bears on it, every server that serves it with the executable it would run and where that was
// found, whether the server runs for the file and in which workspace, what a diagnostics pull from
// each running server gave, and the diagnostics stored for the file. Like a diagnostics report it
// starts the file's servers and pulls from them.
//
// Main thread only; a pull blocks it up to 30 s.
#pragma once

#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "config/config.h"
#include "lsp/manager.h"
#include "support/error.h"
#include "support/paths.h"

namespace qor::lsp::setup_report {

// The report of `file` (as named) under the configuration `cfg`; a path check's refusal is the
// only error.
tl::expected<nlohmann::json, error::QorError> inspect_file(manager::LspManager& manager, const config::Config& cfg,
                                                           const paths::PathCheck& check, const std::string& file);

}  // namespace qor::lsp::setup_report
