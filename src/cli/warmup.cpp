#include "cli/warmup.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "search_index/cache_root.h"

namespace qor::cli::warmup {

tl::expected<std::string, std::string> resolve_storage_root() {
  std::string candidate;
  if (const char* dir = std::getenv("QOR_STORAGE_DIR")) {
    candidate = dir;
  } else {
    candidate = search_index::home_cache_root().string();
  }
  if (candidate.empty() || candidate.front() != '/') {
    return tl::unexpected(fmt::format("QOR_STORAGE_DIR must be absolute when set: {}", candidate));
  }
  return candidate;
}

void default_model_cache_dir(const std::string& storage_root) {
  if (std::getenv("FASTEMBED_CACHE_DIR")) return;
  auto dir = std::filesystem::path(storage_root) / "semantic" / "models";
  ::setenv("FASTEMBED_CACHE_DIR", dir.c_str(), 0);
}

}  // namespace qor::cli::warmup
