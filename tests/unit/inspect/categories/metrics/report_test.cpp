// The metrics report assembled from per-file records: sums, the top-file order and cut, and
// display paths.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "inspect/categories/metrics/report.h"

namespace qor::inspect::scanners::metrics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

FileMetrics rec(fs::path path, std::string_view language, std::uint64_t loc) {
  return FileMetrics{std::move(path), language, loc};
}

std::vector<std::string> top_files(const json& report) {
  std::vector<std::string> out;
  for (const json& e : report["top_files_by_loc"]) out.push_back(e["file"].get<std::string>());
  return out;
}

TEST(MetricsReport, NoFiles) {
  EXPECT_EQ(metrics_report({}, "/p"), json::parse(R"({"by_language":{},"files":0,"loc":0,
    "top_files_by_loc":[],"totals":{"file_count":0,"loc":0}})"));
}

TEST(MetricsReport, SumsPerLanguageAndInTotal) {
  const std::vector<FileMetrics> records = {rec("/p/a.ts", "typescript", 10), rec("/p/b.py", "python", 5),
                                            rec("/p/c.ts", "typescript", 7), rec("/p/d.txt", "unknown", 1)};
  const json report = metrics_report(records, "/p");
  EXPECT_EQ(report["files"], 4);
  EXPECT_EQ(report["loc"], 23);
  // No file is parsed for metrics, so no symbol count is claimed.
  EXPECT_FALSE(report.contains("symbols"));
  EXPECT_EQ(report["totals"], json::parse(R"({"file_count":4,"loc":23})"));
  EXPECT_EQ(report["by_language"], json::parse(R"({"python":{"file_count":1,"loc":5},
    "typescript":{"file_count":2,"loc":17},"unknown":{"file_count":1,"loc":1}})"));
  EXPECT_EQ(report["top_files_by_loc"][0], json::parse(R"({"file":"a.ts","loc":10})"));
}

TEST(MetricsReport, TopFilesAreTheTwentyLargest) {
  // Given smallest first, so the order is the report's own.
  std::vector<FileMetrics> records;
  for (int i = 1; i <= 25; ++i) records.push_back(rec(fmt::format("/p/f{:02}.rs", i), "rust", i));
  const json report = metrics_report(records, "/p");
  const std::vector<std::string> top = top_files(report);
  ASSERT_EQ(top.size(), 20u);
  EXPECT_EQ(top.front(), "f25.rs");
  EXPECT_EQ(top.back(), "f06.rs");
  EXPECT_EQ(report["files"], 25);  // the sums cover the cut files too
  EXPECT_EQ(report["loc"], 325);
}

TEST(MetricsReport, DisplayPathsAndTies) {
  const std::vector<FileMetrics> records = {
      rec("/p/src/zeta.ts", "typescript", 3),
      rec("/elsewhere/lib.ts", "typescript", 3),       // outside the root: the whole path
      rec("/p/win\\style\\path.ts", "typescript", 3),  // a '\' inside a name is shown as '/'
      rec("/p/src/alpha.ts", "typescript", 3),
      rec("/px/near.ts", "typescript", 3),  // shares the root's text, not its components
      rec("/p/big.ts", "typescript", 4),
  };
  EXPECT_EQ(top_files(metrics_report(records, "/p")),
            (std::vector<std::string>{"big.ts", "/elsewhere/lib.ts", "/px/near.ts", "src/alpha.ts", "src/zeta.ts",
                                      "win/style/path.ts"}));
}

}  // namespace
}  // namespace qor::inspect::scanners::metrics
