/*
 * Narrows a finished category report to the files of a scope, by one of two routes. The direct
 * route drops entries from the report's own lists and derives counts and samples again from what
 * is left. The other aggregates the cached contributions of the whole project without a cap,
 * applies the same filter and cuts the lists only afterwards. The entry point for results picks
 * the route, treats fresh and cached reports alike, and passes on results that hold no report.
 */
#include "inspect/run/scoping.h"

#include <charconv>
#include <map>
#include <set>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "inspect/category_table.h"
#include "inspect/run/aggregate.h"
#include "inspect/scanners/shared.h"
#include "inspect/scanners/skipped_language.h"
#include "parser/languages.h"

namespace qor::inspect::manager {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Holds views into the parsed text, so it is valid only while that string lives unchanged.
struct FileRange {
  std::string_view path;
  std::string_view start, end;
};

// Refusing the empty string is what rejects "a.ts:-5" and "a.ts:5-"; in "a.ts:1-2-3" the end part
// is "2-3", which fails on its hyphen.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "src/a.ts:10-24": the path before the last colon, then two runs of digits around the first hyphen.
std::optional<FileRange> parse_file_range(std::string_view text) {
  // Searching from the back lets the path itself hold colons: "src/a:b.ts:3-9" gives the path
  // "src/a:b.ts".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view lines = text.substr(colon + 1);
  const std::size_t hyphen = lines.find('-');
  if (hyphen == std::string_view::npos) return std::nullopt;
  FileRange r{text.substr(0, colon), lines.substr(0, hyphen), lines.substr(hyphen + 1)};
  if (!all_digits(r.start) || !all_digits(r.end)) return std::nullopt;
  return r;
}

// Gives nothing when the number does not fit in 64 bits, as with twenty nines; the group's sample
// then stays as it was.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Text that is not a full range is judged whole as a path, so "src/a.ts" works without line
// numbers. Entries that are not strings are never in scope.
bool file_entry_in_scope(const InspectScope& scope, const json& entry) {
  if (!entry.is_string()) return false;
  const std::string& text = entry.get_ref<const std::string&>();
  if (auto range = parse_file_range(text)) return path_in_scope(scope, range->path);
  return path_in_scope(scope, text);
}

// A group is kept when at least two of its files lie in the scope; its sample then describes the
// first of those.
bool group_in_scope(const InspectScope& scope, json& element) {
  // The caller has already checked that this member is an array.
  json& files = element["files"];
  if (files.empty()) return false;
  json kept = json::array();
  for (json& entry : files) {
    // Moving guts the original list even if the group is refused below, so a refused group must be
    // dropped by the caller, as the list filter does.
    if (file_entry_in_scope(scope, entry)) kept.push_back(std::move(entry));
  }
  if (kept.size() < 2) return false;
  // Only strings get into the kept list, so reading the first one as a string cannot throw.
  if (auto range = parse_file_range(kept[0].get_ref<const std::string&>())) {
    const auto start = parse_u64(range->start);
    const auto end = parse_u64(range->end);
    // Both numbers must parse before any sample member changes; otherwise the sample could pair
    // one file's path with another's lines. Members the element lacks are not added.
    if (start && end) {
      if (element.contains("sample_file")) element["sample_file"] = std::string(range->path);
      if (element.contains("sample_start_line")) element["sample_start_line"] = *start;
      if (element.contains("sample_end_line")) element["sample_end_line"] = *end;
    }
  }
  files = std::move(kept);
  return true;
}

// A "file" string decides alone, even if "files" is present too; a "files" array is judged as a
// group. An entry that names its place in neither way is kept.
bool entry_in_scope(const InspectScope& scope, json& element) {
  if (!element.is_object()) return true;
  if (auto file = element.find("file"); file != element.end() && file->is_string()) {
    return path_in_scope(scope, file->get_ref<const std::string&>());
  }
  if (auto files = element.find("files"); files != element.end() && files->is_array()) {
    return group_in_scope(scope, element);
  }
  return true;
}

// Keeps the elements of `list` in scope, in order; the number kept.
std::size_t filter_list(const InspectScope& scope, json& list) {
  json kept = json::array();
  for (json& element : list) {
    // The test may rewrite a group's files and sample, so the element is moved only after it.
    if (entry_in_scope(scope, element)) kept.push_back(std::move(element));
  }
  list = std::move(kept);
  return list.size();
}

// The language rules a Tier-2 category names its skipped languages by.
std::optional<scanners::SkippedLanguageSetting> language_setting(InspectCategory category) {
  // Other categories give nothing, and the caller then leaves the language members of the report
  // alone.
  switch (category) {
    case InspectCategory::DeadCode: return scanners::SkippedLanguageSetting::DeadCode;
    case InspectCategory::UnusedExports: return scanners::SkippedLanguageSetting::UnusedExports;
    case InspectCategory::Duplicates: return scanners::SkippedLanguageSetting::Duplicates;
    default: return std::nullopt;
  }
}

// Cuts an array member to the cap; true when it was cut.
bool cap_list(json& report, const char* key) {
  auto it = report.find(key);
  // A list of exactly kItemCap elements stays whole and does not count as cut.
  if (it == report.end() || !it->is_array() || it->size() <= scanners::kItemCap) return false;
  it->erase(it->begin() + static_cast<std::ptrdiff_t>(scanners::kItemCap), it->end());
  return true;
}

// The report's "top" sample again from its kept items, each cut to the members the sample shows.
void resample_top(json& report, const json& items) {
  auto top = report.find("top");
  // The members to show are learnt from the first old sample entry, so a missing or empty "top" is
  // left untouched.
  if (top == report.end() || !top->is_array() || top->empty() || !(*top)[0].is_object()) return;
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*top)[0].items()) keys.push_back(key);
  json sample = json::array();
  // With fewer kept items than kSampleCount the sample is simply shorter, and with none it becomes
  // an empty list.
  for (std::size_t i = 0; i < items.size() && i < scanners::kSampleCount; ++i) {
    json entry = json::object();
    for (const std::string& key : keys)
      if (items[i].is_object() && items[i].contains(key)) entry[key] = items[i][key];
    sample.push_back(std::move(entry));
  }
  *top = std::move(sample);
}

// "by_language" counted again over the kept items.
void recount_languages(json& report, const json& items) {
  // Built from nothing, so a language whose last item was filtered out disappears instead of
  // staying at zero. Items without a "file" string are not counted.
  auto by_language = report.find("by_language");
  if (by_language == report.end() || !by_language->is_object()) return;
  std::map<std::string, std::uint64_t> counts;
  for (const json& item : items) {
    if (!item.is_object()) continue;
    auto file = item.find("file");
    if (file != item.end() && file->is_string()) ++counts[std::string(scanners::language_for_path(file->get_ref<const std::string&>()))];
  }
  *by_language = json(counts);
}

}  // namespace

// Relative paths are taken from the project root: with root /p, "src/a.ts" is tested as
// /p/src/a.ts. A scope without paths is the whole project and admits everything.
bool path_in_scope(const InspectScope& scope, std::string_view path) {
  if (scope.paths.empty()) return true;
  const fs::path given(path);
  return starts_with_scope_path(scope.paths, path.starts_with('/') ? given : scope.root / given);
}

// Each list is handled on its own, and "count" becomes the number of entries kept. If the list had
// been cut earlier, entries beyond the cut are not counted, which is why the other route passes an
// uncapped report. When both "items" and "groups" are present, "groups" comes last and settles
// "count" and "top".
json filter_report_to_scope(json report, const InspectScope& scope) {
  if (scope.paths.empty() || !report.is_object()) return report;
  if (auto items = report.find("items"); items != report.end() && items->is_array()) {
    const std::size_t n = filter_list(scope, *items);
    report["count"] = n;
    if (report.contains("total_groups")) report["total_groups"] = n;
    if (report.contains("groups_count")) report["groups_count"] = n;
    resample_top(report, report["items"]);
    recount_languages(report, report["items"]);
  }
  if (auto uncertain = report.find("uncertain_items"); uncertain != report.end() && uncertain->is_array()) {
    const std::size_t n = filter_list(scope, *uncertain);
    if (report.contains("uncertain_count")) report["uncertain_count"] = n;
  }
  if (auto groups = report.find("groups"); groups != report.end() && groups->is_array()) {
    const std::size_t n = filter_list(scope, *groups);
    report["count"] = n;
    report["total_groups"] = n;
    if (report.contains("groups_count")) report["groups_count"] = n;
    resample_top(report, report["groups"]);
  }
  return report;
}

tl::expected<json, std::string> rescope_tier2_report(const InspectContext& context, InspectCategory category,
                                                     Tier2Cache& cache, json report, const InspectScope& scope) {
  const Category* shaped = find_category(category);
  // A report with no rows behind it is returned as it came, since there is nothing to aggregate
  // again. A category not found in the table skips that test and goes on.
  if (scope.paths.empty() || (shaped && !shaped->has_rows_behind(report))) return report;
  // Zero cannot clash with a real run, because the manager's job ids start at 1.
  Tier2Job job = make_job(context, AggregateKey{std::nullopt, category}, 0);
  // Takes the files of the whole project, not of the scope: the scope narrows what is reported,
  // while the aggregation still covers every candidate file.
  job.files = candidate_files(context.project_root, InspectScope::whole_project(context.project_root));
  if (shaped) shaped->prepare_inputs(job, JobInputs::FromCacheRows);
  auto contributions = cache.load_contributions(job);
  if (!contributions) return tl::unexpected(contributions.error().message());
  // Filtering must come before capping. With a cap of 2 and items x, y, z of which only z is in
  // scope, capping first would leave an empty report.
  json out = filter_report_to_scope(aggregate_category(job, *contributions, /*cap_items=*/false), scope);
  if (out.is_object()) {
    // The scope's files, and the languages among them, stand for the project's.
    std::vector<fs::path> in_scope;
    for (const fs::path& f : job.files)
      if (starts_with_scope_path(scope.paths, f)) in_scope.push_back(f);
    if (out.contains("scanned_files")) out["scanned_files"] = in_scope.size();
    if (auto setting = language_setting(category)) {
      if (out.contains("languages_skipped")) out["languages_skipped"] = languages_skipped(in_scope, *setting);
      if (out.contains("languages_analysed")) {
        std::set<std::string> analysed;
        for (const fs::path& f : in_scope)
          if (auto name = scanners::analysed_language_of(parser::detect_lang_from_path(f.native()), *setting))
            analysed.emplace(*name);
        // The set leaves each name once and in sorted order, however many files share a language.
        out["languages_analysed"] = json(analysed);
      }
    }
    // Two separate calls, because joining them with || would skip the second list whenever the
    // first was cut. The counts were set by the filter before this, so they still give the full
    // number in scope.
    const bool items_cut = cap_list(out, "items");
    const bool groups_cut = cap_list(out, "groups");
    out["drill_down_capped"] = items_cut || groups_cut;
  }
  return out;
}

// Replaces the report inside a ready or cached result with its scoped form. If the cached
// contributions cannot be loaded, the whole result becomes a failure with that error, even when a
// usable report came in.
CategoryResult shape_category_result(CategoryResult result, const InspectContext& context, InspectCategory category,
                                     Tier2Cache& cache, const InspectScope& scope) {
  // The direct filter needs no cache access and cannot return an error, so a failure below can
  // only come from the other route.
  const bool filter_in_place = code(category) < 3 || scope.paths.empty();
  auto shape = [&](json report) -> tl::expected<json, std::string> {
    if (filter_in_place) return filter_report_to_scope(std::move(report), scope);
    return rescope_tier2_report(context, category, cache, std::move(report), scope);
  };
  if (auto* ready = std::get_if<ReadyResult>(&result)) {
    auto shaped = shape(std::move(ready->report));
    if (!shaped) return FailedResult{std::move(shaped.error())};
    return ReadyResult{std::move(*shaped)};
  }
  // A cached result without a report falls through and is returned unchanged, like an absent or
  // failed one.
  if (auto* cached = std::get_if<CachedResult>(&result); cached && cached->report) {
    auto shaped = shape(std::move(*cached->report));
    if (!shaped) return FailedResult{std::move(shaped.error())};
    // The in-flight flag is carried over, so the caller still learns that a run was queued or
    // running.
    return CachedResult{cached->in_flight, std::move(*shaped)};
  }
  return result;
}

}  // namespace qor::inspect::manager
