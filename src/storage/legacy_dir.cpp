/*
 * Moves an old directory's contents to a new place, cheapest way first. The emptiness test on both
 * sides decides whether there is anything to do, then one rename is tried, and only if that fails
 * are the entries moved singly. A later call finds the legacy directory gone or the target filled
 * and returns at once.
 */
#include "storage/legacy_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "support/fs_atomic.h"
#include "support/log.h"
#include "support/text.h"
#include "support/error.h"

namespace qor::storage {
namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string shown_path(const fs::path& p) { return text::to_utf8_lossy(p.native()); }

// The names in a directory, read before any of them is moved; nothing when it cannot be listed.
std::vector<fs::path> dir_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

}  // namespace

bool dir_has_entries(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  // readdir also returns "." and "..", so an empty directory still yields names and these two must
  // be skipped.
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

void move_legacy_dir(const fs::path& legacy, const fs::path& target, const LegacyMoveLog& log) {
  if (!dir_has_entries(legacy) || dir_has_entries(target)) return;
  std::error_code ec;
  // The parent must exist before rename can place the target in it. A bare relative name has an
  // empty parent, and then there is nothing to create.
  const fs::path parent = target.parent_path();
  if (!parent.empty() && !fs_atomic::create_private_dirs(parent, ec)) {
    log::warn(log.log_target, "failed to create harness {} dir {}: {}", log.dir_kind, shown_path(parent),
              error::os_error_text(ec.value()));
    return;
  }
  // Only an empty directory (or none) is in the way here.
  if (entry_exists(target)) ::rmdir(target.c_str());
  if (::rename(legacy.c_str(), target.c_str()) == 0) {
    log::info(log.log_target, "moved legacy root {} into harness namespace: {}", log.contents, shown_path(target));
    return;
  }
  log::warn(log.log_target, "failed to move legacy root {} into {}: {}; trying child merge", log.contents,
            shown_path(target), error::os_error_text(errno));
  if (!fs_atomic::create_private_dirs(target, ec)) return;
  // The target may have gained entries since the first check, so each name is tested again:
  // without that, rename could replace a file the target already holds.
  for (const auto& child : dir_entries(legacy)) {
    const fs::path moved = target / child.filename();
    if (!entry_exists(moved)) ::rename(child.c_str(), moved.c_str());
  }
  ::rmdir(legacy.c_str());  // stays when anything was left behind
}

}  // namespace qor::storage
