// Finding and running the external tools of the edit engine (formatters, checkers).
//
// Lookup: a tool is searched in the project root's node_modules/.bin, then on PATH (the one program
// search, process::find_executable_on_path), then in a few well-known install directories.
// `resolve_tool_cached` remembers hits and misses for 60 s per (tool, project root), so repeated
// edits do not repeat the search; a tool installed while we run is seen within a minute.
//
// Running: `spawn_tool` starts the tool in a new session, in the project root, with standard input
// from /dev/null (the bridge's own stdin carries the request stream, which a tool must never
// read) and both outputs piped to reader threads. `run_with_timeout` waits with a time limit,
// keeps at most 16 MiB per stream, and on time-out kills the tool's whole process group. When
// the tool exits but a descendant keeps its pipe open, the wait for end of file is bounded by the
// same deadline, after which the group is killed.
//
// Threads: every call may come from any thread; the lookup cache has its own mutex and is never
// held while the file system is searched. A ToolProcess belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "support/process.h"

namespace qor::format {

// Output kept per stream of a tool run.
inline constexpr std::size_t kToolOutputCap = 16u * 1024 * 1024;

// What a tool that finished by itself gave back.
struct ToolOutput {
  std::string stdout_text;  // at most kToolOutputCap bytes of it, invalid UTF-8 replaced by U+FFFD
  std::string stderr_text;
  int status = 0;           // the raw wait status
  bool truncated = false;   // either stream delivered more than kToolOutputCap bytes

  bool exited_zero() const { return (status & 0xFF7F) == 0; }
};

// Why a tool run gave no ToolOutput.
struct ToolError {
  enum class Kind { NotFound, Timeout, Failed, UnsupportedLanguage };
  Kind kind = Kind::Failed;
  std::string tool;               // the program as it was passed to the start
  std::uint32_t timeout_secs = 0; // Timeout only
  std::string message;            // Failed only: the system error's text, or the tool's stderr

  static ToolError not_found(std::string tool) { return {Kind::NotFound, std::move(tool), 0, {}}; }
  static ToolError timeout(std::string tool, std::uint32_t secs) { return {Kind::Timeout, std::move(tool), secs, {}}; }
  static ToolError failed(std::string tool, std::string message) {
    return {Kind::Failed, std::move(tool), 0, std::move(message)};
  }
  static ToolError unsupported_language() { return {Kind::UnsupportedLanguage, {}, 0, {}}; }
};

// A started tool; hand it to run_with_timeout.
struct ToolProcess {
  process::Child child;
};

// The executable for the bare program name `tool`, or nothing. Uncached: reads the file system and
// the environment (PATH, HOME, QOR_DISABLE_WELL_KNOWN_LOOKUP) on every call.
std::optional<std::filesystem::path> resolve_tool_binary(const std::string& tool,
                                                         const std::optional<std::filesystem::path>& project_root);

// resolve_tool_binary through the process-wide 60 s cache of hits and misses.
std::optional<std::filesystem::path> resolve_tool_cached(const std::string& tool,
                                                         const std::optional<std::filesystem::path>& project_root);

// Starts `program` (a resolved executable path) with `args`. NotFound when the program does not
// exist; Failed with the system's error text ("Permission denied (os error 13)") otherwise.
tl::expected<ToolProcess, ToolError> spawn_tool(const std::string& program, const std::vector<std::string>& args,
                                                const std::optional<std::filesystem::path>& project_root);

// Waits for the tool at most `timeout_secs` seconds. ToolOutput whenever the tool itself ended in
// time, whatever its status; Timeout when it did not (its group is then killed and reaped).
tl::expected<ToolOutput, ToolError> run_with_timeout(ToolProcess process, const std::string& tool,
                                                     std::uint32_t timeout_secs);

// Reads one pipe to end of file (or a failed read), keeping kToolOutputCap bytes; closes it.
struct CappedText {
  std::string text;  // decoded, invalid UTF-8 replaced by U+FFFD
  bool truncated = false;
};
CappedText read_pipe_capped(int fd);

}  // namespace qor::format
