// The steps every mutating command takes around the write pipeline, in this order: a fresh
// operation id; the pre-edit backup (tagged with it, so undo takes back the whole request);
// the pipeline; the language-server step (lsp/edit_notices.h); the diff; the response's edit
// result fields. The formats of the fields are the ones every edit command shares. The road
// (road.h) takes them in that order; commands call it rather than these.
//
// Main thread; none of these keeps state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "backup/store.h"
#include "support/error.h"
#include "write_pipeline/options.h"
#include "write_pipeline/outcome.h"

namespace qor::write_pipeline {

// Texts longer than this go into a diff without their content ("truncated": true).
inline constexpr std::size_t kMaxDiffContentBytes = 524288;

// "op-{unix seconds × 1000}-{8 hex digits of random}": the id of one mutating request.
std::string new_op_id();

// Backs up what is at `path` (not following a final symbolic link) before it is changed. Nothing
// when nothing is there; the store's error otherwise.
tl::expected<std::optional<std::string>, error::QorError> backup_before_edit(backup::BackupStore& store,
                                                                             std::string_view session_id,
                                                                             const std::filesystem::path& path,
                                                                             std::string_view description,
                                                                             std::optional<std::string> op_id);

// {"additions","deletions"} of a line diff of the two texts (lines keep their line ends), with
// "before" and "after" when the options ask for the content, or "truncated" when either text is
// longer than kMaxDiffContentBytes.
nlohmann::json diff_summary(const EditOptions& options, std::string_view before, std::string_view after);
// The same two with the options read from request parameters: "include_diff" or
// "include_diff_content" true asks for a diff; "include_diff_content" true for its content.
bool wants_diff(const nlohmann::json& params);
nlohmann::json diff_summary(const nlohmann::json& params, std::string_view before, std::string_view after);

// The shared fields of an outcome: "formatted", "syntax_valid", "format_skipped_reason",
// "validation_errors" (in mode "full") and "validate_skipped_reason", each when it applies.
void add_outcome_fields(const WriteOutcome& outcome, nlohmann::json& body);
// "rolled_back", then the language-server fields when the outcome holds post-edit diagnostics.
void append_lsp_diagnostics(const WriteOutcome& outcome, nlohmann::json& body);

}  // namespace qor::write_pipeline
