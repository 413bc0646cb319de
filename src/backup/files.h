// File helpers the parts of the backup store share: its JSON files (read leniently, written
// pretty with sorted keys), private files and directories, and the error texts of its log lines.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qor::backup::files {

// "No such file or directory (os error 2)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

std::uint64_t unix_seconds();

// The file parsed as JSON; nothing when it cannot be read or parsed.
std::optional<nlohmann::json> read_json(const std::filesystem::path& path);
// A non-negative JSON integer.
std::optional<std::uint64_t> as_unsigned(const nlohmann::json& v);
const nlohmann::json* member(const nlohmann::json& obj, const char* key);
const std::string* string_member(const nlohmann::json& obj, const char* key);

// Two-space indentation, keys in byte order, no newline at the end.
std::string dump_pretty(const nlohmann::json& value);

// Creates a new file (failing when it exists) readable by the user only, with all of `bytes`.
// Not flushed to disk: callers order their renames, and a crash of the process loses nothing
// that was written.
bool write_new_private(const std::filesystem::path& path, std::string_view bytes, std::error_code& ec);
// Writes through `tmp` and renames over `target`; false (and `target` untouched) on any failure.
bool replace_private(const std::filesystem::path& target, const std::filesystem::path& tmp, std::string_view bytes);

// The session marker: {"last_accessed", "schema_version": 4, "session_id"}.
std::string session_json(std::string_view session_id, std::uint64_t last_accessed);

}  // namespace qor::backup::files
