/*
 * Gathers what a project watch covers into a WatcherSetup and hands it to the watcher's thread.
 * The global excludes path is stored in the watcher first, because the list of extra files is
 * built from it. The directory filter shares ownership of the matcher, since it runs later, off
 * the main thread, as directories are walked or appear.
 */
#include "fs_watch/project_watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "ignore/matcher.h"
#include "ignore/excluded.h"
#include "ignore/rules.h"
#include "ignore/project_walk.h"

namespace qor::fs_watch {
namespace fs = std::filesystem;

namespace {

bool watcher_disabled() {
  const char* v = std::getenv("QOR_TEST_DISABLE_FILE_WATCHER");
  return v && std::string_view(v) == "1";
}

// stat follows symbolic links, so a link to a regular file counts; a missing path gives false.
bool is_regular_file_now(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<fs::path> extra_watched_files(const ProjectWatcher& watcher, const fs::path& root,
                                         const std::optional<fs::path>& git_common_dir) {
  std::vector<fs::path> out;
  const std::optional<fs::path> exclude = ignore::git_exclude_file(git_common_dir, root);
  for (const auto& f : {watcher.global_excludes, exclude}) {
    if (f && is_regular_file_now(*f)) out.push_back(*f);
  }
  // unique drops only neighbours, so the sort must come first; both settings may name one file.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

DirFilter project_watch_filter(std::shared_ptr<const ignore::IgnoreMatcher> matcher) {
  return [matcher = std::move(matcher)](const fs::path& dir) {
    ignore::Entry entry;
    entry.path = dir.string();
    entry.type = ignore::FileType::Dir;
    // A true result here means the directory is kept.
    if (!ignore::skip_heavy_dir(entry)) return false;
    // Only the directory's own name: the root may well sit below a "target" directory.
    if (ignore::has_excluded_component(dir.filename())) return false;
    // A null matcher ignores nothing; a directory below an ignored one is refused too.
    return !(matcher && matcher->matched_path_or_any_parents(dir, true) == ignore::Match::Ignore);
  };
}

void start_file_watcher(ProjectWatcher& watcher, const fs::path& root, const std::optional<fs::path>& git_common_dir,
                        std::shared_ptr<const ignore::IgnoreMatcher> matcher) {
  if (watcher_disabled()) return;
  watcher.global_excludes = ignore::global_excludes_file(root);
  WatcherSetup setup;
  setup.root = root;
  setup.extra_files = extra_watched_files(watcher, root, git_common_dir);
  setup.watch_dir = project_watch_filter(std::move(matcher));
  setup.session = log_ctx::current_session();
  watcher.start(std::move(setup));
}

}  // namespace qor::fs_watch
