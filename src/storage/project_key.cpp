#include "storage/project_key.h"

#include "support/paths.h"
#include "support/hash.h"
#include "support/git.h"
#include "support/text.h"

namespace qor::storage {

std::string project_cache_key(const std::filesystem::path& root) {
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

}  // namespace qor::storage
