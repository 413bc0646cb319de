/*
 * Derives a project's key from its git history or its path and remembers it per root in a
 * process-wide map guarded by one mutex. The map is keyed by the root as spelled, so two spellings
 * of one directory are computed separately.
 */
#include "storage/project_key.h"

#include <map>
#include <mutex>

#include "support/paths.h"
#include "support/hash.h"
#include "support/git.h"
#include "support/text.h"

namespace qor::storage {

namespace {

struct KeyMemo {
  std::mutex mu;
  std::map<std::string, std::string> by_root;
};

// Never destroyed: detached threads may ask while the process runs its exit handlers.
KeyMemo& key_memo() {
  static KeyMemo* const memo = new KeyMemo;
  return *memo;
}

std::string compute_key(const std::filesystem::path& root) {
  std::string input;
  if (auto roots = git::output(root, {"rev-list", "--max-parents=0", "HEAD"})) {
    input = std::move(*roots);
  } else {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(root, ec);
    input = text::to_utf8_lossy(ec ? paths::normalize_path(root).native() : canonical.native());
  }
  return hash::sha256_hex(input).substr(0, 16);
}

}  // namespace

std::string project_cache_key(const std::filesystem::path& root) {
  KeyMemo& memo = key_memo();
  {
    std::lock_guard lock(memo.mu);
    if (auto it = memo.by_root.find(root.native()); it != memo.by_root.end()) return it->second;
  }
  // Computed without the lock, so a slow git run doesn't hold up lookups of other roots. Two
  // threads may compute the same key; emplace keeps the first and both return it.
  std::string key = compute_key(root);
  std::lock_guard lock(memo.mu);
  return memo.by_root.emplace(root.native(), std::move(key)).first->second;
}

void forget_project_keys() {
  KeyMemo& memo = key_memo();
  std::lock_guard lock(memo.mu);
  memo.by_root.clear();
}

}  // namespace qor::storage
