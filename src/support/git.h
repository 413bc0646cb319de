// The one way qor runs git: a short-lived child through the process runner, in a given directory,
// bounded by a deadline. Callers read git's answer themselves; `output` covers the common case of
// a one-value answer where any failure means "git has nothing to say".
//
// Stateless; any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "support/process.h"

namespace qor::git {

inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(30);

// git <args...> with `dir` as its working directory (ours when unset).
tl::expected<process::Output, process::SpawnError> run(const std::optional<std::filesystem::path>& dir,
                                                       const std::vector<std::string>& args,
                                                       std::chrono::milliseconds timeout = kDefaultTimeout);

// The trimmed standard output, or nothing on any failure (git missing, non-zero exit, death by
// signal or deadline, output that is not UTF-8 or only white space).
std::optional<std::string> output(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout = kDefaultTimeout);

}  // namespace qor::git
