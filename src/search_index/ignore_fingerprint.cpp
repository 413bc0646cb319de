/*
 * Collects ignore files from the directory tree, the global excludes file and git's exclude file
 * into one list, then hashes each path with its content. Sorting and deduplicating come between
 * the two steps, so the result depends on the paths and contents found and not on the order of
 * discovery. Nothing is kept between calls.
 */
#include "search_index/ignore_fingerprint.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "ignore/dir_names.h"
#include "ignore/rules.h"
#include "storage/cache_paths.h"
#include "support/git.h"
#include "support/hash.h"
#include "support/paths.h"
#include "support/text.h"

namespace qor::search_index {
namespace fs = std::filesystem;

namespace {

bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Depth-first without following links to directories; ignore rules play no part here.
void scan_ignore_files(const fs::path& dir, std::vector<fs::path>& out) {
  // A directory that cannot be opened adds nothing and does not stop the scan.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<fs::path> subdirs;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path p = dir / std::string(name);
    // The `continue` also covers a directory with one of these names: it is neither listed nor
    // entered.
    if (name == ".gitignore" || name == ".qorignore") {
      if (regular_file_at(p)) out.push_back(p);
      continue;
    }
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the entry type. `lstat` rather than `stat` keeps a link to a
    // directory from being entered.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir && !ignore::dir_names::contains(ignore::dir_names::kHeavy, name)) subdirs.push_back(p);
  }
  ::closedir(d);
  // Recursion waits until the stream is closed, so only one directory is open at a time, however
  // deep the tree is.
  for (const auto& s : subdirs) scan_ignore_files(s, out);
}

std::string read_or_error(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The error text enters the hash, so an unreadable file and an empty one give different
  // fingerprints.
  if (!in) return std::string("read-error:") + std::strerror(errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string ignore_fingerprint(const fs::path& root) {
  std::error_code ec;
  fs::path scan_root = fs::canonical(root, ec);
  if (ec) scan_root = paths::normalize_path(root);

  std::vector<fs::path> files;
  scan_ignore_files(scan_root, files);
  if (auto global = ignore::global_excludes_file(scan_root); global && regular_file_at(*global)) {
    files.push_back(*global);
  }
  std::optional<fs::path> common_dir;
  if (auto common = git::output(scan_root, {"rev-parse", "--path-format=absolute", "--git-common-dir"})) {
    common_dir = fs::path(*common);
  }
  const fs::path exclude = ignore::git_exclude_file(common_dir, scan_root);
  if (regular_file_at(exclude)) files.push_back(exclude);
  // `unique` drops only neighbours, so it needs the sort. A global excludes file that also turned
  // up in the scan under the same path is hashed once.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());

  std::string stream("qor-ignore-rules-v1");
  stream.push_back('\0');
  for (const auto& f : files) {
    auto rel = storage::relative_cache_path(scan_root, f);
    stream += text::to_utf8_lossy(rel ? rel->generic_string() : f.native());
    stream.push_back('\0');
    stream += read_or_error(f);
    stream.push_back('\0');
  }
  return hash::sha256_hex(stream);
}

}  // namespace qor::search_index
