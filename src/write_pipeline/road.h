// The one road of a file edit. A command that has the new text of a file hands it to the road,
// which takes every step in this order: the pre-edit backup under the request's operation id (or,
// for a file about to be created, a tombstone), the write pipeline (write, format, syntax check
// with rollback, the full check in mode "full"), the one rule for a rolled-back edit (its backup
// is taken back: undo would only undo nothing), the read-back of what the file holds now, the
// language servers' post-edit step, and then the answer's shared fields and diff.
//
// A command that changes several files, or deletes or moves them, takes the same steps through
// one `Operation`: one id for all its backups, so that one undo takes the whole request back, and
// the taking back of those backups when the request changed nothing after all. One that is all
// or nothing writes its files as one `Transaction` (transaction.h).
//
// The road needs neither the application context nor the language-server manager: it is given
// the backup store, the configuration and the servers' narrow interface (`EditServices`).
//
// Main thread, like the handlers. Blocks for the formatter, the checker and the post-edit wait,
// each bounded by its time limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "backup/store.h"
#include "config/config.h"
#include "format/auto_format.h"
#include "lsp/edit_notices.h"
#include "support/error.h"
#include "write_pipeline/file_write.h"
#include "write_pipeline/options.h"
#include "write_pipeline/outcome.h"

namespace qor::write_pipeline {

// What the road works with besides the request, each borrowed for the length of one request.
struct EditServices {
  backup::BackupStore& backups;    // where every backup of the operation goes
  const config::Config& config;    // formatters, checkers, the default validation mode
  lsp::EditNotices& notices;       // who hears of the edits
};

// One request that changes files: its session and operation id, under which every backup it takes
// is filed.
class Operation {
 public:
  // With a fresh operation id (`new_op_id`).
  Operation(const EditServices& services, std::string session);
  Operation(const EditServices& services, std::string session, std::string op_id);

  const EditServices& services() const { return services_; }
  const std::string& session() const { return session_; }
  const std::string& id() const { return op_id_; }

  // The backup of the bytes a write to `path` replaces (a link's target, so that undo restores
  // what the write changed and leaves the link alone); nothing when nothing is there. The store's
  // error otherwise.
  tl::expected<std::optional<std::string>, error::QorError> back_up(const std::filesystem::path& path,
                                                                    std::string_view description);
  // The same for a file that must be there: FileNotFound (or the store's error) when it is not.
  tl::expected<std::string, error::QorError> back_up_existing(const std::filesystem::path& path,
                                                              std::string_view description);
  // back_up_existing of each file in turn, the files read side by side: their backup ids, or the
  // error of the first file that failed (the backups before it stay), its index in `failed_at`.
  tl::expected<std::vector<std::string>, error::QorError> back_up_all_existing(
      const std::vector<std::filesystem::path>& paths, std::string_view description,
      std::size_t* failed_at = nullptr);
  // The backup of the entry at `path` itself (a final link kept as a link), before it is deleted
  // or moved; nothing when nothing is there.
  tl::expected<std::optional<std::string>, error::QorError> back_up_entry(const std::filesystem::path& path,
                                                                          std::string_view description);
  // Records that nothing is at `path` yet, with the directories about to be made for it, so that
  // undo deletes what the operation creates there.
  std::string record_creation(const std::filesystem::path& path, std::string_view description);
  // Takes back every backup of the operation (its newest run of entries in each file of the
  // session): the request changed nothing after all.
  void take_back();

  // Puts `text` in place (old or new text, never a torn file) and nothing else.
  tl::expected<void, std::error_code> write(const std::filesystem::path& path, std::string_view text);
  // The same for many files, their flushes paid once (write_user_files); `before_renames`, when
  // set, runs while the first files' flushes wait, before any file is replaced; `after_renames`,
  // when set, once every file is in place, while the directories' flushes wait.
  tl::expected<void, WriteFilesFailure> write_all(const std::vector<FileText>& files,
                                                  const std::function<void()>& before_renames = nullptr,
                                                  const std::function<void()>& after_renames = nullptr);
  // The write pipeline (write_format_validate) with the request's validation mode. A rolled-back
  // write is the caller's to judge: a multi-file command fails the whole request on it.
  tl::expected<WriteOutcome, error::QorError> write_checked(const std::filesystem::path& path, std::string_view text,
                                                            const EditOptions& options);
  // The formatter over a file `write` put in place.
  format::FormatResult format(const std::filesystem::path& path);

  // Syncs the file's new text with the language servers, no wait, after note_written.
  void sync(const std::filesystem::path& path, std::string_view text);
  // Tells the backups what this operation left in the file, so that undo does not take it for
  // someone else's change.
  void note_written(const std::filesystem::path& path, std::string_view text);
  // note_written of each (path, text), side by side.
  void note_all_written(const std::vector<std::pair<std::filesystem::path, std::string_view>>& written);
  // The same with the text read back from the file; nothing when it cannot be read.
  void sync_from_disk(const std::filesystem::path& path);
  // Reports a created, changed or deleted file (lsp::kFileCreated...) to servers that watch it.
  void report_watched(const std::filesystem::path& path, std::uint32_t change_type);

 private:
  EditServices services_;
  std::string session_;
  std::string op_id_;
};

// What one file's edit left.
struct EditResult {
  WriteOutcome outcome;                    // the pipeline's, with the post-edit step's diagnostics
  std::optional<std::string> backup_id;    // the pre-edit backup, when one was taken (even if taken back)
  std::optional<std::string> text_after;   // what the file holds after the write, when it can be read
};

// One file's edit on the road, in two halves: the backup, then the write and everything after it.
// Most commands take both at once with `edit_file`; one that must do something in between (make
// the parent directories of a new file) takes them one by one.
class FileEdit {
 public:
  FileEdit(Operation& op, const EditOptions& options, std::filesystem::path path)
      : op_(op), options_(options), path_(std::move(path)) {}

  // The pre-edit backup of the file (nothing when nothing is there).
  tl::expected<void, error::QorError> back_up(std::string_view description);
  // For a file about to be created instead: its tombstone. A write that fails takes it back.
  void record_creation(std::string_view description);
  // Gives up before the write: a creation's tombstone is taken back (a backup stays, as a failed
  // write leaves it).
  void abandon();

  // Whether the write also reports the file, as created or changed, to servers that watch project
  // files (a manifest written whole). Other edits leave that to "multi_file_write_paths".
  enum class Watched { No, Report };
  // The write pipeline, the rule for a rolled-back edit, the read-back and the post-edit step.
  // Fails with the pipeline's error (a creation's tombstone is then taken back).
  tl::expected<EditResult, error::QorError> write(std::string_view text, Watched watched = Watched::No);
  // How an append leaves the file: as an edit (a created file given mode 0644, then the
  // formatter) or as the shell's ">>" does (the bytes alone, a created file's mode from the umask).
  enum class AppendAs { Edit, Shell };
  // The append form: `bytes` added at the end of the file (created when missing), what `as` adds,
  // the read-back (empty when unreadable) and the post-edit step; no syntax check and so no
  // rollback. A failed append takes a creation's tombstone back; the failing step is "open",
  // "write" or "set permissions on".
  tl::expected<EditResult, AppendFailure> append(std::string_view bytes, AppendAs as = AppendAs::Edit);

  const std::filesystem::path& path() const { return path_; }

 private:
  Operation& op_;
  const EditOptions& options_;
  std::filesystem::path path_;
  std::optional<std::string> backup_id_;
  bool creation_ = false;
};

// The whole road for one file that is there: the backup described by `description`, then
// FileEdit::write.
tl::expected<EditResult, error::QorError> edit_file(Operation& op, const EditOptions& options,
                                                    const std::filesystem::path& path, std::string_view text,
                                                    std::string_view description);

// The answer's shared fields of an edit: "formatted", "syntax_valid", "format_skipped_reason",
// "validation_errors" (mode "full"), "validate_skipped_reason", "backup_id", "rolled_back" and the
// language-server fields, each when it applies.
void add_result_fields(const EditResult& result, nlohmann::json& body);
// "diff" of the two texts when the options ask for one.
void add_diff(const EditOptions& options, std::string_view before, std::string_view after, nlohmann::json& body);

}  // namespace qor::write_pipeline
