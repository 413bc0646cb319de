// The cold build of a whole project. Files are read and their trigrams collected on the pool while
// the walk still runs; ids follow the walk's order, so the same tree gives the same ids and the
// same cache file on every build. The posting lists are then filled into one block by key range in
// parallel, two passes per range (count, then place), each range visiting the files in id order so
// that every list comes out ascending.
#include <bit>
#include <chrono>
#include <deque>
#include <future>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include "ignore/project_walk.h"
#include "ignore/walk.h"
#include "search_index/file_scan.h"
#include "search_index/ignore_fingerprint.h"
#include "search_index/index.h"
#include "support/git.h"
#include "support/log.h"

namespace qor::search_index {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kColdBuildLog = "qor::search_index";

constexpr std::size_t kKeySpace = std::size_t{1} << 24;
constexpr std::size_t kKeyWords = kKeySpace / 64;
// Key ranges are cut at multiples of 1 << kBinShift keys, and a range aims at 1/kRanges of the
// postings: enough ranges to keep every thread busy, few enough that each one's search of every
// file's keys stays cheap.
constexpr unsigned kBinShift = 12;
constexpr std::size_t kBins = kKeySpace >> kBinShift;
constexpr std::size_t kRanges = 64;

// One pool thread's state while files are read.
struct FileWorker {
  ReadBuffer buffer;
  TrigramCollector collector;
  std::vector<std::uint64_t> present = std::vector<std::uint64_t>(kKeyWords);  // keys seen, a bit each
  std::vector<std::uint64_t> bin_postings = std::vector<std::uint64_t>(kBins);
};

struct Prepared {
  FileRead::Kind kind = FileRead::Kind::Skip;
  std::uint64_t size = 0;
  parser::Mtime mtime;
  parser::ContentHash hash{};
  FileKeys keys;
};

// Files handed to the pool at a time while the walk goes on.
constexpr std::size_t kBatchFiles = 64;

struct Batch {
  std::vector<std::string> paths;
  std::vector<Prepared> prepared;
};

void prepare(const std::string& path, std::uint64_t max_size, FileWorker& worker, Prepared& p) {
  FileRead read = read_for_index(path, max_size, worker.buffer);
  p.kind = read.kind;
  p.size = read.size;
  p.mtime = read.mtime;
  if (read.kind != FileRead::Kind::Content) return;
  p.hash = parser::content_hash_of(read.content);
  p.keys = worker.collector.collect(read.content);
  for (std::uint32_t key : p.keys.keys) {
    worker.present[key >> 6] |= std::uint64_t{1} << (key & 63);
    ++worker.bin_postings[key >> kBinShift];
  }
}

// Every key that occurs, with its place among them (its rank).
class KeySet {
 public:
  explicit KeySet(tbb::enumerable_thread_specific<FileWorker>& workers) : words_(kKeyWords), before_(kKeyWords + 1) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kKeyWords, 4096), [&](const auto& r) {
      for (const FileWorker& worker : workers) {
        for (std::size_t w = r.begin(); w < r.end(); ++w) words_[w] |= worker.present[w];
      }
    });
    for (std::size_t w = 0; w < kKeyWords; ++w) {
      before_[w + 1] = before_[w] + static_cast<std::uint32_t>(std::popcount(words_[w]));
    }
  }
  std::uint32_t size() const { return before_[kKeyWords]; }
  // How many keys below `key` occur; `key` may be kKeySpace.
  std::uint32_t rank(std::uint32_t key) const {
    const std::size_t w = key >> 6;
    if (w == kKeyWords) return size();
    return before_[w] + static_cast<std::uint32_t>(std::popcount(words_[w] & ((std::uint64_t{1} << (key & 63)) - 1)));
  }
  // The keys in [lo, hi), ascending.
  std::vector<std::uint32_t> keys_in(std::uint32_t lo, std::uint32_t hi) const {
    std::vector<std::uint32_t> out;
    out.reserve(rank(hi) - rank(lo));
    for (std::uint32_t w = lo >> 6; w < (hi >> 6); ++w) {
      for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
        out.push_back((w << 6) | static_cast<std::uint32_t>(std::countr_zero(bits)));
      }
    }
    return out;
  }

 private:
  std::vector<std::uint64_t> words_;
  std::vector<std::uint32_t> before_;
};

// Bin boundaries [cuts[i], cuts[i + 1]) holding about equal shares of the postings.
std::vector<std::uint32_t> range_cuts(const std::vector<std::uint64_t>& bins) {
  std::uint64_t total = 0;
  for (std::uint64_t b : bins) total += b;
  std::vector<std::uint32_t> cuts{0};
  std::uint64_t seen = 0;
  for (std::size_t b = 0; b < kBins; ++b) {
    seen += bins[b];
    if (seen * kRanges >= total * cuts.size() && seen > 0 && b + 1 < kBins) {
      cuts.push_back(static_cast<std::uint32_t>(b + 1));
    }
  }
  cuts.push_back(static_cast<std::uint32_t>(kBins));
  return cuts;
}

// The lists of the keys in [lo, hi), from the files in id order, laid out in key order from `out`;
// their sizes into `sizes` (indexed by rank).
void fill_range(std::uint32_t lo, std::uint32_t hi, const KeySet& keys, const std::vector<FileKeys*>& by_id,
                Posting* out, std::vector<std::uint32_t>& sizes) {
  const std::uint32_t first = keys.rank(lo);
  std::vector<std::uint32_t> place(keys.rank(hi) - first);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans(by_id.size());
  for (std::size_t id = 0; id < by_id.size(); ++id) {
    const FileKeys* f = by_id[id];
    if (f == nullptr) continue;
    const auto b = std::lower_bound(f->keys.begin(), f->keys.end(), lo);
    auto e = b;
    for (; e != f->keys.end() && *e < hi; ++e) ++place[keys.rank(*e) - first];
    spans[id] = {static_cast<std::uint32_t>(b - f->keys.begin()), static_cast<std::uint32_t>(e - f->keys.begin())};
  }
  std::uint32_t at = 0;
  for (std::size_t k = 0; k < place.size(); ++k) {
    sizes[first + k] = place[k];
    const std::uint32_t n = place[k];
    place[k] = at;
    at += n;
  }
  for (std::size_t id = 0; id < by_id.size(); ++id) {
    const FileKeys* f = by_id[id];
    if (f == nullptr) continue;
    for (std::uint32_t k = spans[id].first; k < spans[id].second; ++k) {
      out[place[keys.rank(f->keys[k]) - first]++] = Posting{static_cast<std::uint32_t>(id), f->next[k], f->loc[k]};
    }
  }
}

}  // namespace

SearchIndex SearchIndex::cold_build(const fs::path& root_in, std::uint64_t max_size) {
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  fs::path build_root = fs::canonical(root_in, ec);
  if (ec) build_root = root_in;
  // The fingerprint scans the tree on its own and git runs a process: both overlap the walk.
  auto fingerprint = std::async(std::launch::async, [&] { return search_index::ignore_fingerprint(build_root); });
  auto head = std::async(std::launch::async, [&] { return git::output(build_root, {"rev-parse", "HEAD"}); });
  // Files are read while the walk goes on, a batch at a time; ids still follow the walk's order.
  std::deque<Batch> batches;
  tbb::enumerable_thread_specific<FileWorker> workers;
  tbb::task_group reading;
  auto read_batch = [&](Batch& batch) {
    FileWorker& worker = workers.local();
    batch.prepared.resize(batch.paths.size());
    for (std::size_t i = 0; i < batch.paths.size(); ++i) prepare(batch.paths[i], max_size, worker, batch.prepared[i]);
  };
  std::vector<std::string> found;
  auto start_batch = [&] {
    Batch& batch = batches.emplace_back();
    batch.paths = std::move(found);
    found.clear();
    reading.run([&] { read_batch(batch); });
  };
  // The search walk, as ignore::list_project_files runs it.
  ignore::Walker(build_root, ignore::search_walk_options()).run([&](const ignore::Entry& e) {
    if (e.type == ignore::FileType::File) found.push_back(e.path);
    if (found.size() == kBatchFiles) start_batch();
    return true;
  });
  if (!found.empty()) start_batch();
  reading.wait();
  std::size_t listed = 0;
  for (const Batch& batch : batches) listed += batch.paths.size();
  SearchIndex index(build_root, fingerprint.get(), max_size);
  index.path_ids.reserve(listed);
  std::vector<FileKeys*> by_id;
  by_id.reserve(listed);
  for (Batch& batch : batches) {
    for (std::size_t i = 0; i < batch.paths.size(); ++i) {
      Prepared& p = batch.prepared[i];
      if (p.kind == FileRead::Kind::Skip) continue;
      // The walk lists each path once, so there is nothing to remove first.
      auto id = index.append_file(std::move(batch.paths[i]), p.size, p.mtime);
      if (!id) continue;
      if (p.kind == FileRead::Kind::Unindexed) {
        index.unindexed.insert(*id);
        by_id.push_back(nullptr);
        continue;
      }
      index.files[*id].content_hash = p.hash;
      by_id.push_back(&p.keys);
    }
  }
  const KeySet keys(workers);
  std::vector<std::uint64_t> bins(kBins);
  for (const FileWorker& worker : workers) {
    for (std::size_t b = 0; b < kBins; ++b) bins[b] += worker.bin_postings[b];
  }
  const std::vector<std::uint32_t> cuts = range_cuts(bins);
  // Each range's postings start where the ranges before it end.
  std::vector<std::uint64_t> range_start(cuts.size(), 0);
  for (std::size_t r = 0; r + 1 < cuts.size(); ++r) {
    range_start[r + 1] = range_start[r];
    for (std::uint32_t b = cuts[r]; b < cuts[r + 1]; ++b) range_start[r + 1] += bins[b];
  }
  PostingLists::Block block(range_start.back());
  std::vector<std::uint32_t> sizes(keys.size());
  tbb::parallel_for(std::size_t{0}, cuts.size() - 1, [&](std::size_t r) {
    fill_range(cuts[r] << kBinShift, cuts[r + 1] << kBinShift, keys, by_id, block.data() + range_start[r], sizes);
  });
  index.postings = PostingLists(keys.keys_in(0, kKeySpace), sizes, std::move(block));
  for (std::size_t id = 0; id < by_id.size(); ++id) {
    if (by_id[id] != nullptr) index.file_trigrams[id] = std::move(by_id[id]->keys);
  }

  index.git_head = head.get();
  index.ready = true;
  if (log::enabled(log::Level::Info, kColdBuildLog)) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log::info(kColdBuildLog, "search index cold build: {} files, {} trigrams, {} ms", listed,
              index.postings.size(), ms);
  }
  return index;
}

}  // namespace qor::search_index
