/*
 * Feeds small hand-made reports to build_result and checks the JSON that comes out: its keys, the
 * order of its entries and its counts. One helper makes a diagnostic at a single point, another
 * reduces a result to file and message pairs so that order can be compared directly. No server or
 * disk is needed, as the paths are only compared as text.
 */
#include "lsp/diagnostics_report.h"

#include <gtest/gtest.h>

namespace qor::lsp::diagnostics_report {
namespace {

using diagnostics::StoredDiagnostic;
using diagnostics::StoredSeverity;

StoredDiagnostic d(const char* file, std::uint32_t line, const char* message,
                   StoredSeverity severity = StoredSeverity::Error) {
  StoredDiagnostic out;
  out.file = file;
  out.line = out.end_line = line;
  out.column = out.end_column = 1;
  out.message = message;
  out.severity = severity;
  return out;
}

std::vector<std::pair<std::string, std::string>> order(const nlohmann::json& result) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : result["diagnostics"]) out.emplace_back(e["file"], e["message"]);
  return out;
}

TEST(BuildResultTest, EmptyResultHasOnlyTheFiveFixedKeys) {
  EXPECT_EQ(build_result({}, {}, true, {}, false, {}),
            nlohmann::json::parse(R"({"complete":true,"diagnostics":[],"files_with_errors":0,
                                      "lsp_servers_used":[],"total":0})"));
}

// Compared as plain text, /p/a.b would come first, because a dot sorts before a slash. By
// component, a is shorter than a.b and goes first. The equal entries for x both stay, so sorting
// does not remove duplicates.
TEST(BuildResultTest, PathsSortByComponentThenPositionThenMessage) {
  auto r = build_result({d("/p/a.b", 1, "dot"), d("/p/a/b", 2, "x y"), d("/p/a/b", 2, "x"), d("/p/a/b", 1, "z"),
                         d("/p/a/b", 2, "x")},
                        {}, true, {}, false, {});
  EXPECT_EQ(order(r), (std::vector<std::pair<std::string, std::string>>{
                          {"/p/a/b", "z"}, {"/p/a/b", "x"}, {"/p/a/b", "x"}, {"/p/a/b", "x y"}, {"/p/a.b", "dot"}}));
}

TEST(BuildResultTest, CountsFilesWithErrorsAndWritesAbsentCodesAsNull) {
  auto r = build_result({d("/a", 1, "1"), d("/a", 2, "2"), d("/a", 3, "3"), d("/b", 1, "4"),
                         d("/c", 1, "w", StoredSeverity::Warning)},
                        {{"ts", "pull_ok", false}, {"clangd", "workspace_pull_ok", true}}, false, {"/d"}, true,
                        {"ts"});
  // Five entries but two files: /a counts once despite three errors, and /c has only a warning.
  EXPECT_EQ(r["total"], 5);
  EXPECT_EQ(r["files_with_errors"], 2);
  EXPECT_TRUE(r["diagnostics"][0]["code"].is_null());
  EXPECT_TRUE(r["diagnostics"][0]["source"].is_null());
  // The flag on each server entry selects the scope: false gives file, true gives workspace.
  EXPECT_EQ(r["lsp_servers_used"], nlohmann::json::parse(R"([{"scope":"file","server_id":"ts","status":"pull_ok"},
      {"scope":"workspace","server_id":"clangd","status":"workspace_pull_ok"}])"));
  EXPECT_EQ(r["unchecked_files"], nlohmann::json::array({"/d"}));
  EXPECT_EQ(r["walk_truncated"], true);
  EXPECT_EQ(r["pending_servers"], nlohmann::json::array({"ts"}));
}

}  // namespace
}  // namespace qor::lsp::diagnostics_report
