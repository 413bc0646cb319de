/*
 * Finds a storage root by trying candidates in a fixed order and stopping at the first one that is
 * set.
 */
#include "storage/cache_root.h"

#include <cstdlib>

namespace qor::storage {

std::filesystem::path default_cache_root(const std::optional<std::filesystem::path>& explicit_dir) {
  if (explicit_dir) return *explicit_dir;
  if (const char* dir = std::getenv("QOR_CACHE_DIR")) return std::filesystem::path(dir) / "qor";
  return home_cache_root();
}

std::filesystem::path home_cache_root() {
  for (const char* var : {"HOME", "USERPROFILE"}) {
    // The test is for presence alone, so an empty HOME ends the loop before USERPROFILE is tried.
    if (const char* base = std::getenv(var)) return std::filesystem::path(base) / ".cache" / "qor";
  }
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp ? tmp : "/tmp") / ".cache" / "qor";
}

}  // namespace qor::storage
