/*
 * Runs git as a child process and reduces its answer to one string. `output` builds on `run`,
 * passing directory, arguments and deadline along, and folds each kind of failure into an empty
 * optional.
 */
#include "support/git.h"

#include "support/text.h"

namespace qor::git {

tl::expected<process::Output, process::SpawnError> run(const std::optional<std::filesystem::path>& dir,
                                                       const std::vector<std::string>& args,
                                                       std::chrono::milliseconds timeout) {
  process::Options opts;
  opts.cwd = dir;
  opts.timeout = timeout;
  return process::run("git", args, opts);
}

std::optional<std::string> output(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout) {
  auto out = run(dir, args, timeout);
  // `out` is tested first because an exit status and text exist only once the child has started.
  if (!out || !out->success() || !text::is_valid_utf8(out->out)) return std::nullopt;
  const std::string_view trimmed = text::trim_whitespace(out->out);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace qor::git
