/*
 * Locates external tools and runs them under a deadline and an output cap. A caller normally gets
 * a path from resolve_tool_cached, passes it to spawn_tool, and moves the resulting ToolProcess
 * into run_with_timeout, which yields decoded output or an error. The lookup cache is the state
 * shared between calls.
 */
#include "format/tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "format/timed_cache.h"
#include "support/text.h"
#include "support/error.h"

namespace qor::format {
namespace fs = std::filesystem;

namespace {

// A dangling link in node_modules/.bin fails this test, so the search moves on to PATH.
bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Any one of the three execute bits is enough; whether this process may run the file shows only at
// spawn.
bool is_executable_regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<fs::path> scan_well_known_dirs(const std::string& tool) {
  // Only the variable's presence matters: setting it to "0" or to nothing also turns this search
  // off.
  if (std::getenv("QOR_DISABLE_WELL_KNOWN_LOOKUP")) return std::nullopt;
  std::vector<fs::path> dirs = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/local/go/bin", "/usr/bin", "/snap/bin"};
  // The per-user directories come last and are skipped without HOME, since a path must not be
  // built from a null pointer.
  if (const char* home = std::getenv("HOME")) {
    fs::path h(home);
    dirs.push_back(h / ".cargo/bin");
    dirs.push_back(h / "go/bin");
    dirs.push_back(h / ".local/bin");
  }
  for (const auto& dir : dirs) {
    fs::path candidate = dir / tool;
    if (is_executable_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

using LookupKey = std::pair<std::string, std::optional<std::string>>;

// Never destroyed: the detached configure-warnings probe may look up while the process runs its
// exit handlers.
TimedCache<LookupKey, std::optional<fs::path>>& lookup_cache() {
  static auto* const cache = new TimedCache<LookupKey, std::optional<fs::path>>;
  return *cache;
}

}  // namespace

std::optional<fs::path> resolve_tool_binary(const std::string& tool, const std::optional<fs::path>& project_root) {
  if (project_root) {
    // Any entry of that name counts, executable or not: the project's own pinned tool wins.
    fs::path local = *project_root / "node_modules" / ".bin" / tool;
    if (exists_following_links(local)) return local;
  }
  if (auto found = process::find_executable_on_path(tool)) return found;
  return scan_well_known_dirs(tool);
}

std::optional<fs::path> resolve_tool_cached(const std::string& tool, const std::optional<fs::path>& project_root) {
  LookupKey key{tool, project_root ? std::optional<std::string>(project_root->string()) : std::nullopt};
  // The cached value is itself an optional, so a remembered miss is a hit holding an empty path
  // and does not trigger another search.
  return lookup_cache().get_or_probe(key, [&] { return resolve_tool_binary(tool, project_root); });
}

tl::expected<ToolProcess, ToolError> spawn_tool(const std::string& program, const std::vector<std::string>& args,
                                                const std::optional<fs::path>& project_root) {
  process::Options options;
  options.cwd = project_root;
  // The session gives the tool its own process group, so that a time-out can kill its descendants
  // without touching this process.
  options.new_session = true;
  options.max_output_bytes = kToolOutputCap;
  // Descendants of a tool that finished are its business, unless they hold its pipes open.
  options.kill_group_after_exit = false;
  auto child = process::Child::spawn(program, args, options);
  if (!child) {
    if (child.error().code == ENOENT) return tl::unexpected(ToolError::not_found(program));
    return tl::unexpected(ToolError::failed(program, error::os_error_text(child.error().code)));
  }
  return ToolProcess{std::move(*child)};
}

tl::expected<ToolOutput, ToolError> run_with_timeout(ToolProcess process, const std::string& tool,
                                                     std::uint32_t timeout_secs) {
  // Fixed once before waiting, so the tool's exit and the draining of its pipes share one time
  // budget.
  auto deadline = process::Child::Clock::now() + std::chrono::seconds(timeout_secs);
  process::Output out = process.child.wait(deadline);
  // Output collected before a time-out is discarded.
  if (!out.exited) return tl::unexpected(ToolError::timeout(tool, timeout_secs));
  ToolOutput result;
  // The cap applies to raw bytes before decoding. Each U+FFFD takes three bytes, so the text can
  // grow past 16 MiB.
  result.stdout_text = text::to_utf8_lossy(out.out);
  result.stderr_text = text::to_utf8_lossy(out.err);
  // Still encoded: exit code 1 is stored as 256, so test it with exited_zero or the wait macros.
  result.status = out.wait_status;
  result.truncated = out.out_truncated || out.err_truncated;
  return result;
}

// Takes ownership of fd; the caller must not use or close it afterwards.
CappedText read_pipe_capped(int fd) {
  auto read = process::read_capped(fd, kToolOutputCap);
  ::close(fd);
  return {text::to_utf8_lossy(read.bytes), read.truncated};
}

}  // namespace qor::format
