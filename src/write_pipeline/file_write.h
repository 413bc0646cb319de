// Writing an agent's new text over a user's file (or at its end) so that a failure or a kill at any instant leaves
// either the old text or the new one, never a torn file.
//
// The usual road: the text goes to a temporary sibling, is flushed, gets the file's owner and
// permission bits, and is renamed over the file; the directory is flushed after. The file's inode
// changes, which nobody notices unless something else names the same inode:
//   - a file with several hard links is written in place instead (a rename would split it from
//     its other names); when that write fails, the old text is written back;
//   - when the temporary sibling cannot be made (a directory the user may not write to) or cannot
//     be given the file's owner, the file is written in place the same way.
// A symbolic link is followed: the file it names is written, the link stays. A dangling link is
// written through, creating its target, as a plain write would.
//
// Costs: one fsync of the file and one of its directory per write.
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::write_pipeline {

// Replaces the whole content of `path` with `bytes`, creating the file (read and write for
// everybody less the umask) when nothing is there. The directory must exist. An existing file the
// process may not write to is refused (permission denied) and left alone.
tl::expected<void, std::error_code> write_user_file(const std::filesystem::path& path, std::string_view bytes);
// One file of a many-file write: where, and the bytes it is to hold.
struct FileText {
  std::filesystem::path path;
  std::string_view bytes;
};
// Why a many-file write stopped: at which file, and the error its write_user_file would give.
struct WriteFilesFailure {
  std::size_t index = 0;
  std::error_code error;
};
// write_user_file for each file in turn, with the same guarantee for each (old text or new, never
// torn, after a failure or a kill at any instant), but the flushes paid together rather than twice
// per file: the temporaries of a run of files are written, flushed together and renamed over their
// files in order, run after run, and each directory is flushed once at the end. Files that take
// another road (several hard links, no temporary possible, a link with no target) are written by
// write_user_file in their turn. On a failure at `index`, the files after it are untouched, that
// one holds its old text, and those before it hold their new text or their old. Temporaries are
// never left behind except by a kill, and then at most one run's.
tl::expected<void, WriteFilesFailure> write_user_files(const std::vector<FileText>& files);
// The same, with `before_renames` (when set) run once on the calling thread, before any file is
// replaced, while the temporaries of the first three runs, as one, are written and flushed on
// another thread: what must be on disk before the first file changes (the operation's backups)
// costs no more than those flushes' wait. It runs even when the write then fails. A kill may
// then leave three runs' temporaries behind.
tl::expected<void, WriteFilesFailure> write_user_files(const std::vector<FileText>& files,
                                                       const std::function<void()>& before_renames);
// The same, with `after_renames` (when set) run on the calling thread once every file is in place,
// while the directories are flushed on another thread; the call returns when both are done. It
// does not run when the write fails.
tl::expected<void, WriteFilesFailure> write_user_files(const std::vector<FileText>& files,
                                                       const std::function<void()>& before_renames,
                                                       const std::function<void()>& after_renames);
// The file whose bytes a write to `path` replaces: a symbolic link's existing target (resolved),
// else `path` itself. A dangling link stays the link.
std::filesystem::path write_destination(const std::filesystem::path& path);

// Why an append failed: the step ("open" or "write") and the operating system's error number.
struct AppendFailure {
  std::string_view step;
  int err = 0;
};
// Adds every byte of `bytes` at the end of the file, creating it (read and write for everybody
// less the umask) when missing. Unlike write_user_file, a failure or a kill part-way can leave part
// of the bytes appended.
tl::expected<void, AppendFailure> append_user_file(const std::filesystem::path& path, std::string_view bytes);

// The file's content as UTF-8 text (symbolic links followed; only regular files). The error is the
// operating system's text "{} (os error {})", or "stream did not contain valid UTF-8".
tl::expected<std::string, std::string> read_user_text(const std::filesystem::path& path);

// Why the file an edit starts from cannot give its text.
struct SourceFailure {
  bool missing = false;  // nothing is at the path (links followed)
  std::string reason;    // otherwise read_user_text's error
  // The answer, for `file` as the request named it: "file_not_found" with "file not found: {file}",
  // or with "{file}: {reason}".
  protocol::BridgeResponse to_response(std::string_view request_id, std::string_view file) const;
};
// The whole text of the existing file an edit of its text starts from (edit_match, batch,
// edit_symbol), at the path the command's path check resolved.
tl::expected<std::string, SourceFailure> read_edit_source(const std::filesystem::path& path);

}  // namespace qor::write_pipeline
