/*
 * Ties the steps of an edit to one session and operation id and passes them on to the backup
 * store, the write pipeline and the notices. FileEdit works through an Operation: back_up or
 * record_creation comes first and sets the state that write and append later use to decide what to
 * take back and what to report. Both read the file again after writing, because a formatter or a
 * rollback may have left other text than was handed in, and it is this text that the store and the
 * language servers get.
 */
#include "write_pipeline/road.h"

#include <sys/stat.h>

#include <cerrno>

#include "write_pipeline/pipeline.h"
#include "write_pipeline/steps.h"

namespace qor::write_pipeline {
namespace fs = std::filesystem;

// --- Operation ---

Operation::Operation(const EditServices& services, std::string session)
    : Operation(services, std::move(session), new_op_id()) {}

// Copying `services` copies its references, so the store, the configuration and the notices must
// outlive the operation.
Operation::Operation(const EditServices& services, std::string session, std::string op_id)
    : services_(services), session_(std::move(session)), op_id_(std::move(op_id)) {}

tl::expected<std::optional<std::string>, error::QorError> Operation::back_up(const fs::path& path,
                                                                             std::string_view description) {
  return backup_before_edit(services_.backups, session_, write_destination(path), description, op_id_);
}

tl::expected<std::string, error::QorError> Operation::back_up_existing(const fs::path& path,
                                                                       std::string_view description) {
  // No check for existence comes first, unlike in back_up: a missing file reaches the store and
  // comes back as its error, not as an empty id.
  return services_.backups.snapshot(session_, write_destination(path), description, op_id_);
}

tl::expected<std::optional<std::string>, error::QorError> Operation::back_up_entry(const fs::path& path,
                                                                                   std::string_view description) {
  // The path is left unresolved because unlink acts on the link itself; write_destination would
  // have the backup describe the target, which a deletion leaves alone.
  return backup_before_edit(services_.backups, session_, path, description, op_id_);
}

tl::expected<std::vector<std::string>, error::QorError> Operation::back_up_all_existing(
    const std::vector<fs::path>& paths, std::string_view description, std::size_t* failed_at) {
  std::vector<fs::path> targets;
  targets.reserve(paths.size());
  // Order and number stay those of `paths`, so an index in `failed_at` fits the caller's list too.
  for (const fs::path& path : paths) targets.push_back(write_destination(path));
  return services_.backups.snapshot_all(session_, targets, description, op_id_, failed_at);
}

std::string Operation::record_creation(const fs::path& path, std::string_view description) {
  return services_.backups.record_tombstone(session_, op_id_, path, description);
}

// Works by operation id, not by file: when several edits share one Operation, taking back for one
// of them takes back the backups of the others as well.
void Operation::take_back() { services_.backups.discard_backup(session_, op_id_); }

tl::expected<void, std::error_code> Operation::write(const fs::path& path, std::string_view text) {
  return write_user_file(path, text);
}

tl::expected<void, WriteFilesFailure> Operation::write_all(const std::vector<FileText>& files,
                                                           const std::function<void()>& before_renames,
                                                           const std::function<void()>& after_renames) {
  return write_user_files(files, before_renames, after_renames);
}

tl::expected<WriteOutcome, error::QorError> Operation::write_checked(const fs::path& path, std::string_view text,
                                                                     const EditOptions& options) {
  return write_format_validate(path, text, services_.config, options);
}

format::FormatResult Operation::format(const fs::path& path) { return format::auto_format(path, services_.config); }

void Operation::sync(const fs::path& path, std::string_view text) {
  note_written(path, text);
  services_.notices.file_changed(path, text);
}

void Operation::note_written(const fs::path& path, std::string_view text) {
  // Resolved in the same way as in back_up, so that the note names the file the backup was filed
  // under, even when `path` is a link.
  services_.backups.note_own_write(session_, write_destination(path), text);
}

void Operation::note_all_written(const std::vector<std::pair<fs::path, std::string_view>>& written) {
  std::vector<std::pair<fs::path, std::string_view>> targets;
  targets.reserve(written.size());
  for (const auto& [path, text] : written) targets.emplace_back(write_destination(path), text);
  services_.backups.note_own_writes(session_, targets);
}

void Operation::sync_from_disk(const fs::path& path) {
  if (auto now = read_user_text(path)) sync(path, *now);
}

void Operation::report_watched(const fs::path& path, std::uint32_t change_type) {
  services_.notices.watched_file_changed(path, change_type);
}

// --- One file ---

tl::expected<void, error::QorError> FileEdit::back_up(std::string_view description) {
  auto backed = op_.back_up(path_, description);
  if (!backed) return tl::unexpected(std::move(backed.error()));
  backup_id_ = std::move(*backed);
  return {};
}

// The flag set here steers three later steps: abandon takes the tombstone back, write reports the
// file as created instead of changed, and append sets the new file's mode.
void FileEdit::record_creation(std::string_view description) {
  backup_id_ = op_.record_creation(path_, description);
  creation_ = true;
}

void FileEdit::abandon() {
  if (creation_) op_.take_back();
}

// A rolled-back edit is still a success here: the result has `rolled_back` set and `text_after`
// holds the old text. Callers that need the new text in place must look at the outcome, not just
// at the expected.
tl::expected<EditResult, error::QorError> FileEdit::write(std::string_view text, Watched watched) {
  auto outcome = op_.write_checked(path_, text, options_);
  if (!outcome) {
    abandon();
    return tl::unexpected(std::move(outcome.error()));
  }
  // The file holds its old text again: the backup would only undo nothing.
  if (outcome->rolled_back) op_.take_back();
  EditResult out{std::move(*outcome), backup_id_, std::nullopt};
  // When the file can't be read, the write still counts as done, but `text_after` stays empty and
  // the note, the watched report and the post-edit step are all skipped.
  if (auto now = read_user_text(path_)) {
    out.text_after = std::move(*now);
    op_.note_written(path_, *out.text_after);
    if (watched == Watched::Report) op_.report_watched(path_, creation_ ? lsp::kFileCreated : lsp::kFileChanged);
    out.outcome.post_edit_diagnostics =
        op_.services().notices.after_edit(path_, *out.text_after, options_.post_edit);
  }
  return out;
}

tl::expected<EditResult, AppendFailure> FileEdit::append(std::string_view bytes, AppendAs as) {
  if (auto appended = append_user_file(path_, bytes); !appended) {
    // A tombstone of a file that never came to be would make undo delete nothing.
    abandon();
    return tl::unexpected(appended.error());
  }
  EditResult out;
  out.backup_id = backup_id_;
  if (as == AppendAs::Edit) {
    // The mode must not depend on the umask: under 077 a new file would get 0600 at most, and
    // chmod brings it to 0644. A file that was there before keeps its mode.
    if (creation_ && ::chmod(path_.c_str(), 0644) != 0) {
      // The bytes are in the file by now, so abandon is not called and the tombstone stays for
      // undo to delete the file by.
      return tl::unexpected(AppendFailure{"set permissions on", errno});
    }
    auto formatted = op_.format(path_);
    out.outcome.formatted = formatted.formatted;
    out.outcome.format_skipped_reason = std::move(formatted.format_skipped_reason);
  }
  // Read after the formatter has run, so its changes are included. Unlike in write, an unreadable
  // file counts as empty text and the steps below still run.
  out.text_after = read_user_text(path_).value_or("");
  op_.note_written(path_, *out.text_after);
  out.outcome.post_edit_diagnostics = op_.services().notices.after_edit(path_, *out.text_after, options_.post_edit);
  return out;
}

// A failed backup ends the edit before the file is touched. For a missing file back_up succeeds
// without an id and no tombstone is made, so a new file needs FileEdit with record_creation
// instead.
tl::expected<EditResult, error::QorError> edit_file(Operation& op, const EditOptions& options, const fs::path& path,
                                                    std::string_view text, std::string_view description) {
  FileEdit edit(op, options, path);
  if (auto backed = edit.back_up(description); !backed) return tl::unexpected(std::move(backed.error()));
  return edit.write(text);
}

// --- The answer ---

void add_result_fields(const EditResult& result, nlohmann::json& body) {
  add_outcome_fields(result.outcome, body);
  // Also given after a rollback, when the backup has already been taken back; "rolled_back" tells
  // the two cases apart.
  if (result.backup_id) body["backup_id"] = *result.backup_id;
  append_lsp_diagnostics(result.outcome, body);
}

void add_diff(const EditOptions& options, std::string_view before, std::string_view after, nlohmann::json& body) {
  // Comparing the lines is work in proportion to the texts, so it is done only on request.
  if (options.wants_diff()) body["diff"] = diff_summary(options, before, after);
}

}  // namespace qor::write_pipeline
