#include "lexical/walking_search.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ignore/project_walk.h"
#include "lexical/file_search.h"

namespace fs = std::filesystem;

namespace qor::lexical {

namespace {

struct WalkedFile {
  std::string path;
  std::optional<MTime> mtime;
  std::optional<FileHits> hits;  // none: skipped unread, behind the point where counting stops
};

bool comes_before(const WalkedFile& a, const WalkedFile& b) { return newer_first(a.mtime, a.path, b.mtime, b.path); }

// The last file, in the final order, that the ordered search can reach, as far as the files
// searched so far tell. Files behind it need not be read.
class CapFrontier {
 public:
  explicit CapFrontier(std::uint64_t max_results)
      : max_(max_results), need_(std::max<std::uint64_t>(count_cap(max_results), 1)) {}

  // Whether a file of this time and path lies behind the last file the ordered search reaches.
  bool behind(const std::optional<MTime>& mtime, const std::string& path) {
    if (!known_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(mu_);
    return newer_first(last_.mtime, last_.path, mtime, path);
  }

  // Notes the counted lines of a searched file.
  void add(const std::optional<MTime>& mtime, const std::string& path, std::uint64_t lines) {
    if (lines == 0) return;
    std::lock_guard lock(mu_);
    if (known_.load(std::memory_order_relaxed) && newer_first(last_.mtime, last_.path, mtime, path)) return;
    pending_.push_back(Counted{mtime, path, lines});
    seen_ = lines > std::numeric_limits<std::uint64_t>::max() - seen_ ? std::numeric_limits<std::uint64_t>::max()
                                                                      : seen_ + lines;
    // Counting can stop only once this many lines are counted; the files are ordered again only
    // when their number grew by a quarter, so the whole costs n log n.
    if (seen_ < need_ || pending_.size() * 4 < kept_.size()) return;
    find_last();
  }

 private:
  struct Counted {
    std::optional<MTime> mtime;
    std::string path;
    std::uint64_t lines = 0;
  };

  void find_last() {
    std::move(pending_.begin(), pending_.end(), std::back_inserter(kept_));
    pending_.clear();
    std::sort(kept_.begin(), kept_.end(),
              [](const Counted& a, const Counted& b) { return newer_first(a.mtime, a.path, b.mtime, b.path); });
    CountReplay replay(max_);
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      FileHits hits;
      hits.text = true;
      hits.lines = kept_[i].lines;
      replay.add(std::move(hits));
      if (replay.stopped()) {
        kept_.resize(i + 1);
        last_ = kept_.back();
        known_.store(true, std::memory_order_release);
        return;
      }
    }
  }

  const std::uint64_t max_;
  const std::uint64_t need_;
  std::mutex mu_;
  std::atomic<bool> known_{false};  // `last_` is set
  Counted last_;                    // guarded by mu_, as all below
  std::vector<Counted> kept_;       // ordered; none behind `last_`
  std::vector<Counted> pending_;
  std::uint64_t seen_ = 0;
};

// The counting rules replayed over the files newest first. Only files with counted lines are
// ordered; once counting stops at a file, the others are placed against it alone.
GrepResult count_in_order(std::vector<std::vector<WalkedFile>>& found, std::uint64_t max_results) {
  std::vector<WalkedFile*> matching;
  std::uint64_t quiet = 0;  // text files without a counted line
  for (auto& list : found) {
    for (WalkedFile& f : list) {
      if (f.hits && f.hits->lines > 0) {
        matching.push_back(&f);
      } else if (f.hits && f.hits->text) {
        ++quiet;
      }
    }
  }
  std::sort(matching.begin(), matching.end(), [](const WalkedFile* a, const WalkedFile* b) { return comes_before(*a, *b); });
  CountReplay replay(max_results);
  const WalkedFile* last = nullptr;  // the file at which counting stopped
  for (WalkedFile* f : matching) {
    replay.add(std::move(f->hits));
    if (replay.stopped()) {
      last = f;
      break;
    }
  }
  GrepResult out = replay.take_result();
  if (!last) {
    out.files_searched += quiet;
    return out;
  }
  for (const auto& list : found) {
    for (const WalkedFile& f : list) {
      if (&f == last) continue;
      if (!comes_before(f, *last)) {
        out.stopped_early = true;
      } else if (f.hits && f.hits->text && f.hits->lines == 0) {
        ++out.files_searched;
      }
    }
  }
  return out;
}

}  // namespace

GrepResult search_walked_files(const fs::path& scope_root, const fs::path& start, const GlobScope& scope,
                               const CompiledPattern& pattern, std::uint64_t max_results) {
  const CountReplay limits(max_results);
  const std::uint64_t list_limit = limits.list_limit();
  const std::uint64_t count_limit = limits.count_limit();
  const std::size_t workers = ignore::Walker::parallel_workers();
  std::vector<std::vector<WalkedFile>> found(workers);
  std::vector<FileReader> readers(workers);
  CapFrontier frontier(max_results);
  const bool unscoped = !scope.include && !scope.exclude;
  std::atomic<bool> saw_files{false};
  ignore::Walker(start, ignore::search_walk_options()).run_parallel([&](std::size_t worker, const ignore::Entry& e) {
    if (e.type != ignore::FileType::File) return true;
    saw_files.store(true, std::memory_order_relaxed);
    if (!unscoped && !path_in_scope(scope, scope_root, fs::path(e.path))) return true;
    WalkedFile& f = found[worker].emplace_back();
    f.path = e.path;
    FileReader& reader = readers[worker];
    if (!reader.open(f.path)) {
      f.mtime = mtime_of(f.path);
      f.hits = FileHits{};
      return true;
    }
    f.mtime = reader.mtime();
    if (frontier.behind(f.mtime, f.path)) {
      reader.close();
      return true;
    }
    auto text = reader.read_text();
    f.hits = text ? scan_text(*text, f.path, pattern, list_limit, count_limit) : FileHits{};
    frontier.add(f.mtime, f.path, f.hits->lines);
    return true;
  });
  GrepResult out = count_in_order(found, max_results);
  out.saw_files = saw_files.load();
  return out;
}

}  // namespace qor::lexical
