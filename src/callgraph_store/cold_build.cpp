#include "callgraph_store/cold_build.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <latch>
#include <system_error>
#include <thread>
#include <variant>

#include "callgraph/resolution_cache.h"
#include "callgraph_store/extract.h"
#include "callgraph_store/heuristics.h"
#include "callgraph_store/keys.h"
#include "callgraph_store/ordered_handoff.h"
#include "callgraph_store/page_cache.h"
#include "callgraph_store/resolution_index.h"
#include "callgraph_store/resolve.h"
#include "callgraph_store/row_writer.h"
#include "callgraph_store/schema.h"
#include "ignore/project_walk.h"
#include "lexical/path_scope.h"
#include "parser/languages.h"
#include "support/channel.h"
#include "support/data_parallel.h"
#include "support/log.h"
#include "support/text.h"
#include "support/worker_pool.h"

namespace qor::callgraph_store {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "qor::callgraph_store";

using Clock = std::chrono::steady_clock;

std::uint64_t to_millis(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t millis_since(Clock::time_point start) { return to_millis(Clock::now() - start); }

// Phase lines for QOR_BENCH_COLD, on standard error and flushed at once.
class PhaseTimer {
 public:
  PhaseTimer() {
    const char* value = std::getenv("QOR_BENCH_COLD");
    on_ = value != nullptr && text::is_valid_utf8(value);
  }
  void report(std::string_view phase, Clock::time_point since) const { report(phase, millis_since(since)); }
  void report(std::string_view phase, std::uint64_t ms) const {
    if (!on_) return;
    fmt::print(stderr, "  cold_build[{}]: {} ms\n", phase, ms);
    std::fflush(stderr);
  }

 private:
  bool on_ = false;
};

// Absolute paths in path order (component by component, bytes), each file once. An empty request
// walks the project.
std::vector<std::string> build_file_list(const fs::path& root, const std::vector<fs::path>& files) {
  std::vector<std::string> list;
  if (files.empty()) {
    list = walk_source_files(root);
    for (std::string& p : list) {
      if (p.empty() || p.front() != '/') p = (root / p).string();
    }
  } else {
    list.reserve(files.size());
    for (const fs::path& p : files) list.push_back(absolute_path(root, p).lexically_normal().string());
  }
  std::sort(list.begin(), list.end(), lexical::path_less);
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

// A file as an extraction thread hands it over: its rows, or why it was skipped, and the index
// that resolution reads of it, made on the same thread rather than on the writer.
struct Extraction {
  std::variant<FileRows, SkippedFile> result;
  FileResolutionIndex index;
};

// Files extracted but not yet written, at most, and the bytes of source they may hold between
// them: the writer is slower than the extraction, and without a bound the whole project's rows
// would pile up in memory before the first insert. A few generated headers of tens of megabytes
// each give rows many times their size, so the count alone bounds nothing.
constexpr std::size_t kExtractionWindow = 64;
constexpr std::uint64_t kExtractionBudgetBytes = std::uint64_t{16} << 20;

// The file's size as the extraction will find it; 0 when it cannot be read (it will be skipped).
std::uint64_t source_size(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Runs the extraction of the whole list on the build pool, handing the results to the writing
// thread in list order.
class ExtractionRun {
 public:
  ExtractionRun(const fs::path& root, const std::vector<std::string>& list, std::size_t processors)
      : queue_(kExtractionWindow, kExtractionBudgetBytes),
        pool_(
            list.size(), processors,
            [this, &root, &list](std::size_t i) {
              if (!queue_.wait_for_room(i, source_size(list[i]))) return;
              Extraction e{extract_or_skip(root, list[i]), {}};
              if (const auto* rows = std::get_if<FileRows>(&e.result)) {
                e.index = file_resolution_entry(root, *rows, &candidates_);
              }
              queue_.put(i, std::move(e));
            },
            [this] { queue_.stop(); }) {}

  OrderedHandoff<Extraction>& queue() { return queue_; }
  // Joins the extraction; the time from its start to its last file.
  std::uint64_t finish() { return pool_.join(); }

 private:
  OrderedHandoff<Extraction> queue_;
  CandidateCache candidates_;  // before pool_: its threads use it from the start
  BuildPoolThread pool_;
};

// Frees the rows the writer is done with on a thread of its own. A file's rows are thousands of
// small strings that the extraction threads allocated; freed on the writer, which bounds the
// build, they cost it a tenth of its time. The files resolved after every file was indexed are
// freed there too, all at once, beside the database work that follows their resolution.
class ReleaseThread {
 public:
  using Released = std::variant<Extraction, std::vector<FileRows>>;

  ReleaseThread() {
    auto [tx, rx] = make_channel<Released>();
    tx_ = std::move(tx);
    thread_ = std::thread([rx = std::move(rx)]() mutable {
      while (rx.recv()) {
      }
    });
  }
  ~ReleaseThread() {
    tx_ = Sender<Released>();  // the last sender gone, the thread drains the queue and ends
    thread_.join();
  }
  ReleaseThread(const ReleaseThread&) = delete;
  ReleaseThread& operator=(const ReleaseThread&) = delete;

  void release(Released value) { (void)tx_.send(std::move(value)); }

 private:
  Sender<Released> tx_;
  std::thread thread_;
};

}  // namespace

// References of these languages may resolve through other files' indexes (imports, module
// paths), so they wait until every file is indexed; every other file resolves against its own.
bool resolves_across_files(parser::LangId lang) {
  switch (lang) {
    case parser::LangId::Rust:
    case parser::LangId::TypeScript:
    case parser::LangId::Tsx:
    case parser::LangId::JavaScript: return true;
    default: return false;
  }
}

namespace {

bool any_resolves_across_files(const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(), [](const std::string& path) {
    const auto lang = parser::detect_lang_from_path(path);
    return !lang || resolves_across_files(*lang);
  });
}

// Rolls the transaction back unless it was committed; a failing rollback changes nothing more.
class RollbackGuard {
 public:
  explicit RollbackGuard(db::Connection& conn) : conn_(conn) {}
  ~RollbackGuard() {
    if (conn_.in_transaction()) (void)conn_.exec_batch("ROLLBACK");
  }
  RollbackGuard(const RollbackGuard&) = delete;
  RollbackGuard& operator=(const RollbackGuard&) = delete;

 private:
  db::Connection& conn_;
};

constexpr std::string_view kEmptyTablesSql =
    "DELETE FROM edges; DELETE FROM file_dependencies; DELETE FROM refs; DELETE FROM dispatch_hints; "
    "DELETE FROM type_ref_names; DELETE FROM backend_file_state; DELETE FROM nodes; DELETE FROM files;";

// What the build counts while it writes, and the time of each phase (summed over files where the
// phases interleave).
struct BuildTally {
  std::vector<SkippedFile> skipped;
  std::uint64_t files = 0;
  std::uint64_t nodes = 0;
  std::uint64_t refs = 0;
  std::uint64_t positional_edges = 0;
  std::uint64_t heuristic_edges = 0;
  std::uint64_t extract_ms = 0;
  HandedReceiverTypes receiver_types;  // for the heuristic pass, taken from each file as it is written
  Clock::duration index_time{};
  Clock::duration resolve_time{};
};

// Resolves one file's references (moving them out of it) and writes each at once.
tl::expected<void, CallgraphStoreError> resolve_and_write_refs(RowWriter& writer, FileRows& file,
                                                               const ResolutionContext& context, BuildTally& tally) {
  for (RawRef& ref : file.raw_refs) {
    const auto resolve_start = Clock::now();
    auto resolved = resolve_raw_ref(std::move(ref), context);
    tally.resolve_time += Clock::now() - resolve_start;
    if (!resolved) return tl::unexpected(resolved.error());
    ++tally.refs;
    tally.positional_edges += resolved->edge ? 1 : 0;
    if (auto done = writer.insert_resolved_ref(*resolved); !done) return tl::unexpected(done.error());
  }
  file.raw_refs.clear();
  return {};
}

// Resolves the references of the files that waited for every index, on the build pool; the rows
// are still written on this thread, file after file in list order.
tl::expected<void, CallgraphStoreError> resolve_and_write_deferred(RowWriter& writer, std::vector<FileRows>& deferred,
                                                                   const ResolutionContext& context,
                                                                   std::size_t processors, BuildTally& tally) {
  std::vector<FileRows*> files;
  files.reserve(deferred.size());
  for (FileRows& file : deferred) files.push_back(&file);
  const auto start = Clock::now();
  Clock::duration writing{};
  auto run = resolve_files(std::move(files), context, processors,
                           [&](std::size_t, std::vector<ResolvedRef>& refs) -> tl::expected<bool, CallgraphStoreError> {
                             const auto write_start = Clock::now();
                             for (const ResolvedRef& resolved : refs) {
                               ++tally.refs;
                               tally.positional_edges += resolved.edge ? 1 : 0;
                               if (auto done = writer.insert_resolved_ref(resolved); !done) {
                                 return tl::unexpected(done.error());
                               }
                             }
                             writing += Clock::now() - write_start;
                             return true;
                           });
  tally.resolve_time += Clock::now() - start - writing;
  return run;
}

// Writes every file's rows as its extraction arrives and drops them, so memory holds a window of
// files rather than the project. Files whose references may resolve through other files keep
// their references until every file is indexed; every other file is done at once. Stops at the
// first error, with the rows written so far left for the caller to roll back.
tl::expected<void, CallgraphStoreError> write_files(RowWriter& writer, const fs::path& root,
                                                   std::string_view root_text, const std::vector<std::string>& list,
                                                   std::size_t processors, BuildTally& tally,
                                                   ReleaseThread& released) {
  // Another file's index is read only by references that resolve across files.
  const bool keep_indexes = any_resolves_across_files(list);
  ResolutionContext context(root, {}, {});
  std::vector<FileRows> deferred;
  ExtractionRun extraction(root, list, processors);
  for (std::size_t i = 0; i < list.size(); ++i) {
    Extraction next = extraction.queue().take(i);
    if (auto* skipped = std::get_if<SkippedFile>(&next.result)) {
      tally.skipped.push_back(std::move(*skipped));
      continue;
    }
    FileRows& file = std::get<FileRows>(next.result);
    tally.receiver_types.take(file);
    ++tally.files;
    tally.nodes += file.nodes.size();
    const auto index_start = Clock::now();
    context.put_index(file.key, std::move(next.index));
    tally.index_time += Clock::now() - index_start;
    if (auto done = writer.insert_file_rows(root_text, file, dependency_keys(file.raw_refs)); !done) {
      return tl::unexpected(done.error());
    }
    if (resolves_across_files(file.lang)) {
      // Resolution reads only the references, the call data and the indexes.
      file.nodes = {};
      file.dispatch_hints = {};
      deferred.push_back(std::move(file));
      continue;
    }
    context.put_extraction(file.key, &file);
    auto written = resolve_and_write_refs(writer, file, context, tally);
    context.erase_extraction(file.key);
    if (!written) return written;
    if (!keep_indexes) context.erase_index(file.key);
    released.release(std::move(next));
  }
  tally.extract_ms = extraction.finish();
  for (const FileRows& file : deferred) context.put_extraction(file.key, &file);
  auto written = resolve_and_write_deferred(writer, deferred, context, processors, tally);
  released.release(std::move(deferred));
  return written;
}

// A build's rows pass through the page cache once, and the primary-key indexes of a large project
// need a large one (page_cache.h). The sorts that build the other indexes afterwards may hold a
// cache's worth per sorting thread, so they get less, and merge on helper threads.
constexpr std::int64_t kInsertCacheKib = std::int64_t{512} << 10;
constexpr std::int64_t kSortCacheKib = std::int64_t{64} << 10;

// Dropped inside the build's transaction, so a rollback brings them back and other connections
// never see a store without them.
tl::expected<void, CallgraphStoreError> drop_secondary_indexes(db::Connection& conn) {
  for (const IndexStatement& index : secondary_indexes()) {
    if (auto done = conn.exec_batch(fmt::format("DROP INDEX IF EXISTS {}", index.name)); !done) {
      return tl::unexpected(done.error());
    }
  }
  return {};
}

// The indexes the heuristic pass reads; the edges' other indexes are built after it has written
// its edges.
bool read_by_heuristic_pass(const IndexStatement& index) {
  return index.create_sql.find(" ON edges(") == std::string_view::npos || index.name == "idx_edges_ref_id";
}

// Creates the secondary indexes `wanted` picks that do not exist yet.
tl::expected<void, CallgraphStoreError> create_secondary_indexes(db::Connection& conn, PageCacheRun& cache,
                                                                 bool (*wanted)(const IndexStatement&)) {
  if (auto sized = cache.resize(kSortCacheKib); !sized) return sized;
  const SortThreads threads(conn);
  for (const IndexStatement& index : secondary_indexes()) {
    if (!wanted(index)) continue;
    if (auto done = conn.exec_batch(index.create_sql); !done) return tl::unexpected(done.error());
  }
  return {};
}

// Replaces the store's content with the extraction of `list` in one transaction, then runs the
// heuristic pass over it.
tl::expected<void, CallgraphStoreError> write_store(db::Connection& conn, const fs::path& root,
                                                    std::string_view root_text, const std::vector<std::string>& list,
                                                    std::size_t processors, BuildTally& tally) {
  PageCacheRun cache(conn, kInsertCacheKib);
  if (auto begun = conn.exec_batch("BEGIN DEFERRED"); !begun) return tl::unexpected(begun.error());
  RollbackGuard rollback(conn);
  if (auto dropped = drop_secondary_indexes(conn); !dropped) return dropped;
  if (auto emptied = conn.exec_batch(kEmptyTablesSql); !emptied) return tl::unexpected(emptied.error());
  if (auto meta = write_format_meta(conn); !meta) return tl::unexpected(meta.error());
  // Declared before the writer: the rows it frees are freed while the indexes and the heuristic
  // pass below are built, and the thread is joined only when the build is over.
  ReleaseThread released;
  {
    auto writer = RowWriter::prepare(conn);
    if (!writer) return tl::unexpected(writer.error());
    if (auto written = write_files(*writer, root, root_text, list, processors, tally, released); !written) {
      return written;
    }
    for (const SkippedFile& s : tally.skipped) {
      std::optional<parser::ContentHash> hash;
      if (s.stamp) hash = s.stamp->content_hash;
      if (auto done = writer->backend_state().write(root_text, s.key, hash, "stale"); !done) {
        return tl::unexpected(done.error());
      }
    }
  }
  if (auto created = create_secondary_indexes(conn, cache, read_by_heuristic_pass); !created) return created;
  // Member calls that no import proves get their edges from the store-wide pass, which reads the
  // rows written above through the same transaction.
  auto heuristic = resolve_refs_heuristically(conn, root, std::nullopt, &tally.receiver_types);
  if (!heuristic) return tl::unexpected(heuristic.error());
  tally.heuristic_edges = *heuristic;
  if (auto created = create_secondary_indexes(conn, cache, [](const IndexStatement&) { return true; }); !created) {
    return created;
  }
  if (auto ready = write_ready_flag(conn); !ready) return tl::unexpected(ready.error());
  if (auto committed = conn.exec_batch("COMMIT"); !committed) return tl::unexpected(committed.error());
  return {};
}

}  // namespace

std::vector<std::string> walk_source_files(const fs::path& root) {
  return ignore::collect_walk_files(ignore::project_walker(root), parser::is_source_path);
}

std::vector<WalkedFile> walk_source_files_with_status(const fs::path& root) {
  std::vector<std::vector<WalkedFile>> found(ignore::Walker::parallel_workers());
  ignore::project_walker(root).run_parallel([&](std::size_t worker, const ignore::Entry& e) {
    if (e.type != ignore::FileType::File || !parser::is_source_path(e.path)) return true;
    auto meta = parser::stat_file(e.path);
    found[worker].push_back({e.path, meta ? std::optional<parser::FileMeta>(*meta) : std::nullopt});
    return true;
  });
  std::vector<WalkedFile> out;
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  out.reserve(total);
  for (auto& f : found) std::move(f.begin(), f.end(), std::back_inserter(out));
  // The walk's own order: a directory's files right after it, names in byte order.
  std::sort(out.begin(), out.end(),
            [](const WalkedFile& a, const WalkedFile& b) { return lexical::path_less(a.path, b.path); });
  return out;
}

std::size_t build_pool_size(std::size_t processors) { return worker_pool::pool_size_for(processors); }

BuildPoolThread::BuildPoolThread(std::size_t items, std::size_t processors, std::function<void(std::size_t)> body,
                                 std::function<void()> stop)
    : stop_(std::move(stop)) {
  const auto started = Clock::now();
  thread_ = std::thread([this, items, processors, started, body = std::move(body),
                         probes = callgraph::ProbeScope::current()] {
    std::optional<callgraph::ProbeScope> scope;
    if (probes) scope.emplace(*probes);
    for_each_on_build_pool(items, processors, body);
    elapsed_ms_ = millis_since(started);
  });
}

BuildPoolThread::~BuildPoolThread() { join(); }

std::uint64_t BuildPoolThread::join() {
  if (thread_.joinable()) {
    stop_();
    thread_.join();
  }
  return elapsed_ms_;
}

void for_each_on_build_pool(std::size_t items, std::size_t processors, const std::function<void(std::size_t)>& body) {
  std::atomic<std::size_t> next{0};
  // The workers answer file-system questions from the caller's run cache, when it has one.
  callgraph::ProbeCache* probes = callgraph::ProbeScope::current();
  auto work = [&](std::size_t) {
    std::optional<callgraph::ProbeScope> scope;
    if (probes) scope.emplace(*probes);
    for (std::size_t i = next.fetch_add(1); i < items; i = next.fetch_add(1)) body(i);
  };
  const std::size_t threads = build_pool_size(processors);
  try {
    worker_pool::WorkerPool pool(threads, kBuildThreadPrefix);
    std::latch done(static_cast<std::ptrdiff_t>(threads));
    for (std::size_t w = 0; w < threads; ++w) {
      pool.submit([&, w] {
        work(w);
        done.count_down();
      });
    }
    done.wait();
    return;
  } catch (const std::system_error& e) {
    log::warn(kLogTarget, "callgraph store: bounded build pool unavailable ({}); using global pool", e.what());
  }
  data_parallel::run_workers(work);
}

tl::expected<ColdBuildStats, CallgraphStoreError> cold_build(CallgraphStore& store, const std::vector<fs::path>& files) {
  return cold_build(store, files, std::thread::hardware_concurrency());
}

tl::expected<ColdBuildStats, CallgraphStoreError> cold_build(CallgraphStore& store, const std::vector<fs::path>& files,
                                                             std::size_t processors) {
  const auto start = Clock::now();
  const PhaseTimer timer;
  // A build reads the project as it stands when the build starts: module resolution, for every
  // file's imports and includes, asks the file system each question once. Later changes reach the
  // store through refreshes.
  callgraph::ProbeCache probes;
  const callgraph::ProbeScope probe_scope(probes);
  const fs::path& root = store.root_path();
  const std::vector<std::string> list = build_file_list(root, files);

  BuildTally tally;
  const auto db_start = Clock::now();
  tl::expected<void, CallgraphStoreError> written;
  {
    auto guard = store.lock();
    written = write_store(guard.conn(), root, store.root(), list, processors, tally);
  }
  if (!written) return tl::unexpected(written.error());
  timer.report("extract_parallel", tally.extract_ms);
  timer.report("build_index", to_millis(tally.index_time));
  timer.report("resolve_refs", to_millis(tally.resolve_time));
  timer.report("sqlite_insert", db_start);

  ColdBuildStats stats;
  stats.stale_files.reserve(tally.skipped.size());
  for (const SkippedFile& s : tally.skipped) stats.stale_files.push_back(s.key);
  stats.files = tally.files;
  stats.nodes = tally.nodes;
  stats.refs = tally.refs;
  stats.edges = tally.positional_edges + tally.heuristic_edges;
  stats.elapsed_ms = millis_since(start);
  return stats;
}

}  // namespace qor::callgraph_store
