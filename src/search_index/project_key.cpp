#include "search_index/project_key.h"

#include <chrono>
#include <cstdlib>

#include "support/paths.h"
#include "support/hash.h"
#include "support/process.h"
#include "search_index/cache_root.h"
#include "support/text.h"

namespace qor::search_index {

std::optional<std::string> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-C", dir.string()};
  full.insert(full.end(), args.begin(), args.end());
  process::Options opts;
  opts.timeout = std::chrono::seconds(30);
  auto out = process::run("git", full, opts);
  if (!out || !out->success() || !text::is_valid_utf8(out->out)) return std::nullopt;
  std::string_view trimmed = text::trim_whitespace(out->out);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string project_cache_key(const std::filesystem::path& root) {
  std::string input;
  if (auto roots = run_git(root, {"rev-list", "--max-parents=0", "HEAD"})) {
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
  std::string key = project_cache_key(root);
  if (const char* dir = std::getenv("QOR_CACHE_DIR")) return std::filesystem::path(dir) / "index" / key;
  if (storage_dir) return *storage_dir / "index" / key;
  return home_cache_root() / "index" / key;
}

}  // namespace qor::search_index
