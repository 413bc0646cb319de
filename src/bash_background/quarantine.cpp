/*
 * Sets a bad task record aside by renaming it and its bundle files into a quarantine directory
 * named after the session directory. The record moves first and decides the result: any failure up
 * to then is returned with no file moved, while a sibling's failure afterwards is only logged. One
 * clock reading stamps the whole bundle, so its files can still be matched with each other.
 */
#include "bash_background/quarantine.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "bash_background/persistence.h"
#include "bash_background/registry.h"
#include "support/fs_atomic.h"
#include "support/log.h"
#include "support/text.h"
#include "support/wall_clock.h"

namespace qor::bash_background {
namespace fs = std::filesystem;

namespace {

// No value also for a path that ends in a slash: "a/b/" has an empty file name.
std::optional<std::string> utf8_name(const fs::path& p) {
  if (!p.has_filename() || !text::is_valid_utf8(p.filename().native())) return std::nullopt;
  return p.filename().native();
}

// Looks at a link itself, not at its target, so a dangling link counts as present and is moved
// too. A path whose status cannot be read counts as absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Works only within one file system: across a mount the error comes back, with no fallback to
// copying.
tl::expected<void, std::error_code> rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return tl::unexpected(std::error_code(errno, std::generic_category()));
}

}  // namespace

// A NUL would end the C string given to system calls early, so the name used would not be the one
// checked. Only the exact names "." and ".." are refused: "a..b" passes.
bool is_plain_task_id(std::string_view task_id) {
  if (task_id.empty() || task_id == "." || task_id == "..") return false;
  return task_id.find('/') == std::string_view::npos && task_id.find('\0') == std::string_view::npos;
}

std::string quarantine_entry_name(std::string_view name, std::uint64_t secs, QuarantineKind kind) {
  if (kind == QuarantineKind::Corrupt) return fmt::format("{}.corrupt-{}", name, secs);
  const fs::path p{std::string(name)};
  // With secs 1700, "t1.json" becomes "t1.invalid.1700.json", and as Corrupt
  // "t1.json.corrupt-1700". The extension carries its dot, which `substr(1)` drops.
  const std::string stem = p.stem().native(), ext = p.extension().native();
  // A name like ".json" is all stem: it has no extension.
  if (!stem.empty() && !ext.empty()) return fmt::format("{}.invalid.{}.{}", stem, secs, ext.substr(1));
  return fmt::format("{}.invalid.{}", name, secs);
}

std::vector<fs::path> task_sibling_paths(const fs::path& record_file) {
  if (!record_file.has_parent_path()) return {};
  // Only the last extension goes: "a.b.json" leads to "a.b.stdout".
  const std::string stem = record_file.stem().native();
  if (stem.empty() || !text::is_valid_utf8(stem)) return {};
  std::vector<fs::path> out;
  for (const char* ext : {"stdout", "stderr", "exit", "pty", "ps1", "bat", "sh"})
    out.push_back(record_file.parent_path() / fmt::format("{}.{}", stem, ext));
  return out;
}

tl::expected<void, std::string> quarantine_task_metadata(const fs::path& base, const fs::path& session_dir,
                                                         const fs::path& record_file, QuarantineKind kind) {
  const auto dir_name = utf8_name(session_dir);
  if (!dir_name) return tl::unexpected(fmt::format("invalid background task session dir: {}", session_dir.native()));
  const auto file_name = utf8_name(record_file);
  if (!file_name) return tl::unexpected(fmt::format("invalid background task json path: {}", record_file.native()));
  const std::uint64_t secs = wall_clock::unix_millis() / 1000;
  const fs::path qdir = base / kQuarantineDirName / *dir_name;
  // Private like every directory of the task runtime: the names it holds tell what ran.
  std::error_code ec;
  if (!fs_atomic::create_private_dirs(qdir, ec))
    return tl::unexpected(
        fmt::format("failed to create background task quarantine dir {}: {}", qdir.native(), os_error_text(ec)));
  const fs::path target = qdir / quarantine_entry_name(*file_name, secs, kind);
  if (auto moved = rename_path(record_file, target); !moved)
    return tl::unexpected(fmt::format("failed to quarantine background task metadata {} to {}: {}",
                                      record_file.native(), target.native(), os_error_text(moved.error())));
  for (const fs::path& sibling : task_sibling_paths(record_file)) {
    if (!exists_no_follow(sibling)) continue;
    const auto name = utf8_name(sibling);
    if (!name) {
      log::warn(kRegistryLogTarget, "skipping background task sibling with invalid name during quarantine: {}",
                sibling.native());
      continue;
    }
    const fs::path to = qdir / quarantine_entry_name(*name, secs, kind);
    if (auto moved = rename_path(sibling, to); !moved)
      log::warn(kRegistryLogTarget, "failed to quarantine background task sibling {} to {}: {}", sibling.native(),
                to.native(), os_error_text(moved.error()));
  }
  ::rmdir(session_dir.c_str());
  // `rmdir` takes only an empty directory, so a session that still holds files keeps its own, and
  // that is no failure.
  return {};
}

}  // namespace qor::bash_background
