// The few file-system checks module resolution and entry points make per candidate path. Symbolic
// links are followed; a path that cannot be examined is simply no file.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace qor::callgraph {

inline bool regular_file_at(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

inline bool directory_at(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The canonical form, or the path as composed when it cannot be canonicalised.
inline std::filesystem::path canonical_or_self(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path c = std::filesystem::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace qor::callgraph
