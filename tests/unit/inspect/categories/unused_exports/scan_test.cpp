// The unused-exports scan and its report: the matching rule, what is never reported, the order and
// caps of the lists, skipped languages and warnings, and the same rule over stored records.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "inspect/categories/unused_exports/scan.h"
#include "storage_test_support.h"
#include "support/worker_pool.h"

namespace qor::inspect::scanners::unused_exports {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::make_tree;
using test::TempDir;

// The category goes into the job and into its key, so the two agree. The listed files may be
// relative to the root or absolute. The job id is an arbitrary value that
// OutcomeCarriesRowsInListOrder looks for in the outcome.
manager::Tier2Job job_for(const fs::path& root, std::vector<fs::path> files) {
  manager::Tier2Job job;
  job.project_root = root;
  job.files = std::move(files);
  job.category = manager::InspectCategory::UnusedExports;
  job.key.category = job.category;
  job.job_id = 7;
  return job;
}

// A project of `entries` (make_tree form), every file of it scanned in the listed order.
struct Project {
  TempDir dir;
  // Declared after dir and so destroyed before it: the pool is gone by the time the directory is.
  worker_pool::WorkerPool pool{2, "ue-test-"};

  fs::path root() const { return dir.path(); }

  // Writes the entries to disk, then scans the listed files. Pass `listed` when the two should
  // differ, for example to leave a manifest on disk without scanning it or to list a file that
  // doesn't exist. An empty list stands for all the entries, so it can't be used to scan nothing
  // in a project that has files.
  json report(const std::vector<std::string>& entries, std::vector<fs::path> listed = {}) {
    make_tree(root(), entries);
    if (listed.empty()) {
      // The path ends at the first '=', so later ones in the source text do no harm: "a.ts=export
      // const x = 1;" gives a.ts. An entry without '=' gives npos, and substr then keeps it whole.
      for (const std::string& e : entries) listed.push_back(e.substr(0, e.find('=')));
    }
    manager::CategoryOutcome outcome = scan(job_for(root(), listed), pool);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method returns
    // json. A missing result therefore falls through to a null report on the next line.
    EXPECT_TRUE(outcome.result.has_value());
    return outcome.result ? outcome.result->report : json();
  }
};

// (file, symbol) of a report's items.
std::vector<std::string> found(const json& items) {
  std::vector<std::string> out;
  for (const json& i : items) out.push_back(i["file"].get<std::string>() + ":" + i["symbol"].get<std::string>());
  return out;
}

TEST(UnusedExportsScan, EmptyJobGivesAnEmptyReport) {
  Project p;
  EXPECT_EQ(p.report({}, {}), json::parse(R"({"count":0,"drill_down_capped":false,"items":[],"languages_analysed":[],"languages_skipped":[],)"
                                           R"("scanned_files":0,"top":[],"uncertain_count":0,"uncertain_items":[]})"));
}

TEST(UnusedExportsScan, MatchingRule) {
  Project p;
  // b.ts takes the default export under a local name of its own and x by name, which leaves y
  // unused. Its z matches no export of a.ts and changes nothing.
  const json report = p.report({
      "a.ts=export const x = 1;\nexport const y = 2;\nexport default function f() {}\n",
      "b.ts=import def, { x, z } from './a';\nexport function own() {}\n",
      // A file that takes its own export keeps it from the report.
      "self.ts=import { me } from './self';\nexport const me = 1;\nexport const other = 2;\n",
      // Re-exporting by name uses the name; "*" makes the rest uncertain.
      "w.ts=export const named = 1;\nexport const rest = 2;\nexport const more = 3;\n",
      "barrel.ts=export { named } from './w';\nexport * from './w';\n",
  });
  // Items follow the order the files were listed in, so barrel.ts comes last and not after b.ts.
  // Its re-exported name is an export of its own, and it is reported because nobody imports it
  // from the barrel.
  EXPECT_EQ(found(report["items"]),
            (std::vector<std::string>{"a.ts:y", "b.ts:own", "self.ts:other", "barrel.ts:named"}));
  // The two exports that only the wildcard reaches are counted apart and not included here.
  EXPECT_EQ(report["count"], 4);
  EXPECT_EQ(report["uncertain_count"], 2);
  EXPECT_EQ(report["uncertain_items"],
            json::parse(R"([{"file":"w.ts","kind":"variable","line":2,"reason":"wildcard_import","symbol":"rest"},)"
                        R"({"file":"w.ts","kind":"variable","line":3,"reason":"wildcard_import","symbol":"more"}])"));
  EXPECT_EQ(report["items"][1], json::parse(R"({"file":"b.ts","kind":"function","line":2,"symbol":"own"})"));
  // The first three items, cut down to file and symbol; the fourth, from barrel.ts, is left out.
  EXPECT_EQ(report["top"], json::parse(R"([{"file":"a.ts","symbol":"y"},{"file":"b.ts","symbol":"own"},)"
                                       R"({"file":"self.ts","symbol":"other"}])"));
  EXPECT_EQ(report["scanned_files"], 5);
  EXPECT_FALSE(report.contains("note"));
}

TEST(UnusedExportsScan, EntryPointsFixturesAndTests) {
  Project p;
  // api escapes because the manifest's "main" names its file. The fixture's own export is not
  // reported either, yet its import still counts as a use and keeps viaFixture out. In the same
  // way the test file's import is enough to keep forTests out, which leaves only dead in
  // src/lib.ts.
  const json report = p.report({
      R"(package.json={"name":"app","main":"src/entry.ts"})",
      "src/entry.ts=import { fromLib } from './lib';\nexport const api = 1;\n",
      "src/lib.ts=export const fromLib = 1;\nexport const forTests = 2;\nexport const dead = 3;\n",
      "fixtures/sample.ts=import { viaFixture } from '../src/more';\nexport const fixtureOwn = 1;\n",
      "src/more.ts=export const viaFixture = 1;\n",
      "src/lib.test.ts=import { forTests } from './lib';\nexport const helper = 1;\n",
      "src/z.ts=export const last = 1;\n",
  });
  // The test file's unused export goes behind the ordinary ones.
  EXPECT_EQ(found(report["items"]),
            (std::vector<std::string>{"src/lib.ts:dead", "src/z.ts:last", "src/lib.test.ts:helper"}));
}

TEST(UnusedExportsScan, CapsOfItemsAndUncertainItems) {
  struct Case {
    int exports;
    bool capped;
    std::size_t items;
  };
  // The cap sets in above 100 items: exactly 100 is a full list that is not marked as capped, and
  // 101 is. The count keeps the real total either way.
  for (const Case& c : std::vector<Case>{{150, true, 100}, {100, false, 100}, {101, true, 100}}) {
    Project p;
    std::string text;
    for (int i = 0; i < c.exports; ++i) text += "export const v" + std::to_string(i) + " = 1;\n";
    const json report = p.report({"many.ts=" + text});
    EXPECT_EQ(report["count"], c.exports);
    EXPECT_EQ(report["drill_down_capped"], c.capped) << c.exports;
    EXPECT_EQ(report["items"].size(), c.items);
    EXPECT_EQ(report["top"].size(), 3u);
  }
  Project p;
  std::string text;
  for (int i = 0; i < 250; ++i) text += "export const u" + std::to_string(i) + " = 1;\n";
  // The wildcard moves all 250 exports to the uncertain list, which has its own cap of 100. The
  // re-export in star.ts adds no item of its own, so the ordinary count stays 0.
  const json report = p.report({"wide.ts=" + text, "star.ts=export * from './wide';\n"});
  EXPECT_EQ(report["uncertain_count"], 250);
  ASSERT_EQ(report["uncertain_items"].size(), 100u);
  EXPECT_EQ(report["uncertain_items"][0]["symbol"], "u0");
  // The cut keeps source order. Sorted by name, u10 would follow u1 and another symbol would stand
  // here.
  EXPECT_EQ(report["uncertain_items"][99]["symbol"], "u99");
  EXPECT_EQ(report["count"], 0);
}

TEST(UnusedExportsScan, SkippedLanguagesAndWhatCounts) {
  Project p;
  // The bytes \xff\xfe make e.ts invalid UTF-8. The space after them is needed: a hex escape takes
  // every hex digit that follows, so it would swallow the "e" of export.
  const json report = p.report({"a.py", "b.py", "c.rs", "Makefile", "d.ts=export const ok = 1;\n",
                                "e.ts=\xff\xfe export const gone = 1;\n"},
                               {"a.py", "b.py", "c.rs", "Makefile", "d.ts", "e.ts", "missing.ts", "."});
  // Each language is named once, however many files it has, and the Makefile adds none.
  EXPECT_EQ(report["languages_skipped"], json::array({"python", "rust"}));
  // Eight paths are listed; missing.ts and the directory "." don't count. The skipped languages,
  // the Makefile and e.ts do, although e.ts yields no export.
  EXPECT_EQ(report["scanned_files"], 6);
  EXPECT_EQ(found(report["items"]), (std::vector<std::string>{"d.ts:ok"}));
}

TEST(UnusedExportsScan, ManifestWarningsBecomeTheNote) {
  Project p;
  // Only x.ts is listed: the manifests are found on disk under the root, not through the job's
  // files. Both are cut off in mid-JSON, so each gives one warning, and the note joins them with
  // "; ".
  const json report = p.report({"a/package.json={", "b/package.json=[1,", "x.ts=export const x = 1;\n"}, {"x.ts"});
  const std::string note = report["note"];
  EXPECT_EQ(note.find("failed to parse " + (p.root() / "a/package.json").string()), 0u) << note;
  EXPECT_NE(note.find("; failed to parse " + (p.root() / "b/package.json").string()), std::string::npos) << note;
}

TEST(UnusedExportsScan, OutcomeCarriesRowsInListOrder) {
  Project p;
  make_tree(p.root(), {"b.ts=export const b = 1;\n", "a.ts=import { b } from './b';\n"});
  // One relative path, one that doesn't exist and one absolute path. The missing file leaves no
  // gap in the result, and both others come back as paths under the root.
  manager::CategoryOutcome outcome = scan(job_for(p.root(), {"b.ts", "gone.ts", p.root() / "a.ts"}), p.pool);
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(outcome.job_id, 7u);
  EXPECT_EQ(outcome.category, manager::InspectCategory::UnusedExports);
  EXPECT_EQ(outcome.result->files, (std::vector<fs::path>{p.root() / "b.ts", p.root() / "a.ts"}));
  ASSERT_EQ(outcome.result->contributions.size(), 2u);
  // contributions runs parallel to files, so index 1 is a.ts. The stored target is relative to the
  // root, not absolute.
  EXPECT_EQ(outcome.result->contributions[1].contribution["imports"][0]["resolved_file"], "b.ts");
  EXPECT_EQ(outcome.result->report["count"], 0);
}

TEST(UnusedExportsScan, StoredRecordsGiveTheScansReport) {
  Project p;
  std::string many;
  // 120 is above the cap of 100, so the comparison below also covers a capped list.
  for (int i = 0; i < 120; ++i) many += "export const m" + std::to_string(i) + " = 1;\n";
  const std::vector<std::string> entries = {
      R"(package.json={"name":"app","main":"src/entry.ts"})",
      "src/entry.ts=import { x } from './a';\nexport const api = 1;\n",
      "src/a.ts=export const x = 1;\nexport const y = 2;\n",
      "src/star.ts=export * from './wide';\n",
      "src/wide.ts=export const w1 = 1;\nexport const w2 = 2;\n",
      "src/many.ts=" + many,
      "fixtures/f.ts=export const f = 1;\n",
      "tool.py",
  };
  const std::vector<fs::path> listed = {"src/entry.ts", "src/a.ts",      "src/star.ts", "src/wide.ts",
                                       "src/many.ts",  "fixtures/f.ts", "tool.py"};
  const json scanned = p.report(entries, listed);
  const callgraph::EntryPointFiles entry_points = callgraph::collect_entry_point_files(p.root());
  std::vector<UnusedExportsContribution> records;
  std::set<std::string> languages;
  for (const FileResult& r : file_results(p.root(), entry_points, listed, p.pool)) {
    // Through the stored text, as the cache keeps it.
    records.push_back(*UnusedExportsContribution::from_json(json::parse(r.row.contribution.dump())));
    if (r.skipped_language) languages.insert(*r.skipped_language);
  }
  // The entry file is passed by hand and has to match the "main" of the manifest above. With
  // another set, api would be judged differently and the two reports would differ.
  const json rebuilt = aggregate(p.root(), records, {"src/entry.ts"}, entry_points.warnings, languages, true);
  EXPECT_EQ(rebuilt, scanned);
  // 120 from many.ts plus y from src/a.ts. x is imported, api belongs to the entry file, w1 and w2
  // are uncertain, and the fixture's f is never reported.
  EXPECT_EQ(scanned["count"], 121);

  // Without the cap every item stays, still in priority order.
  const json whole = aggregate(p.root(), records, {"src/entry.ts"}, {}, languages, false);
  EXPECT_EQ(whole["items"].size(), 121u);
  EXPECT_EQ(whole["drill_down_capped"], false);
}

}  // namespace
}  // namespace qor::inspect::scanners::unused_exports
