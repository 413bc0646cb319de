// Where output filter files live and how they are found and read: the user's directory of the
// current harness (with the move of a legacy user directory into it), and a project's own
// directory. Both the filter registry and the filter listing read through here, so a file they
// show is one they would load.
//
// A project's files come with whatever repository was cloned, so reading one must neither hang
// nor reach outside the project: only regular files are read, opened without blocking, up to
// kMaxFilterFileBytes, and a project file whose resolved path leaves the project is refused. A
// refusal is an ordinary read error of that file.
//
// Stateless; safe from any thread. Only the legacy move writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "config/config.h"

namespace qor::compress {

// No filter is anywhere near this; a larger file is refused rather than held in memory.
inline constexpr std::uint64_t kMaxFilterFileBytes = 1 << 20;

// {storage_dir}/{harness}/filters; the harness is "opencode" until one is set.
std::filesystem::path user_filter_dir(const std::filesystem::path& storage_dir, std::optional<config::Harness> harness);
// {project_root}/.qor/filters.
std::filesystem::path project_filter_dir(const std::filesystem::path& project_root);

// Moves every entry of {storage_dir}/filters into the harness's user directory, except those whose
// name is taken there, and removes the legacy directory once it is empty. Best effort: nothing is
// reported, and a second call changes nothing.
void migrate_legacy_user_filters(const std::filesystem::path& storage_dir, std::optional<config::Harness> harness);

// The entries of `dir` whose name has the extension "toml" exactly (".toml" alone has none),
// sorted by name; entries that cannot be read are skipped. No other test is made: a directory
// named x.toml is listed too, and fails when read. The error is the listing's.
tl::expected<std::vector<std::filesystem::path>, std::error_code> toml_files(const std::filesystem::path& dir);

// A filter's name: the file name without its extension, "<unknown>" when that is missing or not
// UTF-8.
std::string filter_name(const std::filesystem::path& file);

// The whole text of one filter file. With `confined_to` (a canonical project root) the file must
// resolve below it, before and after it is opened. Errors are texts: the system's for a failed
// open ("No such file or directory", "Is a directory", "not a regular file"), "resolves outside
// the project", "larger than 1048576 bytes", "stream did not contain valid UTF-8".
tl::expected<std::string, std::string> read_filter_file(const std::filesystem::path& file,
                                                        const std::optional<std::filesystem::path>& confined_to);

}  // namespace qor::compress
