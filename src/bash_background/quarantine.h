// Setting aside task records that cannot be trusted: a record file that does not read (or names a
// task id that is no plain file name) is moved, with the files of its bundle, out of its session
// directory into <base>/bash-tasks-quarantine/<session directory name>/, under a name that says
// when and why. Nothing is deleted here; the first replay of a process cleans old entries.
//
// Also the one check that a task id may become a file name: ids come from requests, rows and
// record files, and only a plain name keeps the files a task touches inside its session directory.
//
// Stateless; main thread (replay, the steering commands' lookup).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace qor::bash_background {

inline constexpr std::string_view kQuarantineDirName = "bash-tasks-quarantine";

// Corrupt: met by the clean-up of old bundles; Invalid: met while reading a session or looking a
// task up.
enum class QuarantineKind { Corrupt, Invalid };

// A task id that names one file in one directory: not empty, no "/", no NUL, not "." or "..".
bool is_plain_task_id(std::string_view task_id);

// "{name}.corrupt-{secs}"; "{stem}.invalid.{secs}.{ext}", or "{name}.invalid.{secs}" when the name
// lacks a stem or an extension.
std::string quarantine_entry_name(std::string_view name, std::uint64_t secs, QuarantineKind kind);

// The bundle files beside a record file: its stem with .stdout, .stderr, .exit, .pty, .ps1, .bat
// and .sh, in that order; empty when the path has no parent or no UTF-8 stem.
std::vector<std::filesystem::path> task_sibling_paths(const std::filesystem::path& record_file);

// Moves `record_file` and its existing siblings into the quarantine directory of `session_dir`,
// and removes `session_dir` when that left it empty. Returns the first fatal error (the record
// could not be moved); a sibling that cannot be moved is logged and stays.
tl::expected<void, std::string> quarantine_task_metadata(const std::filesystem::path& base,
                                                         const std::filesystem::path& session_dir,
                                                         const std::filesystem::path& record_file,
                                                         QuarantineKind kind);

}  // namespace qor::bash_background
