/*
 * Gives each capture file of a task a key for its read position, builds the matcher of a watch
 * request, and runs the watch functions over one shared state. A live task's watch starts at the
 * current position of its captures and later scans continue from there, while an ended task is
 * reset and read whole. Steps that must be seen together share one hold of the mutex, and it is
 * released before files are read.
 */
#include "bash_background/task_watches.h"

#include <iterator>
#include <mutex>

#include <fmt/format.h>

namespace qor::bash_background {
namespace fs = std::filesystem;

ScanKeys scan_keys(const std::string& task_id, const CaptureFiles& capture) {
  // A terminal has a single stream and so a single key. Pipes get two, so that each file keeps its
  // own read position; matches are gathered in this order, stdout before stderr.
  if (const auto* pty = std::get_if<PtyCaptureFile>(&capture)) return {{task_id + ":pty", pty->path}};
  const auto& pipes = std::get<PipeCaptureFiles>(capture);
  return {{task_id + ":stdout", pipes.stdout}, {task_id + ":stderr", pipes.stderr}};
}

tl::expected<watches::WatchMatcher, watches::WatchError> watch_matcher(const std::optional<std::string>& pattern,
                                                                       const std::optional<std::string>& regex) {
  auto invalid = [](std::string message) {
    return tl::unexpected(watches::WatchError{"invalid_request", std::move(message)});
  };
  // When both are given the pattern is ignored, even if the regex fails to compile. Compiling here
  // rejects a bad regex before any watch is stored.
  if (regex) {
    auto compiled = watches::compile_watch_regex(*regex);
    if (!compiled) return invalid(fmt::format("bash_notify: invalid regex: {}", compiled.error()));
    return watches::WatchMatcher(std::move(*compiled));
  }
  if (pattern) return watches::WatchMatcher(*pattern);
  return invalid("bash_notify: missing pattern or regex");
}

bool TaskWatches::watched(std::string_view task_id) const {
  return watches::find_task_watches(state_, std::string(task_id)).watched;
}

tl::expected<std::string, watches::WatchError> TaskWatches::add(const std::string& task_id,
                                                                watches::WatchMatcher matcher, bool once,
                                                                const ScanKeys& keys, bool live) {
  // Held over both steps, so that no other holder of the mutex sees the new watch before its start
  // offsets are set.
  std::lock_guard lk(state_.mu);
  auto added = watches::add_watch(state_, task_id, std::move(matcher), once);
  if (!added) return added;
  // For an ended task the offsets are left alone: scan_whole_output resets them itself.
  if (live) {
    for (const auto& [key, path] : keys) watches::init_scan_offset(state_, key, path);
  }
  return added;
}

void TaskWatches::remove(const std::string& task_id, std::string_view watch_id) {
  std::lock_guard lk(state_.mu);
  watches::remove_watch(state_, task_id, watch_id);
}

std::vector<watches::WatchMatch> TaskWatches::scan_new_output(const std::string& task_id, const ScanKeys& keys,
                                                              const std::map<fs::path, std::uint64_t>& trimmed,
                                                              std::optional<std::uint64_t> budget) {
  std::vector<watches::WatchMatch> matches;
  for (const auto& [key, path] : keys) {
    // A file with no entry in `trimmed` has a floor of 0. With an entry of 4096, the scan starts
    // no earlier than byte 4096.
    const auto floor = trimmed.find(path);
    auto found = watches::scan_without_lock(state_, key, task_id, path, budget,
                                            floor == trimmed.end() ? 0 : floor->second);
    std::move(found.begin(), found.end(), std::back_inserter(matches));
  }
  return matches;
}

void TaskWatches::follow_cut(const std::string& key, const CaptureCut& cut) {
  std::lock_guard lk(state_.mu);
  watches::follow_cut(state_, key, cut.marker_at, cut.from, cut.removed);
}

std::vector<watches::WatchMatch> TaskWatches::scan_whole_output(const std::string& task_id, const ScanKeys& keys) {
  {
    // All keys are reset under one hold, and the block ends before the scans so that the files are
    // read without the mutex.
    std::lock_guard lk(state_.mu);
    for (const auto& [key, path] : keys) watches::reset_scan_state(state_, key);
  }
  std::vector<watches::WatchMatch> matches;
  for (const auto& [key, path] : keys) {
    // No budget and a floor of 0: after the reset, each file is read from its first byte to its
    // end.
    auto found = watches::scan_without_lock(state_, key, task_id, path, std::nullopt, 0);
    std::move(found.begin(), found.end(), std::back_inserter(matches));
  }
  return matches;
}

TaskWatches::EndClaim TaskWatches::claim_end(const std::string& task_id) {
  std::lock_guard lk(state_.mu);
  EndClaim claim;
  // Read before the claim, which takes the state these flags come from. One hold covers both, so
  // the completion step cannot come in between.
  claim.flags = watches::task_flags(state_, task_id);
  claim.claimed = watches::claim_task_end(state_, task_id);
  return claim;
}

bool TaskWatches::end_for_completion(const BgCompletion& completion, bool replayed,
                                     const std::function<void(BashPatternMatchFrame)>& send) {
  return watches::end_task_watches(state_, completion, replayed, send);
}

void TaskWatches::forget(const std::string& task_id) { watches::forget_task(state_, task_id); }

}  // namespace qor::bash_background
