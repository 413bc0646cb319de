/*
 * Gathers the files below a directory and answers questions about single paths: ignored or not,
 * how to show them, binary or not. In collect_directory_files the walk's filter prunes, asking
 * is_ignored last, and the run callback collects; the two share the `capped` flag, which ends the
 * walk. The list is sorted before it is cut.
 */
#include "reading/directory_files.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "ignore/dir_names.h"
#include "ignore/walk.h"
#include "support/binary_sample.h"
#include "support/fs_atomic.h"
#include "support/paths.h"
#include "support/text.h"

namespace qor::reading {

namespace fs = std::filesystem;

bool is_ignored(const fs::path& path, bool is_dir, const IgnoreContext* ignore) {
  if (!ignore || !ignore->matcher) return false;
  std::error_code ec;
  // Links are resolved so that the path compares with the canonical root; one that can't be
  // resolved is tested as given.
  fs::path p = fs::canonical(path, ec);
  if (ec) p = path;
  if (ignore->canonical_root && !paths::relative_below(p, *ignore->canonical_root)) return false;
  if (ignore->matcher->num_patterns() == 0) return false;
  return ignore->matcher->matched_path_or_any_parents(p, is_dir) == ignore::Match::Ignore;
}

DirectoryFiles collect_directory_files(const fs::path& dir, const IgnoreContext* ignore_ctx) {
  DirectoryFiles result;
  bool capped = false;
  ignore::WalkOptions opts;
  opts.rules = ignore::RuleOptions{false, false, false, false, false, {}};
  opts.skip_hidden = false;
  opts.parents = false;
  opts.global_excludes = std::optional<fs::path>{};
  opts.filter = [&](const ignore::Entry& e) {
    // The starting directory passes whatever its name, so a hidden one can be outlined when asked
    // for.
    if (e.depth == 0) return true;
    if (result.paths.size() >= kMaxWalkFiles) {
      // Set only when a further entry turns up after the limit, so a walk that ends on exactly
      // 10,000 files isn't marked as stopped.
      capped = true;
      return false;
    }
    if (e.type == ignore::FileType::Dir) {
      std::string_view name = e.file_name();
      const bool skipped = ignore::dir_names::contains(ignore::dir_names::kOutlineSkipped, name) || name.starts_with(".");
      // A directory name that isn't valid UTF-8 is never skipped by name, only by the ignore
      // rules.
      if (text::is_valid_utf8(name) && skipped) return false;
      return !is_ignored(e.path, true, ignore_ctx);
    }
    if (e.type == ignore::FileType::File) return !is_ignored(e.path, false, ignore_ctx);
    return false;  // links are never followed; sockets, pipes and devices are no source
  };
  ignore::Walker walker(dir, std::move(opts));
  walker.run([&](const ignore::Entry& e) {
    if (capped) return false;
    if (e.type == ignore::FileType::File) result.paths.push_back(e.path);
    return true;
  });
  // Sorting first makes the cut keep the lowest paths, not the first ones walked.
  std::sort(result.paths.begin(), result.paths.end());
  if (result.paths.size() > kMaxDirectoryFiles) {
    result.paths.resize(kMaxDirectoryFiles);
    result.walk_truncated = true;
  }
  result.collection_truncated = capped;
  return result;
}

std::string display_path_text(const fs::path& path) {
  std::string s = text::to_utf8_lossy(path.native());
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool looks_binary(const fs::path& path) {
  auto file = fs_atomic::open_regular_file(path);
  if (!file) return false;
  char buf[binary_sample::kSampleBytes];
  ssize_t n = ::read(file->fd.get(), buf, sizeof buf);
  return n > 0 && binary_sample::is_binary(std::string_view(buf, static_cast<std::size_t>(n)));
}

}  // namespace qor::reading
