/*
 * Turns paths into store keys and absolute paths, and files into stamps. Both path functions
 * resolve links through canonical_or_none and keep the unresolved path when that gives nothing,
 * while file_stamp passes its failures to the caller.
 */
#include "callgraph_store/keys.h"

#include <algorithm>
#include <optional>

#include "support/hash.h"
#include "support/paths.h"
#include "support/text.h"

namespace qor::callgraph_store {
namespace fs = std::filesystem;

namespace {

// The error_code overload reports failure without a filesystem_error exception; a path that does
// not exist gives nullopt.
std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

std::string key_text(const fs::path& p) {
  std::string out = text::to_utf8_lossy(p.native());
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

std::string to_hex(const parser::ContentHash& digest) { return hash::to_hex(digest); }

fs::path absolute_path(const fs::path& root, const fs::path& path) {
  fs::path joined = !path.native().empty() && path.native().front() == '/' ? path : root / path;
  return canonical_or_none(joined).value_or(std::move(joined));
}

std::string relative_path(const fs::path& root, const fs::path& path) {
  // The path as given is tried first, so a link below the root keeps its own name in the key and
  // the file system is not touched.
  if (auto rest = paths::relative_below(path, root)) return key_text(*rest);
  const auto canonical_root = canonical_or_none(root);
  const auto canonical_path = canonical_or_none(path);
  const fs::path& p = canonical_path ? *canonical_path : path;
  if (auto rest = paths::relative_below(p, canonical_root ? *canonical_root : root)) return key_text(*rest);
  return key_text(p);
}

tl::expected<FileStamp, CallgraphStoreError> file_stamp(const fs::path& path) {
  auto meta = parser::stat_file(path);
  if (!meta) return tl::unexpected(CallgraphStoreError::Io{meta.error()});
  // A large generated file is judged by size and time alone; reading it would only cost.
  if (meta->size > parser::kContentHashLimit) return parser::unhashed_stamp(*meta);
  // The result is the stamp made by this read; `meta` serves only the size test.
  auto source = parser::read_source_file(path);
  if (!source) return tl::unexpected(CallgraphStoreError::Io{source.error()});
  return source->stamp;
}

}  // namespace qor::callgraph_store
