/*
 * Finds repeated code across a project and builds the report on it. scan_with runs a step per file
 * on the worker pool, stores each result as a JSON record, then hands the records to aggregate.
 * There the fragments are collected as views, grouped by hash, filtered so that hashes found only
 * inside other duplicates drop out, ordered by cost and written as JSON. The aggregate stages
 * share pointers and views instead of copies, so the rows and the occurrence list must stay in
 * place until the report is built.
 */
#include "inspect/categories/duplicates/scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <unordered_map>

#include "inspect/categories/duplicates/category.h"
#include "callgraph_store/keys.h"
#include "inspect/categories/duplicates/fragments.h"
#include "inspect/scanners/shared.h"
#include "inspect/scanners/skipped_language.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/worker_pool.h"

namespace qor::inspect::scanners::duplicates {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The stamp of a file whose content is not used: hashed when it can be read, from its status alone
// when it cannot; none when even the status is gone.
std::optional<parser::FileStamp> stamp_without_content(const fs::path& path) {
  if (auto stamp = callgraph_store::file_stamp(path)) return *stamp;
  if (auto meta = parser::stat_file(path)) return parser::unhashed_stamp(*meta);
  return std::nullopt;
}

// One fragment occurrence in the aggregate; `hash` and `file` point into the rows' JSON.
struct Occurrence {
  std::string_view hash;
  std::string_view file;
  std::uint32_t start_line, end_line, cost;
};

// `places` must not be empty when sample() is called; groups come from lists of two or more
// places. The sample is the first place by file and line only once the list has been sorted.
struct Group {
  std::vector<const Occurrence*> places;  // by file, start line, end line
  const Occurrence& sample() const { return *places.front(); }
};

json group_files(const Group& g) {
  json files = json::array();
  for (const Occurrence* o : g.places) files.push_back(fmt::format("{}:{}-{}", o->file, o->start_line, o->end_line));
  return files;
}

}  // namespace

// A path that is not below the root is shown whole. Backslashes become slashes so that the text
// has one separator style.
std::string display_path(const fs::path& path, const fs::path& root) {
  const auto below = paths::relative_below(path, root);
  std::string text = text::to_utf8_lossy((below ? *below : path).native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Three outcomes: a row, an empty optional when the file's status can no longer be read, or an
// error when fragments_of fails. The caller leaves out an empty result, but an error fails the
// whole scan.
tl::expected<std::optional<FileFragmentRow>, std::string> scan_file(const fs::path& path, const fs::path& root) {
  FileFragmentRow row;
  row.path = path;
  row.display_path = display_path(path, root);
  const auto lang = parser::detect_lang_from_path(path.native());
  // Checked before the source is read for parsing, so a skipped language costs no parse. Its row
  // has no fragments but carries the language name for the report.
  if (auto skipped = skipped_language_of(lang, SkippedLanguageSetting::Duplicates)) {
    auto stamp = stamp_without_content(path);
    if (!stamp) return std::nullopt;
    row.stamp = *stamp;
    row.skipped_language = std::string(*skipped);
    return row;
  }
  auto source = parser::read_source_file(path);
  if (!source) {
    // Unreadable: a row without fragments keeps the file in the report's counts.
    auto meta = parser::stat_file(path);
    if (!meta) return std::nullopt;
    row.stamp = parser::unhashed_stamp(*meta);
    return row;
  }
  row.stamp = source->stamp;
  // Text that is not valid UTF-8 keeps its content stamp and gives a row without fragments, not an
  // error.
  if (!text::is_valid_utf8(source->bytes)) return row;
  auto fragments = fragments_of(path.native(), *lang, source->bytes);
  if (!fragments) return tl::unexpected(std::move(fragments.error()));
  row.fragments = std::move(*fragments);
  return row;
}

manager::CategoryOutcome scan(worker_pool::WorkerPool& pool, const manager::Tier2Job& job) {
  return scan_with(pool, job, scan_file);
}

// The per-file work is passed in as `step`, which runs concurrently on pool threads and so must
// tolerate parallel calls. Either the outcome covers the files that produced a row, or the first
// recorded error replaces it and the finished rows are dropped.
manager::CategoryOutcome scan_with(worker_pool::WorkerPool& pool, const manager::Tier2Job& job, const FileStep& step) {
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::steady_clock::now() - started; };

  // The first failure stops every task from taking another file; later failures are dropped.
  // Each task also turns its row into the stored record, so the JSON is built in parallel too.
  struct Prepared {
    manager::FileContribution row;
    std::optional<std::string> skipped_language;
  };
  std::atomic<bool> stop{false};
  std::mutex error_mutex;
  std::optional<std::string> error;
  // One slot per file, written only by the task with that index, so no lock is needed. Reading the
  // slots in order later gives rows in job order, whichever task finished first.
  std::vector<std::optional<Prepared>> results(job.files.size());
  pool.parallel_for(job.files.size(), [&](std::size_t i) {
    if (stop.load(std::memory_order_relaxed)) return;
    auto result = step(job.files[i], job.project_root);
    if (!result) {
      std::lock_guard lock(error_mutex);
      if (!error) error = std::move(result.error());
      stop.store(true, std::memory_order_relaxed);
      return;
    }
    if (stop.load(std::memory_order_relaxed) || !*result) return;  // stopped, or the file was gone
    FileFragmentRow& row = **result;
    json record = to_json(DuplicateContribution{std::move(row.display_path), std::move(row.fragments)});
    // Must be read before the next statement moves `record` away.
    auto type_refs = read_type_ref_names(record);
    results[i] = Prepared{manager::FileContribution{std::move(row.path), row.stamp, std::move(record),
                                                    std::move(type_refs), kCode},
                          std::move(row.skipped_language)};
  });
  if (error) return manager::failed_category_outcome(job, std::move(*error), elapsed());

  manager::CategoryRunOutput output;
  // The set merges repeated names and sorts them, so the report's language list does not depend on
  // file order.
  std::set<std::string> skipped;
  for (auto& result : results) {
    if (!result) continue;
    if (result->skipped_language) skipped.insert(std::move(*result->skipped_language));
    // The path is copied before the row that owns it is moved on the next line.
    output.files.push_back(result->row.path);
    output.contributions.push_back(std::move(result->row));
  }
  results.clear();
  output.report = aggregate(output.contributions, std::vector<std::string>(skipped.begin(), skipped.end()), true);
  return manager::completed_category_outcome(job, std::move(output), elapsed());
}

namespace {

using PlaceList = std::vector<const Occurrence*>;

// Every fragment of every record that reads, in row order and fragment order.
std::vector<Occurrence> collect_occurrences(const std::vector<manager::FileContribution>& rows,
                                            std::size_t& scanned_files) {
  std::vector<Occurrence> occurrences;
  // Reused for each row. Overwriting it does not harm earlier occurrences, because their views
  // point into the rows' JSON and not into this object.
  ContributionView view;
  for (const auto& row : rows) {
    if (!read_contribution_view(row.contribution, view)) continue;
    ++scanned_files;
    for (const auto& f : view.fragments) occurrences.push_back({f.hash, view.file, f.start_line, f.end_line, f.cost});
  }
  return occurrences;
}

// The places of every hash seen twice or more, each list in occurrence order, the lists in hash
// order byte by byte.
std::vector<PlaceList> repeated_places(const std::vector<Occurrence>& occurrences) {
  // Hashes get dense ids in order of first appearance, so that counting and grouping can use plain
  // vectors. For the hashes c, b, a, b the ids are 0, 1, 2, 1 and the counts 1, 2, 1; only id 1
  // repeats, so `slot` is {max, 0, max} and the single list holds occurrences 1 and 3.
  std::unordered_map<std::string_view, std::uint32_t> hash_ids;
  hash_ids.reserve(occurrences.size());
  std::vector<std::uint32_t> id_of(occurrences.size());
  std::vector<std::uint32_t> counts;
  for (std::size_t i = 0; i < occurrences.size(); ++i) {
    auto [it, fresh] = hash_ids.try_emplace(occurrences[i].hash, static_cast<std::uint32_t>(counts.size()));
    if (fresh) counts.push_back(0);
    id_of[i] = it->second;
    ++counts[it->second];
  }
  std::vector<std::uint32_t> repeated;
  for (std::uint32_t id = 0; id < counts.size(); ++id) {
    if (counts[id] >= 2) repeated.push_back(id);
  }
  hash_ids = {};
  std::vector<PlaceList> lists(repeated.size());
  std::vector<std::uint32_t> slot(counts.size(), UINT32_MAX);
  for (std::uint32_t k = 0; k < repeated.size(); ++k) {
    slot[repeated[k]] = k;
    lists[k].reserve(counts[repeated[k]]);
  }
  for (std::size_t i = 0; i < occurrences.size(); ++i) {
    // These pointers go into `occurrences`, which must not grow or move while the lists are in
    // use.
    if (slot[id_of[i]] != UINT32_MAX) lists[slot[id_of[i]]].push_back(&occurrences[i]);
  }
  // Each list has at least two entries, so front() exists, and no two lists share a hash, so there
  // are no ties.
  std::sort(lists.begin(), lists.end(),
            [](const PlaceList& a, const PlaceList& b) { return a.front()->hash < b.front()->hash; });
  return lists;
}

// The nesting filter: per file, a duplicated place that starts on or before the last line of an
// earlier one (sorted by start, longer first, then hash) is nested. A hash is reported when at
// least one of its places is not.
std::vector<bool> not_only_nested(const std::vector<PlaceList>& lists) {
  struct Place {
    std::uint32_t start, end, rank;
  };
  std::unordered_map<std::string_view, std::vector<Place>> places_by_file;
  // A list's rank is its position in hash order. Places are added by rising rank, and the stable
  // sort below keeps that order for equal ranges, which makes the lowest hash the outer one.
  for (std::uint32_t rank = 0; rank < lists.size(); ++rank) {
    for (const Occurrence* o : lists[rank]) places_by_file[o->file].push_back({o->start_line, o->end_line, rank});
  }
  std::vector<bool> reportable(lists.size(), false);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
  for (auto& [file, places] : places_by_file) {
    std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
      return a.start != b.start ? a.start < b.start : a.end > b.end;
    });
    stack.clear();
    for (const Place& p : places) {
      while (!stack.empty() && stack.back().second < p.start) stack.pop_back();
      if (stack.empty()) reportable[p.rank] = true;
      stack.emplace_back(p.start, p.end);
    }
  }
  return reportable;
}

// The reported groups, their places by file and line, the costliest group first.
std::vector<Group> ordered_groups(const std::vector<PlaceList>& lists, const std::vector<bool>& reportable) {
  std::vector<Group> groups;
  for (std::uint32_t rank = 0; rank < lists.size(); ++rank) {
    if (!reportable[rank]) continue;
    // The places are sorted before the groups are, because the group order compares samples, and a
    // sample is the first place. Nested places of a reportable hash stay in its group.
    Group g{lists[rank]};
    std::stable_sort(g.places.begin(), g.places.end(), [](const Occurrence* a, const Occurrence* b) {
      if (a->file != b->file) return a->file < b->file;
      if (a->start_line != b->start_line) return a->start_line < b->start_line;
      return a->end_line < b->end_line;
    });
    groups.push_back(std::move(g));
  }
  // Groups that tie on cost, file and start line keep the hash order of `lists`, so the report is
  // repeatable.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    const Occurrence &x = a.sample(), &y = b.sample();
    if (x.cost != y.cost) return x.cost > y.cost;
    if (x.file != y.file) return x.file < y.file;
    return x.start_line < y.start_line;
  });
  return groups;
}

json groups_report(const std::vector<Group>& groups, const std::vector<std::string>& languages_skipped,
                   std::size_t scanned_files, bool cap) {
  const std::size_t count = groups.size();
  // The cap shortens only the listed items; the counts below still cover all groups.
  const std::size_t shown = cap ? std::min(count, kItemCap) : count;
  json items = json::array();
  json top = json::array();
  for (std::size_t i = 0; i < shown; ++i) {
    const Occurrence& s = groups[i].sample();
    json files = group_files(groups[i]);
    // Copies `files`, since the item built next moves it away.
    if (i < kSampleCount) top.push_back(json{{"cost", s.cost}, {"files", files}});
    items.push_back(json{{"cost", s.cost},
                         {"files", std::move(files)},
                         {"sample_end_line", s.end_line},
                         {"sample_file", s.file},
                         {"sample_start_line", s.start_line}});
  }
  return json{{"count", count},
              {"drill_down_capped", cap && count > kItemCap},
              {"groups_count", count},
              {"items", std::move(items)},
              {"languages_skipped", languages_skipped},
              {"scanned_files", scanned_files},
              {"top", std::move(top)},
              {"total_groups", count}};
}

}  // namespace

json aggregate(const std::vector<manager::FileContribution>& rows, const std::vector<std::string>& languages_skipped,
               bool cap) {
  std::size_t scanned_files = 0;
  // Kept in a named local because `lists` and the groups hold pointers into it until the report is
  // finished.
  const std::vector<Occurrence> occurrences = collect_occurrences(rows, scanned_files);
  const std::vector<PlaceList> lists = repeated_places(occurrences);
  return groups_report(ordered_groups(lists, not_only_nested(lists)), languages_skipped, scanned_files, cap);
}

}  // namespace qor::inspect::scanners::duplicates
