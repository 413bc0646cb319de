/*
 * Forms store paths by appending fixed directory names, and a project key where the store is kept
 * per project, to a root. Most functions take that root from the caller; the project trigram
 * directory and the checkpoint lock also consult the environment to choose it.
 */
#include "storage/layout.h"

#include <cstdlib>

#include "storage/cache_root.h"
#include "storage/project_key.h"

namespace qor::storage {
namespace fs = std::filesystem;

fs::path harness_dir(const fs::path& storage_root, config::Harness harness) {
  return storage_root / std::string(config::harness_name(harness));
}

fs::path state_db_path(const fs::path& storage_root) { return storage_root / "qor.db"; }

fs::path trigram_index_dir(const fs::path& storage_dir, std::string_view project_key) {
  return storage_dir / "index" / std::string(project_key);
}

fs::path cache_dir_for_project(const fs::path& root, const std::optional<fs::path>& storage_dir) {
  std::string key = project_cache_key(root);
  // The variable beats storage_dir and is used as it stands, without the "qor" level that
  // default_cache_root adds: /c gives /c/index/<key>.
  if (const char* dir = std::getenv("QOR_CACHE_DIR")) return trigram_index_dir(fs::path(dir), key);
  if (storage_dir) return trigram_index_dir(*storage_dir, key);
  // home_cache_root is enough here, since the variable was already found unset above.
  return trigram_index_dir(home_cache_root(), key);
}

fs::path semantic_index_dir(const fs::path& storage_dir, std::string_view project_key) {
  return storage_dir / "semantic" / std::string(project_key);
}

// Sits beside the per-project semantic indexes; a key from project_cache_key is 16 hex digits, so
// it can't equal "models".
fs::path model_cache_dir(const fs::path& storage_root) { return storage_root / "semantic" / "models"; }

fs::path symbol_cache_dir(const fs::path& storage_dir, std::string_view project_key) {
  return storage_dir / "symbols" / std::string(project_key);
}

fs::path url_cache_dir(const fs::path& storage_dir) { return storage_dir / "url_cache"; }

fs::path backups_dir(const fs::path& storage_dir, const std::optional<std::string>& namespace_name) {
  if (namespace_name) return storage_dir / *namespace_name / "backups";
  return storage_dir / "backups";
}

fs::path callgraph_store_dir(const fs::path& storage_root, std::optional<config::Harness> harness) {
  return (harness ? harness_dir(storage_root, *harness) : storage_root) / "callgraph";
}

fs::path checkpoint_lock_path(std::string_view project_key) {
  return default_cache_root(std::nullopt) / "checkpoints" / std::string(project_key) / "checkpoint.lock";
}

}  // namespace qor::storage
