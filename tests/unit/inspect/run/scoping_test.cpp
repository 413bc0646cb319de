// Fitting reports to a request's scope: the path test, in-place filtering of items and duplicate
// groups with their samples, and scoped Tier-2 reports rebuilt from a real cache before the cap,
// including a dead-code report that had no call graph.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "inspect/cache/cache.h"
#include "inspect/run/scoping.h"
#include "storage_test_support.h"

namespace qor::inspect::manager {
namespace scoping_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::qor::test::TempDir;

// Relative paths in reports are taken from this root: "src/app/x.ts" is compared as
// "/p/src/app/x.ts".
const fs::path kRoot = "/p";

// Builds the scope directly, without make_scope, so the paths are used as given and the label is a
// fixed text. Callers have to pass absolute paths in normal form.
InspectScope scope_of(std::vector<fs::path> paths) { return InspectScope{kRoot, std::move(paths), "scoped"}; }

TEST(PathInScope, ResolvesAndComparesWholeComponents) {
  // One directory and one file: the directory covers everything below it, the file only itself.
  const InspectScope scope = scope_of({"/p/src/app", "/p/lib/util.ts"});
  struct Case {
    const char* path;
    bool in;
  };
  // "src/application" begins with the text "src/app" but is another component, so it is out.
  // "/src/app/x.ts" is absolute and is not joined to the root. Dots are resolved before comparing:
  // "src/app/../other.ts" becomes /p/src/other.ts and falls outside, while "src/other/../app/y.ts"
  // comes back in.
  const Case cases[] = {
      {"src/app/x.ts", true},          {"/p/src/app/x.ts", true},      {"src/application/x.ts", false},
      {"/src/app/x.ts", false},        {"lib/util.ts", true},          {"lib/util.tsx", false},
      {"src/other/../app/y.ts", true}, {"./src/app/./z.ts", true},     {"src/app/../other.ts", false},
      {"src/app", true},               {"/p/../p/src/app/w.ts", true},
  };
  for (const Case& c : cases) EXPECT_EQ(path_in_scope(scope, c.path), c.in) << c.path;
  // A scope without paths is the whole project and accepts even a path outside the root.
  EXPECT_TRUE(path_in_scope(scope_of({}), "/anywhere/at/all.ts"));
}

json items_of(const std::vector<std::string>& files) {
  json items = json::array();
  for (const std::string& f : files) items.push_back({{"file", f}, {"symbol", "s"}});
  return items;
}

TEST(FilterReportToScope, WithoutScopePathsNothingChanges) {
  // The counts disagree with the single item on purpose: if anything were recounted, 7 or 9 would
  // change.
  const json report = {{"count", 7}, {"items", items_of({"elsewhere/a.ts"})}, {"total_groups", 9}};
  EXPECT_EQ(filter_report_to_scope(report, scope_of({})), report);
  // A report that is not an object is returned as it is, even when the scope has paths.
  EXPECT_EQ(filter_report_to_scope(json::array({1, 2}), scope_of({"/p/src"})), json::array({1, 2}));
}

TEST(FilterReportToScope, KeepsItemsInScopeAndRecounts) {
  // Two of the four files are in scope. "src/application" differs in a whole component, and
  // "/q/src/app" lies under another root.
  const json report = {{"count", 150},
                       {"items", items_of({"src/app/x.ts", "src/application/x.ts", "/p/src/app/y.ts", "/q/src/app/z.ts"})},
                       {"other", "kept"}};
  json items = report["items"];
  items.push_back(17);                                   // not an object: passes
  items.push_back({{"symbol", "no file"}});              // neither file nor files: passes
  json with_extras = report;
  with_extras["items"] = items;
  const json out = filter_report_to_scope(with_extras, scope_of({"/p/src/app"}));
  EXPECT_EQ(out["items"], (json::array({{{"file", "src/app/x.ts"}, {"symbol", "s"}},
                                        {{"file", "/p/src/app/y.ts"}, {"symbol", "s"}},
                                        17,
                                        {{"symbol", "no file"}}})));
  // 4 is the two files in scope plus the two elements that name no file; the old 150 is replaced.
  EXPECT_EQ(out["count"], 4);
  EXPECT_EQ(out["other"], "kept");
  EXPECT_FALSE(out.contains("total_groups")) << "items do not add total_groups";
  EXPECT_FALSE(out.contains("groups_count"));
}

TEST(FilterReportToScope, TodoReportCountsTheKeptItems) {
  // All 100 items are in scope, yet the count drops from 150 to 100: the new count is the length
  // of the kept list, not the total the report had before.
  std::vector<std::string> files(100, "src/a.ts");
  const json out = filter_report_to_scope({{"count", 150}, {"items", items_of(files)}}, scope_of({"/p/src"}));
  EXPECT_EQ(out["count"], 100);
}

// Each entry of `files` is a path with a line range, as in "src/a.ts:10-24". The sample values
// "old", 1 and 2 are markers: where they survive, the sample was not rewritten.
json group(std::vector<std::string> files) {
  return {{"cost", 5}, {"files", files}, {"sample_file", "old"}, {"sample_start_line", 1}, {"sample_end_line", 2}};
}

TEST(FilterReportToScope, DuplicateGroupsNeedTwoFilesInScope) {
  const InspectScope scope = scope_of({"/p/src"});
  struct Case {
    const char* name;
    json element;
    std::optional<json> expected;  // none: dropped
  };
  // A group needs two files in scope to remain a duplicate. The kept files stay in their order,
  // and the first one supplies the sample: "src/a.ts:10-24" gives file src/a.ts, start 10 and end
  // 24. If its range cannot be read, the group stays with its old sample, and sample keys that
  // were absent are not added.
  const Case cases[] = {
      {"one of three in scope", group({"src/a.ts:1-9", "lib/b.ts:3-11", "lib/c.ts:5-13"}), std::nullopt},
      {"two of three in scope: sample from the first kept",
       group({"lib/b.ts:3-11", "src/a.ts:10-24", "src/c.ts:5-19"}),
       json{{"cost", 5}, {"files", {"src/a.ts:10-24", "src/c.ts:5-19"}}, {"sample_file", "src/a.ts"},
            {"sample_start_line", 10}, {"sample_end_line", 24}}},
      {"three in scope", group({"src/a.ts:1-9", "src/b.ts:3-11", "src/c.ts:5-13"}),
       json{{"cost", 5}, {"files", {"src/a.ts:1-9", "src/b.ts:3-11", "src/c.ts:5-13"}}, {"sample_file", "src/a.ts"},
            {"sample_start_line", 1}, {"sample_end_line", 9}}},
      {"no range digits: the whole text is the path and the sample stays",
       group({"src/a.ts:10-x", "src/b.ts:3-11"}),
       json{{"cost", 5}, {"files", {"src/a.ts:10-x", "src/b.ts:3-11"}}, {"sample_file", "old"},
            {"sample_start_line", 1}, {"sample_end_line", 2}}},
      {"a range too large for 64 bits leaves the sample", group({"src/a.ts:1-99999999999999999999", "src/b.ts:3-11"}),
       json{{"cost", 5}, {"files", {"src/a.ts:1-99999999999999999999", "src/b.ts:3-11"}}, {"sample_file", "old"},
            {"sample_start_line", 1}, {"sample_end_line", 2}}},
      {"sample keys only where present", json{{"files", {"src/a.ts:4-6", "src/b.ts:3-11"}}},
       json{{"files", {"src/a.ts:4-6", "src/b.ts:3-11"}}}},
      {"entries that are not text fail", json{{"files", {"src/a.ts:4-6", 3}}}, std::nullopt},
      {"empty files", json{{"files", json::array()}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const json out = filter_report_to_scope({{"groups", {c.element}}}, scope);
    // When the only group is dropped, the report keeps an empty "groups" array and both counts are
    // 0.
    const json expected = c.expected ? json::array({*c.expected}) : json::array();
    EXPECT_EQ(out["groups"], expected) << c.name;
    EXPECT_EQ(out["total_groups"], expected.size()) << c.name << ": groups always get total_groups";
    EXPECT_EQ(out["count"], expected.size()) << c.name;
  }
  // Groups may also be listed under "items". The first has both files in src and stays; the second
  // has only src/b.ts there and goes. total_groups and groups_count are already present, so both
  // are lowered from 40 to 1.
  const json with_counts = filter_report_to_scope(
      {{"items", {group({"src/a.ts:1-2", "src/b.ts:1-2"}), group({"lib/a.ts:1-2", "src/b.ts:1-2"})}},
       {"total_groups", 40},
       {"groups_count", 40}},
      scope);
  EXPECT_EQ(with_counts["total_groups"], 1);
  EXPECT_EQ(with_counts["groups_count"], 1);
}

// Two results alike: same variant, same payload.
bool same(const CategoryResult& a, const CategoryResult& b) {
  // Has to come first: once the variants are known to match, the std::get calls on `b` below
  // cannot throw.
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<ReadyResult>(&a)) return x->report == std::get<ReadyResult>(b).report;
  if (auto* x = std::get_if<CachedResult>(&a)) {
    const auto& y = std::get<CachedResult>(b);
    return x->in_flight == y.in_flight && x->report == y.report;
  }
  if (auto* x = std::get_if<AbsentResult>(&a)) return x->in_flight == std::get<AbsentResult>(b).in_flight;
  return std::get<FailedResult>(a).message == std::get<FailedResult>(b).message;
}

// A project's cache holding unused-exports contributions with `per_file` unused exports in each of
// the named files.
class ScopedTier2Report : public ::testing::Test {
 protected:
  // The context is filled in first because opening the cache uses both of its paths. The inspect
  // directory lies in a temporary directory of its own, outside the project. A failed ASSERT here
  // keeps the test body from running, so tests may use cache_ without a check.
  void SetUp() override {
    context_.project_root = root_.path();
    context_.inspect_dir = storage_.path() / "inspect";
    auto opened = open_cache(manager_, context_.inspect_dir, context_.project_root);
    ASSERT_TRUE(opened) << opened.error();
    cache_ = *opened;
  }

  void store(InspectCategory category, const std::vector<std::pair<std::string, std::size_t>>& files) {
    ContributionChanges changes;
    for (const auto& [file, exports] : files) {
      json e = json::array();
      for (std::size_t i = 0; i < exports; ++i) e.push_back({{"kind", "function"}, {"line", i + 1}, {"symbol", "f" + std::to_string(i)}});
      FileContribution c;
      c.path = root_.path() / file;
      c.contribution = {{"exports", e}, {"file", file}, {"imports", json::array()}};
      c.category = category;
      changes.upserts.push_back(std::move(c));
    }
    // A failing ASSERT only leaves this helper; the calling test carries on and is already marked
    // as failed.
    ASSERT_TRUE(cache_->apply_contribution_changes(category, changes, root_.path()));
  }

  InspectScope scope(const char* dir) { return InspectScope{root_.path(), {root_.path() / dir}, "scoped"}; }

  // Members are destroyed in reverse order, so cache_ lets go of the cache before the manager and
  // the two directories are destroyed. Keep the directories first.
  TempDir root_, storage_;
  InspectManager manager_;
  InspectContext context_;
  std::shared_ptr<Tier2Cache> cache_;
};

TEST_F(ScopedTier2Report, RebuildsFromContributionsBeforeCapping) {
  // The stored files add up to the 400 of the whole-project report: 150 + 0 + 150 + 100.
  store(InspectCategory::UnusedExports, {{"src/a.ts", 150}, {"src/b.ts", 0}, {"lib/c.ts", 150}, {"small/d.ts", 100}});
  // The whole-project report is capped and would show none of small/; it is discarded.
  const json whole = {{"count", 400}, {"items", items_of({"lib/c.ts"})}, {"drill_down_capped", true}};
  struct Case {
    const char* dir;
    std::size_t items, count;
    bool capped;
  };
  // The list stops at 100 items while the count keeps the full number, so src shows 100 of 150 and
  // is capped. Exactly 100 is not capped. A directory without contributions gives an empty report
  // that is still Ready, not an absent one.
  const Case cases[] = {{"src", 100, 150, true}, {"small", 100, 100, false}, {"nowhere", 0, 0, false}};
  for (const Case& c : cases) {
    CategoryResult shaped = shape_category_result(ReadyResult{whole}, context_, InspectCategory::UnusedExports,
                                                  *cache_, scope(c.dir));
    ASSERT_TRUE(std::holds_alternative<ReadyResult>(shaped)) << c.dir;
    const json& report = std::get<ReadyResult>(shaped).report;
    EXPECT_EQ(report["items"].size(), c.items) << c.dir;
    EXPECT_EQ(report["count"], c.count) << c.dir;
    EXPECT_EQ(report["drill_down_capped"], c.capped) << c.dir;
    for (const json& item : report["items"]) EXPECT_TRUE(item["file"].get<std::string>().starts_with(c.dir));
  }
  // A cached report keeps its in-flight flag.
  CategoryResult cached = shape_category_result(CachedResult{true, whole}, context_, InspectCategory::UnusedExports,
                                                *cache_, scope("small"));
  ASSERT_TRUE(std::holds_alternative<CachedResult>(cached));
  EXPECT_TRUE(std::get<CachedResult>(cached).in_flight);
  // 100 comes from the stored rows of small/; filtering the old report, whose only item is in
  // lib/, would have given 0.
  EXPECT_EQ(std::get<CachedResult>(cached).report->at("count"), 100);
}

TEST_F(ScopedTier2Report, UnscopedRequestsAndResultsWithoutReportPassUnchanged) {
  store(InspectCategory::UnusedExports, {{"src/a.ts", 3}});
  // The cache holds 3 unused exports against the 400 given here, so an unwanted rebuild would
  // show.
  const json whole = {{"count", 400}, {"items", items_of({"lib/c.ts"})}};
  const InspectScope unscoped = InspectScope::whole_project(root_.path());
  // The order matters: the first two results carry a report, and those from index 2 on carry none.
  const CategoryResult results[] = {ReadyResult{whole}, CachedResult{false, whole}, CachedResult{true, std::nullopt},
                                    AbsentResult{true}, FailedResult{"boom"}};
  for (const CategoryResult& r : results) {
    EXPECT_TRUE(same(shape_category_result(r, context_, InspectCategory::UnusedExports, *cache_, unscoped), r));
  }
  // With a scope that has paths, only results without a report must pass unchanged, so the loop
  // starts at 2 and leaves out the two that would be rebuilt.
  for (std::size_t i = 2; i < std::size(results); ++i) {
    EXPECT_TRUE(same(shape_category_result(results[i], context_, InspectCategory::UnusedExports, *cache_, scope("src")),
                     results[i]));
  }
}

TEST_F(ScopedTier2Report, UnavailableDeadCodeReportIsNotReadAsClean) {
  // A project too large for a call graph has no dead_code rows: a rebuild would say "no dead code".
  const json unavailable = {{"count", 0},          {"items", json::array()},    {"by_language", json::object()},
                            {"drill_down_capped", false}, {"uncertain_count", 0}, {"uncertain_items", json::array()},
                            {"callgraph_available", false}, {"scanned_files", 6000}, {"note", json::array({"callgraph_unavailable"})}};
  // The scope has paths and both results carry a report, so callgraph_available being false is
  // what keeps them as they are; the next test has it true and gets a rebuild.
  for (const CategoryResult& r : {CategoryResult{ReadyResult{unavailable}}, CategoryResult{CachedResult{true, unavailable}}}) {
    EXPECT_TRUE(same(shape_category_result(r, context_, InspectCategory::DeadCode, *cache_, scope("src")), r));
  }
}

TEST_F(ScopedTier2Report, ScopedDeadCodeWithRowsIsRebuiltWithACallGraph) {
  // Nothing is stored in this test, so a rebuild finds no rows and the count goes from 3 to 0.
  // Filtering the given report instead would have kept src/a.ts, which is in scope, and counted 1.
  const json cached = {{"count", 3}, {"items", items_of({"src/a.ts"})}, {"callgraph_available", true}};
  CategoryResult shaped =
      shape_category_result(ReadyResult{cached}, context_, InspectCategory::DeadCode, *cache_, scope("src"));
  ASSERT_TRUE(std::holds_alternative<ReadyResult>(shaped));
  const json& report = std::get<ReadyResult>(shaped).report;
  // The default of true lets a report without the key pass; only an explicit false fails.
  EXPECT_NE(report.value("callgraph_available", true), false);
  EXPECT_EQ(report["count"], 0);
  EXPECT_EQ(report["drill_down_capped"], false);
}

}  // namespace
}  // namespace scoping_test
}  // namespace qor::inspect::manager
