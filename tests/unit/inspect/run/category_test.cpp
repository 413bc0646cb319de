// Inspection categories (names, tiers, refusals, the debug form of name lists), run keys and job ids.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <thread>
#include <vector>

#include "inspect/run/category.h"
#include "inspect/run/job.h"
#include "inspect/run/manager.h"

namespace qor::inspect::manager {
namespace {

using C = InspectCategory;

// Fixes the numeric code of each category along with its name, so reordering the enum fails here.
TEST(InspectCategory, NamesAndTiersByCode) {
  struct Case {
    std::uint8_t code;
    const char* name;
    bool tier1, tier2, disabled, scope_bound;
  };
  // In each row exactly one of `tier1`, `tier2` and `disabled` is true. `scope_bound` is separate
  // from that split: it holds for all of tier 1 and for some disabled categories, but for none of
  // tier 2.
  const std::vector<Case> cases = {
      {0, "diagnostics", true, false, false, true},          {1, "metrics", true, false, false, true},
      {2, "todos", true, false, false, true},                {3, "dead_code", false, true, false, false},
      {4, "unused_exports", false, true, false, false},      {5, "duplicates", false, true, false, false},
      {6, "complexity", false, false, true, false},          {7, "circular_deps", false, false, true, false},
      {8, "outdated_deps", false, false, true, true},        {9, "vulnerabilities", false, false, true, true},
      {10, "test_coverage_gaps", false, false, true, true},  {11, "api_surface", false, false, true, false},
  };
  // A category added without a row stops the test here, before the loop could pass over the gap.
  ASSERT_EQ(cases.size(), kCategoryCount);
  for (const Case& c : cases) {
    const auto cat = static_cast<C>(c.code);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(category_name(cat), c.name);
    // Display writes the bare name, no quotes.
    EXPECT_EQ(fmt::format("{}", cat), c.name);
    EXPECT_EQ(is_tier1(cat), c.tier1);
    EXPECT_EQ(is_tier2(cat), c.tier2);
    EXPECT_EQ(is_disabled(cat), c.disabled);
    EXPECT_EQ(is_scope_bound(cat), c.scope_bound);
  }
}

TEST(InspectCategory, NameListsAndTheirDebugForm) {
  // The repeated entry checks that names come back in input order with duplicates kept.
  const std::vector<C> repeated = {C::Duplicates, C::DeadCode, C::Duplicates};
  EXPECT_EQ(category_names(repeated), (std::vector<std::string_view>{"duplicates", "dead_code", "duplicates"}));
  EXPECT_TRUE(category_names({}).empty());

  const std::vector<C> tier2 = {C::DeadCode, C::UnusedExports, C::Duplicates};
  EXPECT_EQ(debug_names(category_names(tier2)), R"(["dead_code", "unused_exports", "duplicates"])");
  EXPECT_EQ(debug_names({}), "[]");
  EXPECT_EQ(debug_names({}, true), "[]");
  // The second argument selects the multi-line form: four spaces of indent, a comma after the last
  // entry too, and the closing bracket at the margin. An empty list stays `[]` in both forms.
  EXPECT_EQ(debug_names(category_names(tier2), true),
            "[\n    \"dead_code\",\n    \"unused_exports\",\n    \"duplicates\",\n]");
  // The form escapes what it quotes, so a logged list cannot be forged or split.
  const std::vector<std::string_view> odd = {"a\"b", "c\\d", "e\nf", std::string_view("g\x01h", 3)};
  EXPECT_EQ(debug_names(odd), R"(["a\"b", "c\\d", "e\nf", "g\u{1}h"])");
}

// The messages are compared in full, so a change to the wording, the quotes round the name or the
// version text shows up here.
TEST(InspectCategory, RefusalTexts) {
  EXPECT_EQ(disabled_error(C::Complexity), "inspect category 'complexity' is disabled in v0.33");
  EXPECT_EQ(disabled_error(C::ApiSurface), "inspect category 'api_surface' is disabled in v0.33");
  EXPECT_EQ(not_tier2_error(C::Metrics), "inspect category 'metrics' is not a Tier 2 category");
  EXPECT_EQ(not_active_error(C::Vulnerabilities), "inspect category 'vulnerabilities' is not active in v0.33");
  EXPECT_EQ(not_active_tier2_scanner_error(C::Todos), "inspect category 'todos' is not an active Tier 2 scanner");
}

// The label is part of the key's identity, and having no label differs from having any. Five keys
// go into the set and four remain, because the first two are equal. The set finds duplicates
// through the key's ordering, so that must agree with its equality.
TEST(AggregateKey, LabelsSeparateScopesButNotProjects) {
  const AggregateKey background{std::nullopt, C::DeadCode};
  const AggregateKey whole_project_request{std::nullopt, C::DeadCode};
  EXPECT_EQ(background, whole_project_request);
  const AggregateKey project{"project", C::Todos};
  const AggregateKey sub{"src", C::Todos};
  const AggregateKey unlabelled{std::nullopt, C::Todos};
  EXPECT_NE(project, sub);
  EXPECT_NE(project, unlabelled);
  const std::set<AggregateKey> keys = {background, whole_project_request, project, sub, unlabelled};
  EXPECT_EQ(keys.size(), 4u);
}

TEST(InspectManager, JobIdsStartAtOneAndNeverRepeat) {
  InspectManager manager;
  EXPECT_EQ(manager.next_job_id(), 1u);
  std::vector<std::vector<std::uint64_t>> taken(4);
  {
    // The inner block matters: each `jthread` joins when the vector is destroyed at its end, so
    // `taken` is read only after the writers have finished.
    std::vector<std::jthread> threads;
    // Each thread appends to its own vector, which leaves the manager as the only object they
    // share. `taken` keeps its size of four, so the captured references stay valid.
    for (auto& mine : taken) {
      threads.emplace_back([&manager, &mine] {
        for (int i = 0; i < 500; ++i) mine.push_back(manager.next_job_id());
      });
    }
  }
  // Id 1 was taken above, so 4 threads of 500 calls should yield 2 to 2001. A repeated id would
  // shrink the set below 2000.
  std::set<std::uint64_t> all;
  for (const auto& mine : taken) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(*all.begin(), 2u);
  // Handing out ids does not count as finishing jobs.
  EXPECT_EQ(manager.finished.load(), 0u);

  InspectContext context{"/p", "/s/inspect", nullptr};
  // The next id after 2001 is 2002. `make_job` copies the category from the key and leaves the
  // file list and the snapshot empty.
  const Tier2Job job = make_job(context, AggregateKey{std::nullopt, C::Duplicates}, manager.next_job_id());
  EXPECT_EQ(job.job_id, 2002u);
  EXPECT_EQ(job.category, C::Duplicates);
  EXPECT_TRUE(job.files.empty());
  EXPECT_EQ(job.callgraph_snapshot, nullptr);
}

}  // namespace
}  // namespace qor::inspect::manager
