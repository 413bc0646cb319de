// The diagnostics store: conversion of protocol diagnostics, replacement, the bound of 5000 entries
// with least-recently-published eviction, and the queries by file, directory and server.

#include "lsp/diagnostics.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::lsp::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using manager::ServerKind;

// A null argument leaves its member out, which is how the case without a severity is made.
// Positions count from zero as in the protocol: start 0,0 and end 2,4.
json diag(json severity, json code = nullptr) {
  json d = {{"range", {{"start", {{"line", 0}, {"character", 0}}}, {"end", {{"line", 2}, {"character", 4}}}}},
            {"message", "m"}, {"relatedInformation", json::array()}};
  if (!severity.is_null()) d["severity"] = severity;
  if (!code.is_null()) d["code"] = code;
  return d;
}

TEST(ConvertDiagnostics, SeverityCodeAndOneBasedPositions) {
  // The protocol knows 1 to 4; a value outside that range or an absent one is expected to become a
  // warning, so the diagnostic is kept.
  struct Case {
    json severity;
    StoredSeverity expect;
  } cases[] = {{1, StoredSeverity::Error},   {2, StoredSeverity::Warning}, {3, StoredSeverity::Information},
               {4, StoredSeverity::Hint},    {0, StoredSeverity::Warning}, {5, StoredSeverity::Warning},
               {-1, StoredSeverity::Warning}, {nullptr, StoredSeverity::Warning}};
  for (const auto& c : cases) {
    auto out = convert_lsp_diagnostics("/p/a.ts", json::array({diag(c.severity)}));
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[0].severity, c.expect) << c.severity;
  }
  // Codes may be numbers or text on the wire and are stored as text, so a negative number keeps
  // its sign.
  auto out = convert_lsp_diagnostics("/p/a.ts", json::array({diag(1, 42), diag(1, -7), diag(1, "TS2322")}));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0].code, "42");
  EXPECT_EQ((*out)[1].code, "-7");
  EXPECT_EQ((*out)[2].code, "TS2322");
  const auto& d = (*out)[0];
  EXPECT_EQ(d.file, fs::path("/p/a.ts"));
  EXPECT_EQ(std::tuple(d.line, d.column, d.end_line, d.end_column), std::tuple(1u, 1u, 3u, 5u));
  // The text is compared as a string, so the order of members matters here as well as their
  // values.
  EXPECT_EQ(diagnostic_json_text(d),
            R"({"file":"/p/a.ts","line":1,"column":1,"end_line":3,"end_column":5,"severity":"error","message":"m",)"
            R"("code":"42","source":null})");
  // One diagnostic that does not decode drops the report.
  EXPECT_FALSE(convert_lsp_diagnostics("/p/a.ts", json::array({diag(1), json{{"message", "no range"}}})));
}

ServerKey key(const char* id, const char* root = "/p") { return {ServerKind::custom(id), root}; }

// The list holds one diagnostic at 1,1 whose file has to match the path it is published under.
std::vector<StoredDiagnostic> one(const char* file, StoredSeverity s = StoredSeverity::Error) {
  StoredDiagnostic d;
  d.file = file;
  d.severity = s;
  d.line = d.column = d.end_line = d.end_column = 1;
  return {d};
}

// Entries are kept per server and file, so two servers can report on the same file without
// replacing each other.
TEST(DiagnosticsStore, ReplaceRemoveInvalidateAndQueries) {
  DiagnosticsStore store;
  store.publish(key("a"), "/p/src/a.ts", one("/p/src/a.ts"), "r1", std::nullopt);
  store.publish(key("b"), "/p/src/a.ts", one("/p/src/a.ts"), std::nullopt, 3);
  store.publish(key("a"), "/p/src/x/b.ts", one("/p/src/x/b.ts"), std::nullopt, 1);
  store.publish(key("a"), "/p/srcx/c.ts", one("/p/srcx/c.ts"), std::nullopt, 1);
  // Each publish raises the generation by one: four calls so far, and the next gives its entry 5.
  EXPECT_EQ(store.generation(), 4u);
  EXPECT_EQ(store.diagnostics_for_file("/p//src/a.ts").size(), 2u);  // both servers, path as components
  // Two entries for a.ts and one for x/b.ts; srcx only shares leading characters with src and is
  // not below it.
  EXPECT_EQ(store.diagnostics_under_dir("/p/src/").size(), 3u);      // not /p/srcx
  EXPECT_EQ(store.all_diagnostics().size(), 4u);

  // A push replaces a pull's entry whole: the result id goes.
  store.publish(key("a"), "/p/src/a.ts", {}, std::nullopt, 2);
  // An empty report still leaves an entry, which tells a file reported clean from one never
  // reported. Only the other server's diagnostic is left for the file.
  ASSERT_TRUE(store.has_entry(key("a"), "/p/src/a.ts"));
  EXPECT_FALSE(store.entry(key("a"), "/p/src/a.ts")->result_id);
  EXPECT_EQ(store.entry(key("a"), "/p/src/a.ts")->generation, 5u);
  EXPECT_EQ(store.diagnostics_for_file("/p/src/a.ts").size(), 1u);

  store.remove_server(key("b"));
  EXPECT_FALSE(store.has_entry(key("b"), "/p/src/a.ts"));
  EXPECT_TRUE(store.has_entry(key("a"), "/p/src/a.ts"));
  // The result tells whether something was removed, so the second call on the same path returns
  // false.
  EXPECT_TRUE(store.invalidate_path("/p/src/x/b.ts"));
  EXPECT_FALSE(store.invalidate_path("/p/src/x/b.ts"));
  // What remains are the entries of server a for src/a.ts, which is empty, and srcx/c.ts.
  EXPECT_EQ(store.size(), 2u);
}

TEST(DiagnosticsStore, EvictsTheLeastRecentlyPublishedAtCapacity) {
  DiagnosticsStore store;
  auto path = [](std::size_t i) { return fs::path("/p/f" + std::to_string(i)); };
  for (std::size_t i = 0; i < DiagnosticsStore::kCapacity; ++i) store.publish(key("a"), path(i), {}, std::nullopt, 0);
  // Publishing an existing entry again does not add one but moves it to the recent end, so f1 is
  // now the oldest. new1 then evicts f1, and new2 evicts f2.
  store.publish(key("a"), path(0), {}, std::nullopt, 1);  // refreshed: now the most recent
  store.publish(key("a"), "/p/new1", {}, std::nullopt, 0);
  EXPECT_EQ(store.size(), DiagnosticsStore::kCapacity);
  EXPECT_TRUE(store.has_entry(key("a"), path(0)));
  EXPECT_FALSE(store.has_entry(key("a"), path(1)));
  store.publish(key("a"), "/p/new2", {}, std::nullopt, 0);
  EXPECT_FALSE(store.has_entry(key("a"), path(2)));
  EXPECT_TRUE(store.has_entry(key("a"), "/p/new1"));
}

}  // namespace
}  // namespace qor::lsp::diagnostics
