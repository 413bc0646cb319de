/*
 * Checks the single steps of an edit apart from the road that joins them: operation ids, diff
 * summaries, the JSON fields of a result, and backups taken and discarded. The id, diff and field
 * tests call free functions and compare whole values, so an unexpected extra field fails them too.
 * The backup tests share a fixture with a real store in a temporary directory. There an operation
 * id given when the backup is taken is what a later discard matches on.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "backup/store.h"
#include "storage_test_support.h"
#include "write_pipeline/steps.h"

namespace qor::write_pipeline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The literal 000 before the dash is the point of the pattern: the number has the length of
// milliseconds but moves in whole seconds.
TEST(NewOpIdTest, ShowsWholeSecondsAndEightHexDigits) {
  std::set<std::string> seen;
  // Ids made within one second share their digits, so distinct ids must come from the hex part.
  // Random parts may collide, hence at least 46 different ones are asked for and not all 50.
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_op_id();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, std::regex("op-([0-9]+)000-[0-9a-f]{8}"))) << id;
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 45u);  // random parts, not a counter that could repeat across restarts
}

struct DiffCase {
  const char* name;
  std::string before, after;
  json params;
  json expected;
};

TEST(DiffSummaryTest, CountsLinesAndCarriesTextsOnRequest) {
  const std::string big(600000, 'x');
  // A line's ending belongs to the line, so "b" against "b\n", or "\r\n" against "\n", counts as
  // one deletion and one addition. The big text is a single line of 600000 characters; past the
  // size allowed, "truncated" takes the place of both texts.
  const DiffCase cases[] = {
      {"one changed line", "a\nb\nc\n", "a\nB\nc\n", json::object(), {{"additions", 1}, {"deletions", 1}}},
      {"final line end added", "a\nb", "a\nb\n", json::object(), {{"additions", 1}, {"deletions", 1}}},
      {"new file", "", "x\ny\n", json::object(), {{"additions", 2}, {"deletions", 0}}},
      {"crlf differs from lf", "a\r\n", "a\n", json::object(), {{"additions", 1}, {"deletions", 1}}},
      {"with content", "a\n", "b\n", {{"include_diff_content", true}},
       {{"additions", 1}, {"deletions", 1}, {"before", "a\n"}, {"after", "b\n"}}},
      {"content of big texts is cut", big, big + "\n", {{"include_diff_content", true}},
       {{"additions", 1}, {"deletions", 1}, {"truncated", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(diff_summary(c.params, c.before, c.after), c.expected) << c.name;
}

// The string "true" does not ask. Either flag is enough, so an explicit false for include_diff is
// outweighed by a true include_diff_content.
TEST(WantsDiffTest, OnlyJsonTrueAsks) {
  EXPECT_FALSE(wants_diff(json::object()));
  EXPECT_FALSE(wants_diff({{"include_diff", "true"}}));
  EXPECT_TRUE(wants_diff({{"include_diff", true}}));
  EXPECT_TRUE(wants_diff({{"include_diff", false}, {"include_diff_content", true}}));
}

// Optional fields are left out, not sent as null or empty: a default outcome gives just two
// fields, and without post-edit diagnostics none of the lsp fields appear.
TEST(EditResultFieldsTest, PresenceFollowsTheOutcome) {
  WriteOutcome plain;
  json body = json::object();
  add_outcome_fields(plain, body);
  append_lsp_diagnostics(plain, body);
  EXPECT_EQ(body, (json{{"formatted", false}, {"rolled_back", false}}));

  WriteOutcome full;
  full.full_validation = true;
  full.syntax_valid = true;
  full.validate_skipped_reason = "unsupported_language";
  // One diagnostic without a code, which must come out as null, and one server still pending,
  // which must make lsp_complete false.
  full.post_edit_diagnostics = PostEditDiagnostics{{{"a.ts", 1, 2, 1, 3, "error", "bad", std::nullopt, "ts"}},
                                                   {"typescript"},
                                                   {}};
  body = json::object();
  add_outcome_fields(full, body);
  append_lsp_diagnostics(full, body);
  EXPECT_EQ(body, (json{{"formatted", false},
                        {"syntax_valid", true},
                        {"validation_errors", json::array()},
                        {"validate_skipped_reason", "unsupported_language"},
                        {"rolled_back", false},
                        {"lsp_diagnostics",
                         {{{"file", "a.ts"},
                           {"line", 1},
                           {"column", 2},
                           {"end_line", 1},
                           {"end_column", 3},
                           {"severity", "error"},
                           {"message", "bad"},
                           {"code", nullptr},
                           {"source", "ts"}}}},
                        {"lsp_complete", false},
                        {"lsp_pending_servers", {"typescript"}}}));
}

// Backups taken before edits and discarded when the edit changed nothing.
class DiscardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "proj");
    store.set_harness("opencode");
    store.set_storage_dir(tmp / "store", "opencode", 24);
    test::write_file(a, "a");
    test::write_file(b, "b");
  }
  // The result has two layers: the outer one says whether the step succeeded, the inner one
  // whether a backup was made. Both must hold here; otherwise the test is marked failed and goes
  // on with an empty id. A null op takes a backup that belongs to no operation.
  std::string backup(const fs::path& p, const char* op) {
    auto id = backup_before_edit(store, "s", p, "edit", op ? std::optional<std::string>(op) : std::nullopt);
    EXPECT_TRUE(id && *id);
    return id && *id ? **id : std::string();
  }
  // Returns the ids in the store's own order, oldest first as the tests below expect, and an empty
  // list when the store has none for the path.
  std::vector<std::string> ids(const fs::path& p) {
    std::vector<std::string> out;
    if (const auto* list = store.entries_for("s", BackupStore_key(p))) {
      for (const auto& e : *list) out.push_back(e.backup_id);
    }
    return out;
  }
  static fs::path BackupStore_key(const fs::path& p) { return backup::BackupStore::normalize_backup_key(p); }

  // Has to stand before the two paths, whose initializers read it.
  test::TempDir tmp;
  fs::path a = tmp / "proj" / "a.txt";
  fs::path b = tmp / "proj" / "b.txt";
  backup::BackupStore store;
};

TEST_F(DiscardTest, NothingAtThePathTakesNoBackup) {
  auto id = backup_before_edit(store, "s", tmp / "proj" / "missing.txt", "edit", "op-1");
  ASSERT_TRUE(id);
  // Success with no id inside: a missing file is not an error, there is just nothing to save.
  EXPECT_FALSE(*id);
}

// The entries of a.txt belong to op-1, op-2, op-1, op-1. Discarding op-1 removes from the newest
// end and stops at the op-2 entry, so the last two go and the first stays although it is op-1 too.
// The discard names no path, so b.txt loses its entry as well.
TEST_F(DiscardTest, RemovesOnlyTheNewestRunOfTheOperation) {
  const auto a0 = backup(a, "op-1");
  const auto a1 = backup(a, "op-2");
  const auto a2 = backup(a, "op-1");
  const auto a3 = backup(a, "op-1");
  const auto b0 = backup(b, "op-1");
  store.discard_backup("s", "op-1");
  EXPECT_EQ(ids(a), (std::vector<std::string>{a0, a1}));
  EXPECT_TRUE(ids(b).empty());
  // Discarding an operation that owns no newest entry changes nothing.
  store.discard_backup("s", "op-9");
  EXPECT_EQ(ids(a), (std::vector<std::string>{a0, a1}));
  (void)a2, (void)a3, (void)b0;
}

// An entry without an operation id must not match a discard, even as the newest one for its file.
TEST_F(DiscardTest, EntriesWithoutOperationStay) {
  const auto a0 = backup(a, nullptr);
  store.discard_backup("s", "op-1");
  EXPECT_EQ(ids(a), (std::vector<std::string>{a0}));
}

}  // namespace
}  // namespace qor::write_pipeline
