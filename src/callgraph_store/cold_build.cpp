#include "callgraph_store/cold_build.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <system_error>
#include <thread>
#include <variant>

#include "callgraph_store/extract.h"
#include "callgraph_store/heuristics.h"
#include "callgraph_store/keys.h"
#include "callgraph_store/resolution_index.h"
#include "callgraph_store/resolve.h"
#include "callgraph_store/row_writer.h"
#include "callgraph_store/schema.h"
#include "callgraph_store/walk.h"
#include "lexical/path_scope.h"
#include "parser/languages.h"
#include "support/data_parallel.h"
#include "support/log.h"
#include "support/text.h"
#include "support/worker_pool.h"

namespace qor::callgraph_store {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "qor::callgraph_store";

using Clock = std::chrono::steady_clock;

std::uint64_t millis_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Phase lines for QOR_BENCH_COLD, on standard error and flushed at once.
class PhaseTimer {
 public:
  PhaseTimer() {
    const char* value = std::getenv("QOR_BENCH_COLD");
    on_ = value != nullptr && text::is_valid_utf8(value);
  }
  void report(std::string_view phase, Clock::time_point since) const {
    if (!on_) return;
    fmt::print(stderr, "  cold_build[{}]: {} ms\n", phase, millis_since(since));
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
    list = collect_walk_files(project_walk_builder(root),
                              [](std::string_view path) { return parser::detect_lang_from_path(path).has_value(); });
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

struct Extracted {
  std::vector<FileRows> rows;
  std::vector<SkippedFile> skipped;
};

Extracted extract_all(const fs::path& root, const std::vector<std::string>& list, std::size_t processors) {
  std::vector<std::variant<FileRows, SkippedFile>> results(list.size());
  for_each_on_build_pool(list.size(), processors, [&](std::size_t i) { results[i] = extract_or_skip(root, list[i]); });
  Extracted out;
  out.rows.reserve(results.size());
  for (auto& r : results) {
    if (auto* rows = std::get_if<FileRows>(&r)) {
      out.rows.push_back(std::move(*rows));
    } else {
      out.skipped.push_back(std::move(std::get<SkippedFile>(r)));
    }
  }
  return out;
}

// The rows of the new store, resolved and ready to write.
struct BuildRows {
  std::vector<FileRows> files;
  std::vector<KeySet> dependencies;  // per file, taken before its references were resolved
  std::vector<SkippedFile> skipped;
  std::vector<ResolvedRef> refs;
};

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

// Replaces the store's content with `rows` in one transaction; returns the heuristic pass's edge
// count.
tl::expected<std::uint64_t, CallgraphStoreError> write_store(db::Connection& conn, const fs::path& root,
                                                             std::string_view root_text, const BuildRows& rows) {
  if (auto begun = conn.exec_batch("BEGIN DEFERRED"); !begun) return tl::unexpected(begun.error());
  RollbackGuard rollback(conn);
  if (auto emptied = conn.exec_batch(kEmptyTablesSql); !emptied) return tl::unexpected(emptied.error());
  if (auto meta = write_format_meta(conn); !meta) return tl::unexpected(meta.error());
  {
    auto writer = RowWriter::prepare(conn);
    if (!writer) return tl::unexpected(writer.error());
    for (std::size_t i = 0; i < rows.files.size(); ++i) {
      if (auto done = writer->insert_file_rows(root_text, rows.files[i], rows.dependencies[i]); !done) {
        return tl::unexpected(done.error());
      }
    }
    for (const SkippedFile& s : rows.skipped) {
      std::optional<parser::ContentHash> hash;
      if (s.stamp) hash = s.stamp->content_hash;
      if (auto done = writer->backend_state().write(root_text, s.key, hash, "stale"); !done) {
        return tl::unexpected(done.error());
      }
    }
    for (const ResolvedRef& ref : rows.refs) {
      if (auto done = writer->insert_resolved_ref(ref); !done) return tl::unexpected(done.error());
    }
  }
  // Member calls that no import proves get their edges from the store-wide pass, which reads the
  // rows written above through the same transaction.
  auto heuristic = resolve_refs_heuristically(conn, root, std::nullopt);
  if (!heuristic) return tl::unexpected(heuristic.error());
  const std::uint64_t heuristic_edges = *heuristic;
  if (auto ready = write_ready_flag(conn); !ready) return tl::unexpected(ready.error());
  if (auto committed = conn.exec_batch("COMMIT"); !committed) return tl::unexpected(committed.error());
  return heuristic_edges;
}

}  // namespace

std::size_t build_pool_size(std::size_t processors) { return worker_pool::pool_size_for(processors); }

void for_each_on_build_pool(std::size_t items, std::size_t processors, const std::function<void(std::size_t)>& body) {
  std::atomic<std::size_t> next{0};
  auto work = [&](std::size_t) {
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
  const fs::path& root = store.root_path();
  const std::vector<std::string> list = build_file_list(root, files);

  const auto extract_start = Clock::now();
  Extracted extracted = extract_all(root, list, processors);
  timer.report("extract_parallel", extract_start);

  BuildRows rows;
  rows.files = std::move(extracted.rows);
  rows.skipped = std::move(extracted.skipped);
  std::uint64_t nodes = 0;
  for (const FileRows& f : rows.files) nodes += f.nodes.size();

  const auto index_start = Clock::now();
  const std::unique_ptr<ResolutionContext> context = resolution_context_for(root, rows.files);
  timer.report("build_index", index_start);

  // The references move from their files into the resolved list: a large project holds millions,
  // and a copy of each would double the build's memory. Each file's dependency rows are taken
  // from them first.
  const auto resolve_start = Clock::now();
  std::size_t total_refs = 0;
  for (const FileRows& f : rows.files) total_refs += f.raw_refs.size();
  rows.refs.reserve(total_refs);
  rows.dependencies.reserve(rows.files.size());
  for (FileRows& f : rows.files) {
    rows.dependencies.push_back(dependency_keys(f.raw_refs));
    for (RawRef& ref : f.raw_refs) {
      auto resolved = resolve_raw_ref(std::move(ref), *context);
      if (!resolved) return tl::unexpected(resolved.error());
      rows.refs.push_back(std::move(*resolved));
    }
    f.raw_refs.clear();
    f.raw_refs.shrink_to_fit();
  }
  timer.report("resolve_refs", resolve_start);
  std::uint64_t positional_edges = 0;
  for (const ResolvedRef& r : rows.refs) positional_edges += r.edge ? 1 : 0;

  const auto db_start = Clock::now();
  tl::expected<std::uint64_t, CallgraphStoreError> heuristic_edges = 0;
  {
    auto guard = store.lock();
    heuristic_edges = write_store(guard.conn(), root, store.root(), rows);
  }
  if (!heuristic_edges) return tl::unexpected(heuristic_edges.error());
  timer.report("sqlite_insert", db_start);

  ColdBuildStats stats;
  stats.stale_files.reserve(rows.skipped.size());
  for (const SkippedFile& s : rows.skipped) stats.stale_files.push_back(s.key);
  stats.files = rows.files.size();
  stats.nodes = nodes;
  stats.refs = rows.refs.size();
  stats.edges = positional_edges + *heuristic_edges;
  stats.elapsed_ms = millis_since(start);
  return stats;
}

}  // namespace qor::callgraph_store
