#include "callgraph/resolve_js_import.h"

#include <sys/stat.h>

#include <array>
#include <string>

namespace qor::callgraph {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> kProbeExtensions = {"ts", "tsx", "mts", "cts", "js", "jsx", "mjs", "cjs"};

bool regular_file_at(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool directory_at(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// The path without its trailing "." components, whose last component is the final name; absent
// when there is no final name (empty, "/" or "..").
std::optional<fs::path> strip_to_final_name(const fs::path& candidate) {
  fs::path p = candidate;
  while (!p.empty() && (p.filename() == "." || p.filename().empty())) {
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  fs::path name = p.filename();
  if (name.empty() || name == "/" || name == ".." || name == ".") return std::nullopt;
  return p;
}

// The final name's stem: its text before the last dot, unless that dot is its first character.
std::string stem_of(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

std::optional<fs::path> probe_index_file(const fs::path& dir) {
  for (auto ext : kProbeExtensions) {
    fs::path index = dir / ("index." + std::string(ext));
    if (regular_file_at(index)) return canonical_or_self(index);
  }
  return std::nullopt;
}

std::optional<fs::path> probe_js_candidate(const fs::path& candidate) {
  if (regular_file_at(candidate)) return canonical_or_self(candidate);
  if (auto named = strip_to_final_name(candidate)) {
    const std::string stem = stem_of(named->filename().native());
    for (auto ext : kProbeExtensions) {
      fs::path probe = named->parent_path() / (stem + "." + std::string(ext));
      if (regular_file_at(probe)) return canonical_or_self(probe);
    }
  }
  if (directory_at(candidate)) return probe_index_file(candidate);
  return std::nullopt;
}

std::optional<fs::path> resolve_js_import(const fs::path& from_dir, std::string_view specifier) {
  if (specifier.empty() || specifier.front() == '/') return std::nullopt;
  if (specifier.front() == '.') return probe_js_candidate(from_dir / fs::path(std::string(specifier)));
  return std::nullopt;
}

}  // namespace qor::callgraph
