// Moving one file, or a symbolic link as a link, on the write road. The source is backed up and
// the destination recorded as created, under the request's operation, before anything moves, so
// that undo puts the source back and removes the destination together with the directories the
// move created. A rename when possible, else a copy and a removal; a destination written while the
// source could not be removed is a partial success. A move that fails leaves neither an undo step
// nor the directories it made.
//
// Main thread, like the road; `move_or_copy` alone is safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/error.h"
#include "write_pipeline/road.h"

namespace qor::write_pipeline {

struct MoveOutcome {
  enum class Kind {
    Moved,       // the destination holds the source, which is gone
    SourceKept,  // copied, but the source could not be removed (`error` says why)
    Failed,      // nothing moved (`error`: why the rename failed); nothing is left at the destination
  };
  Kind kind = Kind::Moved;
  std::string error;
};

// Renames `from` to `to`; when that fails (another file system), copies and removes the source: a
// file's bytes and permission bits, or a link as a link with the same target text. A copy that
// fails removes what it wrote.
MoveOutcome move_or_copy(const std::filesystem::path& from, const std::filesystem::path& to);

// A move that happened, wholly or with its source kept.
struct MovedFile {
  MoveOutcome outcome;                  // Moved or SourceKept
  std::optional<std::string> backup_id;  // the source's backup
};
// Why a move did not happen: the source's backup, the destination's directories (the OS error
// text) or the move itself (MoveOutcome::error).
struct MoveFailure {
  enum class Step { Backup, Directories, Move };
  Step step = Step::Move;
  std::optional<error::QorError> backup;
  std::string text;
};

// Moves `from` (already found to be a file or a link, not a directory) to `to`, where nothing is,
// with the backups above. The servers that watch project files hear of the source as deleted (by
// `reported_source`, the name the request gave it) when it is gone, and of the destination as
// created.
tl::expected<MovedFile, MoveFailure> move_file(Operation& op, const std::filesystem::path& from,
                                               const std::filesystem::path& to,
                                               const std::filesystem::path& reported_source);

}  // namespace qor::write_pipeline
