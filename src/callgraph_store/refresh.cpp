#include "callgraph_store/refresh.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "callgraph/resolution_cache.h"
#include "callgraph_store/cold_build.h"
#include "callgraph_store/extract.h"
#include "callgraph_store/heuristics.h"
#include "callgraph_store/keys.h"
#include "callgraph_store/ordered_handoff.h"
#include "callgraph_store/page_cache.h"
#include "callgraph_store/resolution_index.h"
#include "callgraph_store/resolution_loader.h"
#include "callgraph_store/resolve.h"
#include "callgraph_store/row_delete.h"
#include "callgraph_store/row_writer.h"
#include "callgraph_store/schema.h"
#include "callgraph_store/stale.h"
#include "callgraph_store/stored_rows.h"
#include "parser/freshness.h"
#include "support/paths.h"
#include "support/wall_clock.h"

namespace qor::callgraph_store {
namespace fs = std::filesystem;

namespace {

using Freshness = parser::FileFreshness::Kind;

struct StoredFile {
  std::string surface_fingerprint;
  parser::FileStamp stamp;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Anything but 64 hexadecimal digits is the all-zero hash, which no content has: the file then
// counts as changed and is extracted again.
parser::ContentHash decode_hash(std::string_view hex) {
  parser::ContentHash hash{};
  if (hex.size() != hash.size() * 2) return hash;
  for (std::size_t i = 0; i < hash.size(); ++i) {
    const int hi = hex_digit(hex[2 * i]);
    const int lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return parser::ContentHash{};
    hash[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return hash;
}

std::int64_t unix_seconds_now() { return static_cast<std::int64_t>(wall_clock::unix_nanos() / 1'000'000'000); }

tl::expected<std::optional<StoredFile>, CallgraphStoreError> read_stored_row(db::Statement& st) {
  auto row = st.step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return std::nullopt;
  auto values = st.row<std::optional<std::string>, std::optional<std::string>, std::optional<std::int64_t>,
                      std::optional<std::int64_t>>();
  if (!values) return tl::unexpected(values.error());
  const auto& [fp, hash, mtime, size] = *values;
  StoredFile f;
  f.surface_fingerprint = fp.value_or("");
  f.stamp.content_hash = decode_hash(hash.value_or(""));
  const std::int64_t ns = std::max<std::int64_t>(mtime.value_or(0), 0);
  f.stamp.mtime = parser::Mtime{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
  f.stamp.size = static_cast<std::uint64_t>(std::max<std::int64_t>(size.value_or(0), 0));
  return f;
}

tl::expected<std::optional<StoredFile>, CallgraphStoreError> read_stored_file(db::Statement& st, std::string_view key) {
  if (auto b = st.bind(1, key); !b) return tl::unexpected(b.error());
  auto stored = read_stored_row(st);
  auto reset = st.reset();
  if (stored && !reset) return tl::unexpected(reset.error());
  return stored;
}

// One listed path as the refresh sees it, worked out once however often it is listed.
struct ListedFile {
  fs::path abs;
  std::string key;
  // Its status when it is a file of the project: none when it is not on disk, or when it leads
  // out of the project root (a link would put an outside file's text into the store).
  std::optional<parser::FileMeta> meta;
};

// Where listed paths lead, with the root made canonical once per refresh and each directory once:
// a listing of many unchanged files then costs one status call per file, not one per component
// of every path, twice over.
class ListedPaths {
 public:
  explicit ListedPaths(const fs::path& root) : root_(root), canonical_root_(paths::canonical_or_same(root)) {}

  ListedFile resolve(const fs::path& listed) {
    const fs::path joined = !listed.native().empty() && listed.native().front() == '/' ? listed : root_ / listed;
    ListedFile f;
    bool is_link = false;
    auto meta = parser::lstat_file(joined, is_link);
    const fs::path name = joined.filename();
    const std::optional<fs::path>* dir = nullptr;
    if (meta && !name.empty() && name != "." && name != "..") dir = &canonical_dir(joined.parent_path());
    if (dir && *dir) {
      // A file that is no link is canonical once its directory is: absolute_path's answer.
      f.abs = **dir / name;
    } else {
      f.abs = absolute_path(root_, listed);
      meta = parser::stat_file(f.abs);
    }
    f.key = relative_path(root_, f.abs);
    if (meta && (paths::is_under(f.abs, canonical_root_) || paths::is_under(f.abs, root_))) f.meta = *meta;
    return f;
  }

 private:
  const std::optional<fs::path>& canonical_dir(const fs::path& dir) {
    auto [it, fresh] = dirs_.try_emplace(dir.native());
    if (fresh) {
      std::error_code ec;
      fs::path canonical = fs::canonical(dir, ec);
      if (!ec) it->second = std::move(canonical);
    }
    return it->second;
  }

  const fs::path& root_;
  const fs::path canonical_root_;
  std::unordered_map<std::string, std::optional<fs::path>> dirs_;
};

// Everything one refresh collects before it resolves references.
struct Work {
  std::set<std::string> surface_changed;
  std::set<std::string> removed;
  std::set<std::string> reextracted;
  std::map<std::string, std::string> dependent_refs;  // reference id to the file holding it
  std::map<std::string, FileRows> extracted;
};

using Extracted = std::variant<FileRows, SkippedFile>;

// A file as the refresh reads it: its extraction and, when its language resolves references
// against the file's own index alone, those references resolved (made with the parse, on the same
// thread).
struct Parsed {
  Extracted result;
  std::optional<std::vector<ResolvedRef>> own_refs;
};

// How many files, and how many bytes of their source, the pool parses ahead of the listing pass.
// The count is wide so that one large file, parsed on one thread while the window fills behind it,
// does not leave the other threads idle; the bytes bound the rows held meanwhile.
constexpr std::size_t kParseAhead = 512;
constexpr std::uint64_t kParseAheadBytes = std::uint64_t{16} << 20;
// The largest file the listing pass parses itself while it waits for the pool.
constexpr std::uint64_t kParseHereBytes = std::uint64_t{64} << 10;

// The references of a file whose language resolves them within the file, in their order.
tl::expected<std::vector<ResolvedRef>, CallgraphStoreError> resolve_own_refs(const fs::path& root, const FileRows& rows,
                                                                             CandidateCache& candidates) {
  std::unordered_map<std::string, FileResolutionIndex> index;
  index.emplace(rows.key, file_resolution_entry(root, rows, &candidates));
  const ResolutionContext context(root, std::move(index), {{rows.key, &rows}});
  std::vector<ResolvedRef> resolved;
  resolved.reserve(rows.raw_refs.size());
  for (const RawRef& raw : rows.raw_refs) {
    auto ref = resolve_raw_ref(raw, context);
    if (!ref) return tl::unexpected(ref.error());
    resolved.push_back(std::move(*ref));
  }
  return resolved;
}

class Refresh {
 public:
  Refresh(db::Connection& conn, const fs::path& root, const std::string& root_text, RowWriter& writer,
          RowDeleter& deleter, StoredRowReader& rows_read, db::Statement& stored_st)
      : conn_(conn),
        root_(root),
        root_text_(root_text),
        writer_(writer),
        deleter_(deleter),
        rows_read_(rows_read),
        stored_st_(stored_st),
        listed_paths_(root) {}

  // The references of files extracted again in this refresh stand in the store until their file's
  // are written again, but count as gone: they are resolved with their file anyway.
  tl::expected<void, CallgraphStoreError> collect_dependents(const std::string& key) {
    auto refs = deleter_.dependent_refs(root_, key, &work_.reextracted);
    if (!refs) return tl::unexpected(refs.error());
    for (DependentRef& r : *refs) work_.dependent_refs.emplace(std::move(r.ref_id), std::move(r.caller_file));
    return {};
  }

  // The file's rows go, and with them what other files resolved against it.
  tl::expected<void, CallgraphStoreError> remove(const std::string& key, const std::optional<parser::ContentHash>& hash,
                                                 bool gone) {
    work_.surface_changed.insert(key);
    if (gone) work_.removed.insert(key);
    dropped_.insert(key);
    refs_written_.erase(key);
    // Listed twice and gone (or broken) by the second time: what the first extraction wrote goes.
    work_.reextracted.erase(key);
    work_.extracted.erase(key);
    if (auto d = collect_dependents(key); !d) return d;
    if (auto d = deleter_.file_rows(key); !d) return d;
    return writer_.backend_state().write(root_text_, key, hash, "stale");
  }

  // Every listed path resolved and stat'ed once, and each file's stored row read once. Files
  // certainly extracted again (new to the store, or of another size) are then parsed on the build
  // pool, so that a restart after a pull does not parse them one by one; the pool runs ahead of the
  // listing pass, which writes each file's rows while later ones are parsed. The listing pass
  // still decides every file itself and extracts inline what was not parsed here.
  tl::expected<void, CallgraphStoreError> list(const std::vector<fs::path>& paths) {
    order_.reserve(paths.size());
    std::unordered_map<std::string, std::size_t> by_listed;
    std::unordered_map<std::string, std::size_t> by_abs;
    for (const fs::path& listed : paths) {
      auto [at, fresh] = by_listed.try_emplace(listed.native(), files_.size());
      if (!fresh) {
        order_.push_back(at->second);
        continue;
      }
      ListedFile f = listed_paths_.resolve(listed);
      if (auto same = by_abs.find(f.abs.native()); same != by_abs.end()) {
        at->second = same->second;
        order_.push_back(same->second);
        continue;
      }
      by_abs.emplace(f.abs.native(), files_.size());
      order_.push_back(files_.size());
      if (!stored_.contains(f.key)) {
        auto stored = read_stored_file(stored_st_, f.key);
        if (!stored) return tl::unexpected(stored.error());
        if (f.meta && (!*stored || (*stored)->stamp.size != f.meta->size)) wanted_.push_back(files_.size());
        stored_.emplace(f.key, std::move(*stored));
      }
      files_.push_back(std::move(f));
    }
    if (wanted_.size() < 2) {
      wanted_.clear();
      return {};
    }
    for (std::size_t i = 0; i < wanted_.size(); ++i) wanted_at_.emplace(files_[wanted_[i]].abs.native(), i);
    order_draws();
    parsed_ = std::make_unique<OrderedHandoff<Parsed>>(kParseAhead, kParseAheadBytes);
    // The pool's workers and the listing pass draw files from one counter: each body parses the
    // next file not drawn yet, if any is left.
    parsing_ = std::make_unique<BuildPoolThread>(
        wanted_.size(), std::thread::hardware_concurrency(),
        [this](std::size_t) {
          const std::size_t k = next_parse_.fetch_add(1);
          if (k >= draws_.size()) return;
          const std::size_t i = draws_[k];
          const ListedFile& f = files_[wanted_[i]];
          if (!parsed_->wait_for_room(i, f.meta->size)) return;
          parsed_->put(i, parse(f.abs));
        },
        [this] { parsed_->stop(); });
    return {};
  }

  // The order in which the files parsed ahead are drawn: the largest of the first window first,
  // then the rest in list order. A large file drawn in its turn near the end of the list is still
  // being parsed long after every other one is done, while the listing pass waits for it. Those
  // drawn first hold at most half the bytes the window may hold, so that the files drawn in order
  // after them still find room.
  void order_draws() {
    const std::size_t first_window = std::min(wanted_.size(), kParseAhead);
    std::vector<std::size_t> large;
    for (std::size_t i = 0; i < first_window; ++i) {
      if (files_[wanted_[i]].meta->size > kParseHereBytes) large.push_back(i);
    }
    std::stable_sort(large.begin(), large.end(), [&](std::size_t a, std::size_t b) {
      return files_[wanted_[a]].meta->size > files_[wanted_[b]].meta->size;
    });
    std::vector<bool> early(wanted_.size(), false);
    std::uint64_t bytes = 0;
    draws_.reserve(wanted_.size());
    for (std::size_t i : large) {
      const std::uint64_t size = files_[wanted_[i]].meta->size;
      if (bytes + size > kParseAheadBytes / 2) continue;
      bytes += size;
      early[i] = true;
      draws_.push_back(i);
    }
    for (std::size_t i = 0; i < wanted_.size(); ++i) {
      if (!early[i]) draws_.push_back(i);
    }
  }

  // The parse of `abs` made ahead, if there is one left. Visits reach the files parsed ahead in
  // their order; a parse that no visit took on the way stays for a later listing of its file.
  std::optional<Parsed> take_parsed(const fs::path& abs) {
    if (auto it = prefetched_.find(abs.native()); it != prefetched_.end()) {
      Parsed result = std::move(it->second);
      prefetched_.erase(it);  // a second listing of the file reads it again
      return result;
    }
    auto at = wanted_at_.find(abs.native());
    if (at == wanted_at_.end() || at->second < taken_) return std::nullopt;
    for (; taken_ < at->second; ++taken_) prefetched_.emplace(files_[wanted_[taken_]].abs.native(), take_next());
    Parsed next = take_next();
    ++taken_;
    return next;
  }

  // The parse of file `taken_` of those parsed ahead. While the pool has not made it yet, the
  // listing pass parses small files not drawn yet itself rather than wait: the pool is then one
  // thread wider without a thread more, as the listing pass would only sleep meanwhile. A large
  // file is left to the pool, as it could hold the listing pass long after its file is ready.
  Parsed take_next() {
    bool here = parsed_here_.contains(taken_);
    while (!here && !parsed_->ready(taken_)) {
      std::size_t k = next_parse_.load();
      if (k >= draws_.size()) break;
      const std::size_t i = draws_[k];
      // Within the window the pool keeps, so that a slow large file cannot have the listing pass
      // hold the parses of every small file after it.
      if (i >= taken_ + kParseAhead || files_[wanted_[i]].meta->size > kParseHereBytes) break;
      if (!next_parse_.compare_exchange_weak(k, k + 1)) continue;
      parsed_here_.emplace(i, parse(files_[wanted_[i]].abs));
      here = i == taken_;
    }
    if (!here) return parsed_->take(taken_);
    // Through the handoff all the same, which counts it taken: the next file is then let through
    // whatever the files made ahead hold.
    auto own = parsed_here_.find(taken_);
    Parsed made = std::move(own->second);
    parsed_here_.erase(own);
    parsed_->wait_for_room(taken_);
    parsed_->put(taken_, std::move(made));
    return parsed_->take(taken_);
  }

  // Once the listing pass is over no visit wants a parse made ahead: the pool stops.
  void stop_parsing() {
    parsing_.reset();
    parsed_.reset();
    wanted_at_.clear();
  }

  // The listing pass, in the order the paths were given.
  tl::expected<void, CallgraphStoreError> visit_all(RefreshReport& report) {
    report.listed_keys.reserve(order_.size());
    for (std::size_t i : order_) {
      if (auto done = visit(files_[i], report); !done) return done;
    }
    stop_parsing();
    return {};
  }

  // After the listing pass: the references that may point at a changed file are resolved again,
  // with every file they reach read as it is now, then the heuristic pass runs over the files
  // extracted again.
  tl::expected<RefreshReport, CallgraphStoreError> resolve(RefreshReport report) {
    auto callers = callers_of_dependent_refs();
    std::set<std::string> affected = work_.reextracted;
    for (const auto& [caller, ids] : callers) affected.insert(caller);

    std::map<std::string, const FileRows*> fresh;
    std::vector<FileRows> dependent_rows;
    if (auto d = extract_dependents(affected, fresh, dependent_rows); !d) return tl::unexpected(d.error());
    if (auto r = resolve_refs_again(fresh, callers); !r) return tl::unexpected(r.error());

    std::set<std::string> heuristic_left;
    std::set_difference(work_.reextracted.begin(), work_.reextracted.end(), refs_written_.begin(), refs_written_.end(),
                        std::inserter(heuristic_left, heuristic_left.end()));
    if (auto d = deleter_.heuristic_edges(heuristic_left); !d) return tl::unexpected(d.error());
    HandedReceiverTypes receiver_types;
    for (auto& [key, rows] : work_.extracted) receiver_types.take(rows);
    if (auto h = resolve_refs_heuristically(conn_, root_, work_.reextracted, &receiver_types); !h) {
      return tl::unexpected(h.error());
    }

    report.surface_changed_files.assign(work_.surface_changed.begin(), work_.surface_changed.end());
    report.removed_files.assign(work_.removed.begin(), work_.removed.end());
    report.dependent_ref_count = work_.dependent_refs.size();
    report.reextracted_count = work_.reextracted.size();
    return report;
  }

  const Work& work() const { return work_; }

 private:
  // The stored row of the file as the listing read it; a key visited before is read again, for
  // that visit may have changed it.
  tl::expected<std::optional<StoredFile>, CallgraphStoreError> stored_row(const std::string& key) {
    if (auto it = stored_.find(key); it != stored_.end() && visited_keys_.insert(key).second) {
      return std::move(it->second);
    }
    return read_stored_file(stored_st_, key);
  }

  tl::expected<void, CallgraphStoreError> visit(const ListedFile& f, RefreshReport& report) {
    report.listed_keys.push_back(f.key);
    auto stored = stored_row(f.key);
    if (!stored) return tl::unexpected(stored.error());
    if (!f.meta) {
      if (*stored) return remove(f.key, std::nullopt, true);
      return {};
    }
    if (!*stored) return extract(f.key, f.abs, std::nullopt);
    const StoredFile& row = **stored;
    // The listing's status already tells an untouched file (the common case) from the others.
    if (f.meta->size == row.stamp.size && f.meta->mtime == row.stamp.mtime) return {};
    const parser::FileFreshness fresh = parser::check_file_freshness(f.abs, row.stamp, false);
    switch (fresh.kind) {
      case Freshness::Unchanged: return {};
      case Freshness::Touched: return touch(f.key, row, fresh);
      case Freshness::Changed: return extract(f.key, f.abs, row);
      case Freshness::Missing: return remove(f.key, std::nullopt, true);
    }
    return {};
  }

  tl::expected<void, CallgraphStoreError> extract(const std::string& key, const fs::path& abs,
                                                  const std::optional<StoredFile>& stored) {
    std::optional<Parsed> parsed = take_parsed(abs);
    if (!parsed) parsed = parse(abs);
    Extracted& result = parsed->result;
    if (auto* skipped = std::get_if<SkippedFile>(&result)) {
      std::optional<parser::ContentHash> hash;
      if (skipped->stamp) hash = skipped->stamp->content_hash;
      if (stored) return remove(key, hash, false);
      // Nothing of it is stored; only its state says that it could not be read.
      return writer_.backend_state().write(root_text_, key, hash, "stale");
    }
    FileRows rows = std::move(std::get<FileRows>(result));
    if (!stored || stored->surface_fingerprint != rows.surface_fingerprint) {
      work_.surface_changed.insert(key);
      if (auto d = collect_dependents(key); !d) return d;
    }
    work_.reextracted.insert(key);
    dropped_.erase(key);
    refs_written_.erase(key);
    if (auto w = rewrite_file_rows(key, rows); !w) return w;
    // A file whose references resolve against its own index alone has them written at once, while
    // the pool parses the files after it, and the heuristic edges made from them go: after the
    // listing pass only the references that reach across files are left to resolve.
    if (parsed->own_refs) {
      if (auto w = write_refs(key, *parsed->own_refs); !w) return w;
      refs_written_.insert(key);
    }
    work_.extracted.insert_or_assign(key, std::move(rows));
    return {};
  }

  // The file parsed and extracted, with its own references resolved where they need no other file.
  Parsed parse(const fs::path& abs) {
    Parsed parsed{extract_or_skip(root_, abs), std::nullopt};
    if (const auto* rows = std::get_if<FileRows>(&parsed.result); rows && !resolves_across_files(rows->lang)) {
      // Resolving within the file fails only without the file's own extraction, which is given.
      if (auto refs = resolve_own_refs(root_, *rows, candidates_)) parsed.own_refs = std::move(*refs);
    }
    return parsed;
  }

  // The rows of a file extracted again but its references, which stay until write_refs compares
  // them with the new ones. Its nodes as write_refs does references: the leading ones that would
  // be written as they stand keep their rows, so the file's nodes still read back in extraction
  // order.
  tl::expected<void, CallgraphStoreError> rewrite_file_rows(const std::string& key, FileRows& rows) {
    auto stored = rows_read_.nodes(key);
    if (!stored) return tl::unexpected(stored.error());
    std::vector<bool> stays;
    const std::size_t kept = leading_rows_kept(*stored, stored->nodes.size(), rows.nodes,
                                               [](const NodeRow& n) -> std::string_view { return n.id; }, stays);
    std::vector<std::string> gone;
    for (std::size_t i = 0; i < stored->nodes.size(); ++i) {
      if (!stays[i]) gone.emplace_back(stored->id(i));
    }
    if (auto d = deleter_.nodes_by_id(gone); !d) return d;
    if (auto d = deleter_.side_rows(key); !d) return d;
    // The writer writes every node it is handed: the kept ones are set aside meanwhile.
    const auto head_end = rows.nodes.begin() + static_cast<std::ptrdiff_t>(kept);
    std::vector<NodeRow> head(std::make_move_iterator(rows.nodes.begin()), std::make_move_iterator(head_end));
    rows.nodes.erase(rows.nodes.begin(), head_end);
    auto written = writer_.insert_file_rows(root_text_, rows, dependency_keys(rows.raw_refs));
    rows.nodes.insert(rows.nodes.begin(), std::make_move_iterator(head.begin()), std::make_move_iterator(head.end()));
    for (const DispatchHintRow& h : rows.dispatch_hints) deleter_.hints_written(h.file);
    return written;
  }

  tl::expected<void, CallgraphStoreError> touch(const std::string& key, const StoredFile& stored,
                                                const parser::FileFreshness& fresh) {
    const std::int64_t now = unix_seconds_now();
    auto files = conn_.execute("UPDATE files SET mtime_ns = ?2, size = ?3, indexed_at = ?4 WHERE path = ?1",
                               {std::string_view(key), mtime_ns(fresh.mtime),
                                static_cast<std::int64_t>(std::min<std::uint64_t>(fresh.size, INT64_MAX)), now});
    if (!files) return tl::unexpected(files.error());
    const std::string hash = to_hex(stored.stamp.content_hash);
    auto state = conn_.execute(
        "UPDATE backend_file_state SET status = 'fresh', updated_at = ?4\n"
        "WHERE backend = ?1 AND file_path = ?2 AND content_hash = ?3",
        {std::string_view("treesitter"), std::string_view(key), std::string_view(hash), now});
    if (!state) return tl::unexpected(state.error());
    return {};
  }

  // The caller files of the references to resolve again, with those references. A reference whose
  // file's rows went in the listing pass, or whose file was extracted again after it was collected,
  // has nothing left to resolve: its file's own references are all written again.
  std::map<std::string, std::set<std::string>> callers_of_dependent_refs() const {
    std::map<std::string, std::set<std::string>> callers;
    for (const auto& [id, caller] : work_.dependent_refs) {
      if (work_.reextracted.contains(caller) || work_.removed.contains(caller) || dropped_.contains(caller)) continue;
      callers[caller].insert(id);
    }
    return callers;
  }

  // The rows of every affected file that still has some: this refresh's extraction, else one in
  // memory. Dependent files not listed are extracted on the pool into `dependent_rows`; results are
  // taken in key order. One that cannot be extracted keeps its rows and is marked stale.
  tl::expected<void, CallgraphStoreError> extract_dependents(const std::set<std::string>& affected,
                                                             std::map<std::string, const FileRows*>& fresh,
                                                             std::vector<FileRows>& dependent_rows) {
    std::vector<std::string> dependents;
    for (const std::string& key : affected) {
      if (work_.removed.contains(key) || dropped_.contains(key)) continue;
      if (auto it = work_.extracted.find(key); it != work_.extracted.end()) {
        fresh.emplace(key, &it->second);
      } else if (parser::stat_file(root_ / key)) {
        dependents.push_back(key);
      }
    }
    std::vector<std::variant<FileRows, SkippedFile>> results(dependents.size());
    if (!dependents.empty()) {
      for_each_on_build_pool(dependents.size(), std::thread::hardware_concurrency(),
                             [&](std::size_t i) { results[i] = extract_or_skip(root_, root_ / dependents[i]); });
    }
    dependent_rows.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (auto* skipped = std::get_if<SkippedFile>(&results[i])) {
        std::optional<parser::ContentHash> hash;
        if (skipped->stamp) hash = skipped->stamp->content_hash;
        if (auto s = writer_.backend_state().write(root_text_, dependents[i], hash, "stale"); !s) {
          return tl::unexpected(s.error());
        }
        continue;
      }
      dependent_rows.push_back(std::move(std::get<FileRows>(results[i])));
    }
    for (const FileRows& rows : dependent_rows) fresh.emplace(rows.key, &rows);
    return {};
  }

  // Writes the references of the `fresh` files again: all of a file extracted again (unless the
  // listing pass wrote them), only the dependent ones (`callers`) of another. The entries of the
  // files extracted here come from their fresh rows; every other file's is read from the store when
  // a reference first reaches it, so the cost follows the references resolved, not the size of the
  // store.
  tl::expected<void, CallgraphStoreError> resolve_refs_again(const std::map<std::string, const FileRows*>& fresh,
                                                             std::map<std::string, std::set<std::string>>& callers) {
    const bool any_left =
        std::any_of(fresh.begin(), fresh.end(), [&](const auto& f) { return !refs_written_.contains(f.first); });
    if (!any_left) return {};
    auto reader = ResolutionEntryReader::prepare(conn_, root_);
    if (!reader) return tl::unexpected(reader.error());
    std::optional<CallgraphStoreError> load_failure;
    auto loader = [&](const std::string& key) -> std::optional<FileResolutionIndex> {
      if (load_failure) return std::nullopt;
      auto entry = reader->read(key);
      if (!entry) {
        load_failure = entry.error();
        return std::nullopt;
      }
      return std::move(*entry);
    };
    std::unordered_map<std::string, FileResolutionIndex> entries;
    std::unordered_map<std::string, const FileRows*> extractions;
    CandidateCache candidates;
    // While every reference left resolves within its own file, the files whose references were
    // written in the listing pass are read by none of them.
    const bool across = std::any_of(fresh.begin(), fresh.end(), [&](const auto& f) {
      return !refs_written_.contains(f.first) && resolves_across_files(f.second->lang);
    });
    for (const auto& [key, rows] : fresh) {
      if (!across && refs_written_.contains(key)) continue;
      entries.insert_or_assign(key, file_resolution_entry(root_, *rows, &candidates));
      extractions.emplace(key, rows);
    }
    const ResolutionContext context(root_, std::move(entries), std::move(extractions), loader);

    for (const auto& [key, rows] : fresh) {
      if (refs_written_.contains(key)) continue;
      if (work_.reextracted.contains(key)) {
        if (auto w = rewrite_refs(key, *rows, context, load_failure); !w) return w;
        continue;
      }
      const std::set<std::string>& only = callers[key];
      if (auto d = deleter_.refs_by_id(only); !d) return tl::unexpected(d.error());
      for (const RawRef& raw : rows->raw_refs) {
        if (!only.contains(raw.ref_id)) continue;
        auto resolved = resolve_raw_ref(raw, context);
        if (load_failure) return tl::unexpected(*load_failure);
        if (!resolved) return tl::unexpected(resolved.error());
        if (auto w = writer_.insert_resolved_ref(*resolved); !w) return tl::unexpected(w.error());
      }
    }
    return {};
  }

  // Every reference of a file extracted again. Deleting all and writing them anew would append
  // them in extraction order; the same order comes out when the leading references that would be
  // written exactly as they stand keep their rows and only the rest go and are appended. Most
  // edits leave much of a file alike, so many rows (and their index entries all over the store)
  // are not touched.
  tl::expected<void, CallgraphStoreError> rewrite_refs(const std::string& key, const FileRows& rows,
                                                       const ResolutionContext& context,
                                                       const std::optional<CallgraphStoreError>& load_failure) {
    std::vector<ResolvedRef> resolved;
    resolved.reserve(rows.raw_refs.size());
    for (const RawRef& raw : rows.raw_refs) {
      auto ref = resolve_raw_ref(raw, context);
      if (load_failure) return tl::unexpected(*load_failure);
      if (!ref) return tl::unexpected(ref.error());
      resolved.push_back(std::move(*ref));
    }
    return write_refs(key, resolved);
  }

  // `resolved`, every reference of the file in extraction order, in place of the stored ones. The
  // heuristic pass's edges of the stored ones go too: the pass runs again over the file, and the
  // new references come without.
  tl::expected<void, CallgraphStoreError> write_refs(const std::string& key, const std::vector<ResolvedRef>& resolved) {
    auto stored = rows_read_.refs(key);
    if (!stored) return tl::unexpected(stored.error());
    if (auto d = deleter_.edges_by_rowid(stored->heuristic_edges); !d) return d;
    std::vector<bool> stays;
    const std::size_t kept = leading_rows_kept(*stored, stored->refs.size(), resolved,
                                               [](const ResolvedRef& r) -> std::string_view { return r.row.ref_id; }, stays);
    // Every edge of a reference leaves from its caller node, so the read met all the edges of one
    // that has a node, and one it found none for needs no look into the edges' index: most of the
    // references an edit moves have no edge.
    std::set<std::string> gone, gone_without_edges;
    for (std::size_t i = 0; i < stored->refs.size(); ++i) {
      if (stays[i]) continue;
      const StoredRef& ref = stored->refs[i];
      const bool no_edge = ref.edge_count == 0 && stored->texts.optional(ref.caller_node);
      (no_edge ? gone_without_edges : gone).emplace(stored->id(i));
    }
    if (auto d = deleter_.refs_by_id(gone); !d) return d;
    if (auto d = deleter_.ref_rows_by_id(gone_without_edges); !d) return d;
    for (std::size_t i = kept; i < resolved.size(); ++i) {
      if (auto w = writer_.insert_resolved_ref(resolved[i]); !w) return tl::unexpected(w.error());
    }
    return {};
  }

  db::Connection& conn_;
  const fs::path& root_;
  const std::string& root_text_;
  RowWriter& writer_;
  RowDeleter& deleter_;
  StoredRowReader& rows_read_;
  db::Statement& stored_st_;
  ListedPaths listed_paths_;
  std::vector<ListedFile> files_;   // each distinct listed file once
  std::vector<std::size_t> order_;  // the listed paths as indexes into files_, in the order given
  // The stored rows the listing read, by key; a key's row is handed to its first visit only.
  std::unordered_map<std::string, std::optional<StoredFile>> stored_;
  std::set<std::string> visited_keys_;
  Work work_;
  std::set<std::string> dropped_;  // keys whose rows went because they could not be extracted
  std::set<std::string> refs_written_;  // files extracted again whose references the listing pass wrote
  CandidateCache candidates_;           // shared by the pool's threads and the listing pass
  std::unordered_map<std::string, Parsed> prefetched_;  // parsed ahead, not taken by its visit; by absolute path
  std::vector<std::size_t> wanted_;                        // files_ indexes parsed ahead, ascending
  std::unordered_map<std::string, std::size_t> wanted_at_;  // absolute path to its place in wanted_
  std::size_t taken_ = 0;                                  // parses taken so far, in wanted_ order
  std::vector<std::size_t> draws_;                         // wanted_ indexes in the order they are drawn
  std::atomic<std::size_t> next_parse_{0};                 // the next draws_ place to draw for parsing
  std::unordered_map<std::size_t, Parsed> parsed_here_;    // drawn by the listing pass, by wanted_ index
  std::unique_ptr<OrderedHandoff<Parsed>> parsed_;
  std::unique_ptr<BuildPoolThread> parsing_;  // after parsed_: stopped and joined before it goes
};

// A refresh rewrites rows whose index entries lie all over a large store, and reads many of those
// pages twice (to delete, then to insert). The cache stays raised for the next refresh, which
// finds the upper levels of the trees in it.
constexpr std::int64_t kRefreshCacheKib = 64 * 1024;

}  // namespace

tl::expected<RefreshReport, CallgraphStoreError> refresh_files(CallgraphStore& store,
                                                               const std::vector<fs::path>& paths) {
  auto guard = store.lock();
  db::Connection& conn = guard.conn();
  auto tx = db::Transaction::begin(conn, db::Transaction::Mode::Deferred);
  if (!tx) return tl::unexpected(tx.error());
  auto ready = read_ready_state(conn);
  if (!ready) return tl::unexpected(ready.error());
  if (!*ready) return tl::unexpected(CallgraphStoreError::Unavailable{std::string(kNotReadyReason)});

  if (auto widened = raise_page_cache(conn, kRefreshCacheKib); !widened) return tl::unexpected(widened.error());
  auto writer = RowWriter::prepare(conn);
  if (!writer) return tl::unexpected(writer.error());
  auto stored_st = conn.prepare("SELECT surface_fingerprint, content_hash, mtime_ns, size FROM files WHERE path = ?1");
  if (!stored_st) return tl::unexpected(stored_st.error());

  auto deleter = RowDeleter::prepare(conn);
  if (!deleter) return tl::unexpected(deleter.error());
  if (auto hinted = deleter->read_hinted_files(); !hinted) return tl::unexpected(hinted.error());
  auto rows_read = StoredRowReader::prepare(conn);
  if (!rows_read) return tl::unexpected(rows_read.error());

  // Module resolution of the files read here asks the file system each question once; the next
  // refresh asks again, and so sees what changed since.
  callgraph::ProbeCache probes;
  const callgraph::ProbeScope probe_scope(probes);

  Refresh refresh(conn, store.root_path(), store.root(), *writer, *deleter, *rows_read, *stored_st);
  if (auto listed = refresh.list(paths); !listed) return tl::unexpected(listed.error());
  RefreshReport report;
  if (auto visited = refresh.visit_all(report); !visited) return tl::unexpected(visited.error());
  auto finished = refresh.resolve(std::move(report));
  if (!finished) return finished;
  if (auto committed = tx->commit(); !committed) return tl::unexpected(committed.error());
  return finished;
}

tl::expected<std::vector<StoredStamp>, CallgraphStoreError> stored_file_stamps(CallgraphStore& store) {
  auto guard = store.lock();
  auto st = guard.conn().prepare("SELECT path, mtime_ns, size FROM files ORDER BY path");
  if (!st) return tl::unexpected(st.error());
  std::vector<StoredStamp> out;
  for (;;) {
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) break;
    auto values = st->row<std::optional<std::string>, std::optional<std::int64_t>, std::optional<std::int64_t>>();
    if (!values) return tl::unexpected(values.error());
    const auto& [key, mtime, size] = *values;
    out.push_back({key.value_or(""), mtime.value_or(0), size.value_or(0)});
  }
  return out;
}

}  // namespace qor::callgraph_store
