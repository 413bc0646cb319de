// The one runner of short-lived child processes (git, formatters, checkers, probes).
//
// Every child leads its own process group, reads standard input from /dev/null unless the caller
// hands it text to read, and has its standard output and error drained by two reader threads, so a
// child that fills one pipe while we read the other cannot stall. Every run is bounded by a
// deadline: when it passes, the whole group gets SIGKILL and the result says so. Whatever the
// group left behind at the end of a run is killed too, so no helper outlives its call.
//
// What it does not do: pseudo-terminals and long-lived children that are steered while they run
// (language servers, background shell tasks) have their own owners; they use the same spawning
// rules but not this call.
//
// Thread-safe: `run` holds no shared state; any thread may call it, many at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace qor::process {

struct Options {
  // Working directory of the child; the caller's when unset.
  std::optional<std::filesystem::path> cwd;
  // Variables set (or replaced) in the child's environment on top of ours.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables removed from the child's environment (applied before `env`).
  std::vector<std::string> env_remove;
  // Text written to the child's standard input through a pipe, which is then closed. Unset:
  // standard input is /dev/null.
  std::optional<std::string> stdin_text;
  // Upper bound on the whole run, from spawn to the last byte read.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

struct Output {
  // Exit code when the child exited normally; unset when it was ended by a signal.
  std::optional<int> exit_code;
  // The signal that ended it, 0 when it exited normally.
  int term_signal = 0;
  std::string out;
  std::string err;
  // The deadline passed and the group was killed; `out`/`err` hold what was read until then.
  bool timed_out = false;

  bool success() const { return !timed_out && exit_code == 0; }
};

struct SpawnError {
  std::string program;
  // errno of the failed spawn (ENOENT for a missing program).
  int code = 0;
  std::string message;  // "failed to spawn {program}: {strerror}"
};

// Runs `program` (looked up in PATH when it holds no '/') with `args` (not including argv[0]).
tl::expected<Output, SpawnError> run(const std::string& program, const std::vector<std::string>& args,
                                     const Options& options = {});

}  // namespace qor::process
