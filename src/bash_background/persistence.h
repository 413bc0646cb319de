// The durable side of a background task: its record (`PersistedTask`) as a JSON file, the places
// of every file of its bundle, the atomic writer of records and exit markers, the reading of exit
// markers and the creation of capture files.
//
// The record file is the reference for a task's state: it is rewritten whole at every change and
// read back by whoever finds the task later (this bridge or the next one). Readers never see a
// half-written file, since every write goes to a temporary sibling that is renamed into place.
// The reader is lenient where a record of an older version may lack a key, strict everywhere else.
//
// Directories created here are private to the user (0700) and files 0600: records hold command
// lines, captures hold whatever the commands printed.
//
// Stateless functions over paths; safe from any thread, but callers must not overlap writes of
// one task's files (the temporary name depends only on the process and the tag).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "support/fs_atomic.h"
#include "support/error.h"

namespace qor::bash_background {

// A task's state. Below `Completed` a task is live; from `Completed` on it is final.
enum class BgTaskStatus : std::uint8_t { Starting, Running, Killing, Completed, Failed, Killed, TimedOut };
enum class BgTaskMode : std::uint8_t { Pipes, Pty };

// "starting" … "timed_out"; "pipes", "pty": the texts of the record file and the task table.
std::string_view status_name(BgTaskStatus status);
std::string_view mode_name(BgTaskMode mode);
inline bool is_terminal(BgTaskStatus status) { return status >= BgTaskStatus::Completed; }

// The record format this build writes; the reader also takes the two before it.
inline constexpr std::uint32_t kTaskSchemaVersion = 4;

struct PersistedTask {
  std::uint32_t schema_version = kTaskSchemaVersion;
  std::string task_id;
  std::string session_id;
  std::string command;
  BgTaskMode mode = BgTaskMode::Pipes;
  std::filesystem::path workdir;
  std::optional<std::filesystem::path> project_root;
  BgTaskStatus status = BgTaskStatus::Starting;
  std::uint64_t started_at = 0;  // wall clock, ms since the epoch
  std::optional<std::uint64_t> finished_at;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::int32_t> exit_code;  // 124 after a time-out
  std::optional<std::uint32_t> child_pid;  // while the process may still run
  std::optional<std::int32_t> pgid;
  // The process's start in clock ticks since boot, as the kernel keeps it: what tells the task's
  // own process from a later one under the same id, whatever the wall clock did meanwhile.
  std::optional<std::uint64_t> start_ticks;
  // The completion reached the agent, or nobody awaits one.
  bool completion_delivered = false;
  bool notify_on_completion = true;
  bool compressed = true;
  std::optional<std::uint16_t> pty_rows;
  std::optional<std::uint16_t> pty_cols;
  std::optional<std::string> status_reason;

  // A task about to start: status starting in pipes mode, started now, with nothing run yet. A
  // task whose completion nobody awaits counts as delivered from the start.
  static PersistedTask create(std::string task_id, std::string session_id, std::string command,
                              std::filesystem::path workdir, std::optional<std::filesystem::path> project_root,
                              std::uint64_t timeout_ms, bool notify_on_completion, bool compressed);

  // Ends a task by kill or time-out (`Killed` or `TimedOut`): 124 as the exit code after a
  // time-out, no code after a kill, the process forgotten, the end stamped now.
  void mark_terminal(BgTaskStatus terminal, std::optional<std::string> reason);
};

// The files of one task's bundle, all in the session directory and named after the task id.
struct TaskPaths {
  std::filesystem::path dir;     // the session directory
  std::filesystem::path json;    // the record
  std::filesystem::path stdout;  // pipe mode: the command's standard output
  std::filesystem::path stderr;  // pipe mode: its standard error
  std::filesystem::path exit;    // the exit marker
  std::filesystem::path pty;     // pseudo-terminal mode: the terminal's output
};

// <base>/bash-tasks/<path hash of the session id>, unless only one of the per-harness spellings
// of that directory below <base> exists, which is then taken (bundles written before the harness
// level was known).
std::filesystem::path session_tasks_dir(const std::filesystem::path& base, std::string_view session_id);
// The bundle's paths; computes only, creates nothing.
TaskPaths task_file_paths(const std::filesystem::path& base, std::string_view session_id, std::string_view task_id);
// The same in a session directory already found (one lookup for many tasks of a session).
TaskPaths task_paths_in_dir(const std::filesystem::path& session_dir, std::string_view task_id);

// Why a record could not be read or written.
struct TaskFileError {
  enum class Kind {
    NotFound,     // no such file
    Io,           // the operating system refused (its errno in `code`)
    Other,        // the file is no record, or a path in the record is not UTF-8
    InvalidData,  // a record of a version this build does not read
  };
  Kind kind = Kind::Io;
  std::error_code code;
  std::string message;

  // As the task runtime reports it: the system's wording of an I/O error, else the message.
  std::string text() const;
};

// The record as the file holds it (22 members, indented, absent values as null) or, compact, as
// the task table's metadata column holds it. Fails (kind Other, "path contains invalid UTF-8
// characters") when `workdir` or `project_root` is not UTF-8. Written as version 4 whatever the
// record was read as.
tl::expected<std::string, TaskFileError> task_json_text(const PersistedTask& task, bool indented);

// Writes the record file atomically; its parent directory is created first. After a failure the
// previous file is intact.
tl::expected<void, TaskFileError> write_task_json(const std::filesystem::path& path, const PersistedTask& task);
// Reads a record: missing optional keys take their defaults, unknown keys are skipped, a repeated
// or missing required key, a wrong type and a status or mode outside its names are refused (kind
// Other), and so are versions other than 2, 3 and 4 (kind InvalidData).
tl::expected<PersistedTask, TaskFileError> read_task_json(const std::filesystem::path& path);
// The same for the record `name` in the directory open as `dir_fd`.
tl::expected<PersistedTask, TaskFileError> read_task_json_at(int dir_fd, const char* name);
// The same over a record's text.
tl::expected<PersistedTask, TaskFileError> parse_task_json(std::string_view text);
// The same without the version check: a row's copy of a record is taken whatever it says.
tl::expected<PersistedTask, TaskFileError> parse_task_json_any_version(std::string_view text);

// Writes `bytes` to "." + name + ".tmp." + pid + "." + tag (the tag with everything but ASCII
// letters, digits and "-" turned into "_") beside `target`, flushes it and renames it over the
// target. The directory is created when missing.
tl::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                          std::string_view tag);
// The temporary sibling `write_file_atomically` stages `target` in.
std::filesystem::path staging_path(const std::filesystem::path& target, std::string_view tag);

// While one is alive on a thread, the files that thread writes with `write_file_atomically` are
// swapped into place unflushed (the old version set aside under a staging name), and flushed, the
// old versions removed, on a background thread once the last one ends. A kill writes three task
// files; with the task's own writers keeping the device busy each flush waited a second or more,
// and so did freeing each replaced version on this disk that discards what is freed.
class DeferredFlush {
 public:
  DeferredFlush();
  ~DeferredFlush();
  DeferredFlush(const DeferredFlush&) = delete;
  DeferredFlush& operator=(const DeferredFlush&) = delete;

 private:
  bool outermost_;
};

// What an exit marker says: the command's exit status, or that the task was killed.
struct ExitMarker {
  bool killed = false;
  std::int32_t code = 0;  // when not killed
  bool operator==(const ExitMarker&) const = default;
};
// Nothing for a missing file or one that holds neither "killed" nor a 32-bit decimal number
// (white space around it allowed); an error only when the file exists but cannot be read as text.
tl::expected<std::optional<ExitMarker>, std::error_code> read_exit_marker(const std::filesystem::path& path);

// Creates (or empties) a capture file, with its directory, and returns it open for appending
// (close-on-exec): the command writes at the end however the file is cut meanwhile (cap_capture.h).
tl::expected<fs_atomic::FileHandle, std::error_code> create_capture_file(const std::filesystem::path& path);
// The capture file that `create_capture_file` made, open again for appending for the command that
// writes it, never emptied a second time: on ext4, emptying a file marks it to have its whole
// unwritten output flushed at the next close of any descriptor of it, and the command's descriptor
// stays open, so that close would be the first reader's (a bash_status, a kill's answer), made to
// wait for gigabytes a fast writer put in memory.
tl::expected<fs_atomic::FileHandle, std::error_code> open_capture_file_for_writer(const std::filesystem::path& path);

using error::os_error_text;

// Modes of what the runtime creates, before the umask.
inline constexpr mode_t kTaskFileMode = 0600;

}  // namespace qor::bash_background
