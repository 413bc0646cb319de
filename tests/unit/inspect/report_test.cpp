// The inspect answer built from six results: summaries, details cut to topK, the digest's exact
// lines and the scanners' state lists, including reports of unexpected shapes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inspect/report.h"

namespace qor::inspect::report {
namespace {

using nlohmann::json;
using C = InspectCategory;
using manager::AbsentResult;
using manager::CachedResult;
using manager::FailedResult;
using manager::ReadyResult;

const json kCompleteDiagnostics = {{"complete", true}, {"server_ran", true}, {"errors", 1}, {"warnings", 0},
                                   {"info", 0},        {"hints", 0},         {"status", nullptr}, {"items", json::array()}};

// Everything ready and empty: no note, all counts 0.
Results quiet() {
  return {{C::Diagnostics, ReadyResult{kCompleteDiagnostics}},
          {C::Metrics, ReadyResult{{{"files", 2}, {"loc", 40}}}},
          {C::Todos, ReadyResult{{{"count", 0}, {"by_kind", json::object()}, {"items", json::array()}}}},
          {C::DeadCode, ReadyResult{{{"count", 0}, {"items", json::array()}}}},
          {C::UnusedExports, ReadyResult{{{"count", 0}}}},
          {C::Duplicates, ReadyResult{{{"count", 0}, {"groups", json::array()}}}}};
}

json dead_code_items(int n) {
  json items = json::array();
  for (int i = 0; i < n; ++i) items.push_back({{"file", "src/a.ts"}, {"symbol", "f" + std::to_string(i)}});
  return items;
}

TEST(InspectReport, QuietProjectHasTheThreeZeroLinesAndNoDetails) {
  const json body = assemble_response(quiet(), {}, 20, {});
  EXPECT_EQ(body["text"], "Duplicates: 0\nDead code: 0\nUnused exports: 0");
  EXPECT_FALSE(body.contains("details"));
  EXPECT_EQ(body["summary"]["diagnostics"], json({{"errors", 1}, {"warnings", 0}, {"info", 0}, {"hints", 0}}));
  EXPECT_EQ(body["summary"]["metrics"], json({{"files", 2}, {"loc", 40}}));
  const json& state = body["scanner_state"];
  EXPECT_EQ(state["tier2_last_run"], nullptr);
  EXPECT_EQ(state["tier2_trigger_reason"], nullptr);
  EXPECT_EQ(state["stale_categories"], json::array());
  EXPECT_EQ(state["pending_categories"], json::array());
  EXPECT_EQ(state["failed_categories"], json::array());
  EXPECT_EQ(state["disabled_categories"], json({"complexity", "circular_deps", "outdated_deps", "vulnerabilities",
                                                 "test_coverage_gaps", "api_surface"}));
  const json with_facts = assemble_response(quiet(), {}, 20, {1700000000, "pull"});
  EXPECT_EQ(with_facts["scanner_state"]["tier2_last_run"], 1700000000);
  EXPECT_EQ(with_facts["scanner_state"]["tier2_trigger_reason"], "pull");
}

TEST(InspectReport, StaleCountedAggregateShowsItsCountAndANote) {
  Results r = quiet();
  r[C::DeadCode] = CachedResult{true, json{{"count", 7}, {"by_language", {{"rust", 5}, {"python", 2}}},
                                           {"top", dead_code_items(1)}}};
  const json body = assemble_response(r, {}, 20, {});
  EXPECT_EQ(body["summary"]["dead_code"]["stale"], true);
  EXPECT_EQ(body["summary"]["dead_code"]["count"], 7);
  EXPECT_EQ(body["scanner_state"]["stale_categories"], json({"dead_code"}));
  EXPECT_EQ(body["text"],
            "note: dead_code stale\nDuplicates: 0\nDead code: 7 (rust 5, py 2)\n  src/a.ts::f0\nUnused exports: 0");
}

TEST(InspectReport, StaleMetricsReportShowsItsNumbers) {
  const json flat = {{"files", 2}, {"symbols", 3}, {"loc", 40}};
  const json stored = {{"files", 2},
                       {"totals", {{"file_count", 2}, {"symbol_count", 3}, {"loc", 40}}},
                       {"by_language", json::object()}};
  const json totals_only = {{"totals", {{"file_count", 2}, {"symbol_count", 3}, {"loc", 40}}}};
  for (const json& report : {flat, stored, totals_only}) {
    Results r = quiet();
    r[C::Metrics] = CachedResult{true, report};
    const json body = assemble_response(r, {}, 20, {});
    EXPECT_EQ(body["summary"]["metrics"], json({{"files", 2}, {"loc", 40}, {"stale", true}})) << report;
    EXPECT_EQ(body["scanner_state"]["stale_categories"], json({"metrics"}));
  }
  Results r = quiet();
  r[C::Metrics] = CachedResult{true, json{{"by_language", json::object()}}};
  EXPECT_EQ(assemble_response(r, {}, 20, {})["summary"]["metrics"], json({{"status", "stale"}}));
}

TEST(InspectReport, StaleWithoutUsableCountIsTheWordStale) {
  for (const CachedResult& stale : {CachedResult{false, json{{"items", json::array()}}}, CachedResult{false, std::nullopt},
                                    CachedResult{false, json{{"count", -1}}}, CachedResult{false, json{{"count", 2.0}}}}) {
    Results r = quiet();
    r[C::DeadCode] = stale;
    const json body = assemble_response(r, {}, 20, {});
    EXPECT_EQ(body["summary"]["dead_code"], json({{"status", "stale"}}));
    EXPECT_EQ(body["text"], "note: dead_code stale\nDuplicates: 0\nDead code: stale\nUnused exports: 0");
  }
}

// Roots the analysis had to assume are named under the count, whatever the count.
TEST(InspectReport, DeadCodeNamesTheRootsItAssumed) {
  for (const int n : {0, 1}) {
    Results r = quiet();
    r[C::DeadCode] = ReadyResult{json{{"count", n}, {"top", dead_code_items(n)}, {"by_language", json::object()},
                                      {"assumed_roots", {"top-level code of files no other file imports", "test files"}}}};
    const json body = assemble_response(r, {}, 20, {});
    EXPECT_EQ(body["summary"]["dead_code"]["assumed_roots"].size(), 2u);
    const std::string roots = "  roots assumed: top-level code of files no other file imports; test files\n";
    EXPECT_EQ(body["text"], "Duplicates: 0\nDead code: " + std::to_string(n) + "\n" + roots +
                                (n ? "  src/a.ts::f0\n" : "") + "Unused exports: 0");
  }
}

// A project too large for a call graph: dead code was not analysed, which is no count of 0.
TEST(InspectReport, DeadCodeWithoutCallGraphSaysWhyAndCountsNothing) {
  const json unavailable = {{"callgraph_available", false}, {"items", json::array()}, {"scanned_files", 6000},
                            {"max_callgraph_files", 5000}, {"note", json::array({"callgraph_unavailable"})}};
  const json expected = {{"status", "not_analysed"},
                         {"files", 6000},
                         {"max_callgraph_files", 5000},
                         {"reason", "no call graph was built: 6000 files, more than max_callgraph_files=5000"}};
  const std::string line = "Dead code: not analysed (no call graph was built: 6000 files, more than max_callgraph_files=5000)";
  for (const bool stale : {false, true}) {
    Results r = quiet();
    r[C::DeadCode] = stale ? CategoryResult{CachedResult{false, unavailable}} : CategoryResult{ReadyResult{unavailable}};
    const json body = assemble_response(r, {C::DeadCode}, 20, {});
    json summary = expected;
    if (stale) summary["stale"] = true;
    EXPECT_EQ(body["summary"]["dead_code"], summary) << stale;
    EXPECT_EQ(body["details"]["dead_code"], json::array());
    EXPECT_NE(body["text"].get<std::string>().find("\n" + line + "\n"), std::string::npos) << body["text"];
  }
}

// The liveness sections name the languages they did not analyse, in the summary and in the
// digest; with no analysed language in the project there is no count at all.
TEST(InspectReport, LivenessSectionsNameTheLanguagesNotAnalysed) {
  struct Case {
    const char* name;
    json dead_code;
    json unused_exports;
    json dead_summary;
    std::string dead_line, unused_line;
  };
  const json items = json::parse(R"([{"file":"src/a.ts","symbol":"f"}])");
  const Case cases[] = {
      {"nothing analysed",
       {{"count", 0}, {"items", json::array()}, {"languages_analysed", json::array()},
        {"languages_skipped", {"c", "python"}}},
       {{"count", 0}, {"languages_analysed", json::array()}, {"languages_skipped", {"c", "python"}}},
       {{"status", "not_analysed"}, {"languages_not_analysed", {"c", "python"}}},
       "Dead code: not analysed for c, python", "Unused exports: not analysed for c, python"},
      {"some analysed, none found",
       {{"count", 0}, {"items", json::array()}, {"languages_analysed", {"typescript"}},
        {"languages_skipped", {"python"}}},
       {{"count", 0}, {"languages_analysed", {"typescript"}}, {"languages_skipped", {"python"}}},
       {{"count", 0}, {"by_language", json::object()}, {"top", json::array()}, {"languages_not_analysed", {"python"}}},
       "Dead code: 0; not analysed for python", "Unused exports: 0; not analysed for python"},
      {"some found",
       {{"count", 1}, {"items", items}, {"top", items}, {"by_language", {{"typescript", 1}}},
        {"languages_analysed", {"typescript"}}, {"languages_skipped", {"go"}}},
       {{"count", 0}, {"languages_analysed", {"typescript"}}, {"languages_skipped", json::array()}},
       {{"count", 1}, {"by_language", {{"typescript", 1}}}, {"top", items}, {"languages_not_analysed", {"go"}}},
       "Dead code: 1 (ts 1); not analysed for go", "Unused exports: 0"},
  };
  for (const Case& c : cases) {
    Results r = quiet();
    r[C::DeadCode] = ReadyResult{c.dead_code};
    r[C::UnusedExports] = ReadyResult{c.unused_exports};
    const json body = assemble_response(r, {}, 20, {});
    EXPECT_EQ(body["summary"]["dead_code"], c.dead_summary) << c.name;
    std::vector<std::string> lines;
    std::string text = body["text"];
    for (std::size_t at = 0; at != std::string::npos;) {
      const std::size_t nl = text.find('\n', at);
      lines.push_back(text.substr(at, nl == std::string::npos ? nl : nl - at));
      at = nl == std::string::npos ? nl : nl + 1;
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.dead_line), lines.end()) << c.name << "\n" << text;
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.unused_line), lines.end()) << c.name << "\n" << text;
  }
}

TEST(InspectReport, PendingFailedAndMissingCategories) {
  Results r = quiet();
  r[C::UnusedExports] = FailedResult{"boom"};
  r[C::Duplicates] = AbsentResult{true};
  r[C::Diagnostics] = ReadyResult{{{"complete", false}, {"server_ran", false}, {"status", "pending"},
                                   {"servers_pending", {"typescript"}}}};
  r.erase(C::Metrics);
  const json body = assemble_response(r, {C::Metrics}, 20, {});
  const json& state = body["scanner_state"];
  EXPECT_EQ(state["pending_categories"], json({"diagnostics", "duplicates"}));
  EXPECT_EQ(state["failed_categories"], json::parse(R"([{"category":"unused_exports","message":"boom"}])"));
  EXPECT_EQ(state["stale_categories"], json::array());
  EXPECT_EQ(body["summary"]["metrics"], json({{"status", "pending"}}));  // missing from the results
  EXPECT_EQ(body["details"], json::parse(R"({"metrics":{"files":0,"loc":0}})"));
  EXPECT_EQ(body["summary"]["unused_exports"], json({{"status", "failed"}}));
  EXPECT_EQ(body["summary"]["duplicates"], json({{"status", "pending"}}));
  EXPECT_EQ(body["summary"]["diagnostics"],
            json::parse(R"({"errors":0,"warnings":0,"info":0,"hints":0,"status":"pending",
                            "servers_pending":["typescript"],"servers_not_installed":[],"files_without_server":0})"));
  EXPECT_EQ(body["text"],
            "note: duplicates pending, unused_exports failed\nDuplicates: pending\nDead code: 0\nUnused exports: failed");

  // A diagnostics result that is itself pending is listed once.
  r[C::Diagnostics] = AbsentResult{false};
  EXPECT_EQ(assemble_response(r, {}, 20, {})["scanner_state"]["pending_categories"],
            json({"diagnostics", "duplicates"}));
}

TEST(InspectReport, DetailsAreCutToTopKAndDigestUsesThem) {
  Results r = quiet();
  r[C::DeadCode] = ReadyResult{{{"count", 40}, {"by_language", {{"typescript", 2}, {"python", 2}, {"rust", 5}}},
                                {"items", dead_code_items(40)}, {"top", dead_code_items(3)}}};
  const json body = assemble_response(r, {C::DeadCode}, 1, {});
  EXPECT_EQ(body["details"]["dead_code"], dead_code_items(1));
  EXPECT_EQ(body["text"], "Duplicates: 0\nDead code: 40 (rust 5, py 2, ts 2)\n  src/a.ts::f0\nUnused exports: 0");

  // Without the section, the item lines come from the report's "top" samples.
  EXPECT_EQ(assemble_response(r, {}, 1, {})["text"],
            "Duplicates: 0\nDead code: 40 (rust 5, py 2, ts 2)\n  src/a.ts::f0\n  src/a.ts::f1\n  src/a.ts::f2\n"
            "Unused exports: 0");

  // "groups" when there are no "items"; anything else gives [].
  r[C::Duplicates] = ReadyResult{{{"count", 3}, {"groups", {1, 2, 3}}}};
  r[C::UnusedExports] = ReadyResult{{{"count", 1}, {"items", "oops"}, {"groups", {1}}}};
  r[C::Todos] = ReadyResult{json::array()};
  const json all = assemble_response(r, {C::Duplicates, C::UnusedExports, C::Todos}, 2, {});
  EXPECT_EQ(all["details"]["duplicates"], json({1, 2}));
  EXPECT_EQ(all["details"]["unused_exports"], json::array());
  EXPECT_EQ(all["details"]["todos"], json::array());
}

TEST(InspectReport, DuplicatesLines) {
  Results r = quiet();
  r[C::Duplicates] = ReadyResult{{{"count", 2}, {"groups_count", 9},
                                  {"top", {{{"cost", 30}, {"files", {"a", 7, "b"}}}, "not an object", {{"cost", -4}}}}}};
  const json body = assemble_response(r, {}, 20, {});
  EXPECT_EQ(body["summary"]["duplicates"]["total_groups"], 9);
  EXPECT_EQ(body["text"], "Duplicates: 2 (top by cost):\n  30  a == b\n  0  \n  0  \nDead code: 0\nUnused exports: 0");
}

TEST(InspectReport, TodoLines) {
  Results r = quiet();
  const json items = json::parse(R"([{"file":"a.py","line":3,"marker":"TODO","text":"fix"},
                                     {"line":"x"}, 5])");
  r[C::Todos] = ReadyResult{{{"count", 3}, {"by_kind", {{"TODO", 2}, {"FIXME", 1}}}, {"items", items}}};
  EXPECT_EQ(assemble_response(r, {}, 20, {})["text"], "Duplicates: 0\nDead code: 0\nUnused exports: 0\nTODOs: 3 (FIXME 1, TODO 2)");
  EXPECT_EQ(assemble_response(r, {C::Todos}, 20, {})["text"],
            "Duplicates: 0\nDead code: 0\nUnused exports: 0\nTODOs: 3 (FIXME 1, TODO 2)\n  a.py:3 TODO fix\n  ?:0 ? \n  ?:0 ? ");
  r[C::Todos] = ReadyResult{{{"count", 4}, {"by_marker", json::object()}}};
  const json body = assemble_response(r, {}, 20, {});
  EXPECT_EQ(body["summary"]["todos"], json::parse(R"({"count":4,"by_kind":{}})"));
  EXPECT_EQ(body["text"], "Duplicates: 0\nDead code: 0\nUnused exports: 0\nTODOs: 4");
}

struct SummaryCase {
  const char* name;
  C category;
  json report;
  json want;
};

TEST(InspectReport, SummariesReadReportsDefensively) {
  const std::vector<SummaryCase> cases = {
      {"metrics from totals", C::Metrics, json::parse(R"({"totals":{"file_count":4,"symbol_count":5,"loc":6}})"),
       json::parse(R"({"files":4,"loc":6})")},
      {"metrics flat member wins even mistyped", C::Metrics,
       json::parse(R"({"files":"x","totals":{"file_count":4}})"), json::parse(R"({"files":0,"loc":0})")},
      {"dead code shapes", C::DeadCode, json::parse(R"({"count":1.5,"by_language":[1],"top":{}})"),
       json::parse(R"({"count":0,"by_language":[1],"top":[]})")},
      {"unused exports", C::UnusedExports, json::parse(R"({"count":3,"top":[{"file":"a","symbol":"b"}],"items":[]})"),
       json::parse(R"({"count":3,"top":[{"file":"a","symbol":"b"}]})")},
      {"duplicates total groups", C::Duplicates, json::parse(R"({"count":2,"total_groups":5,"groups_count":9})"),
       json::parse(R"({"count":2,"total_groups":5,"top":[]})")},
      {"duplicates mistyped total ignores groups_count", C::Duplicates,
       json::parse(R"({"count":2,"total_groups":"5","groups_count":9})"),
       json::parse(R"({"count":2,"total_groups":2,"top":[]})")},
      {"todos by_kind wins", C::Todos, json::parse(R"({"count":1,"by_kind":{"TODO":1},"by_marker":{"X":1}})"),
       json::parse(R"({"count":1,"by_kind":{"TODO":1}})")},
      {"diagnostics not an object", C::Diagnostics, json::array(),
       json::parse(R"({"errors":0,"warnings":0,"info":0,"hints":0,"status":"pending","servers_pending":[],
                       "servers_not_installed":[],"files_without_server":0})")},
      {"diagnostics incomplete keeps status", C::Diagnostics,
       json::parse(R"({"complete":false,"server_ran":true,"status":"incomplete","errors":2,"files_without_server":1,
                       "servers_not_installed":["pyright"]})"),
       json::parse(R"({"errors":2,"warnings":0,"info":0,"hints":0,"status":"incomplete","servers_pending":[],
                       "servers_not_installed":["pyright"],"files_without_server":1})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize_section(c.category, &c.report), c.want);
  }
  EXPECT_EQ(summarize_section(C::Diagnostics, nullptr), json({{"status", "pending"}}));
  EXPECT_EQ(summarize_section(C::Metrics, nullptr), json::parse(R"({"files":0,"loc":0})"));
}

TEST(InspectReport, SectionItemsPrefersNonEmptyDetails) {
  const json summary = json::parse(R"({"dead_code":{"top":[1]},"unused_exports":{"top":{}}})");
  EXPECT_EQ(*section_items(summary, json::parse(R"({"dead_code":[2]})"), "dead_code"), json({2}));
  EXPECT_EQ(*section_items(summary, json::parse(R"({"dead_code":[]})"), "dead_code"), json({1}));
  EXPECT_EQ(section_items(summary, json::object(), "unused_exports"), nullptr);
  EXPECT_EQ(section_items(summary, json::object(), "duplicates"), nullptr);

  std::vector<std::string> lines;
  push_section_lines(lines, "Dead code", json::object(), json::object(), "dead_code");
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace qor::inspect::report
