/*
 * Derives a short project key from git history or the path, and places the index directory under
 * it.
 */
#include "search_index/project_key.h"

#include <cstdlib>

#include "support/paths.h"
#include "support/hash.h"
#include "support/git.h"
#include "search_index/cache_root.h"
#include "support/text.h"

namespace qor::search_index {

std::string project_cache_key(const std::filesystem::path& root) {
  std::string input;
  // The text is hashed as git prints it, so the key depends on the order of several root commits
  // too.
  if (auto roots = git::output(root, {"rev-list", "--max-parents=0", "HEAD"})) {
    input = std::move(*roots);
  } else {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(root, ec);
    input = text::to_utf8_lossy(ec ? paths::normalize_path(root).native() : canonical.native());
  }
  return hash::sha256_hex(input).substr(0, 16);
}

std::filesystem::path cache_dir_for_project(const std::filesystem::path& root,
                                            const std::optional<std::filesystem::path>& storage_dir) {
  // Computed before the directory is chosen, so each call asks git, whichever branch returns.
  std::string key = project_cache_key(root);
  if (const char* dir = std::getenv("QOR_CACHE_DIR")) return std::filesystem::path(dir) / "index" / key;
  if (storage_dir) return *storage_dir / "index" / key;
  return home_cache_root() / "index" / key;
}

}  // namespace qor::search_index
