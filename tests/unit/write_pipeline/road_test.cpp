// The write road of one file: which backups survive each outcome, what the language servers hear
// and with which text, and the request's edit options as the road reads them.

#include "write_pipeline/road.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "storage_test_support.h"

namespace qor::write_pipeline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The language servers as a list of what they were told.
class RecordingNotices final : public lsp::EditNotices {
 public:
  // The three overrides write into one list, so a test checks the order of the calls as well as
  // their content. Each entry names the file without its directory, which keeps temporary paths
  // out of the expected strings.
  void file_changed(const fs::path& path, std::string_view text) override {
    heard.push_back("sync " + path.filename().string() + " " + std::string(text));
  }
  void watched_file_changed(const fs::path& path, std::uint32_t change_type) override {
    // The change type goes in as its decimal number; in the language server protocol 1 is a
    // created file and 2 a changed one.
    heard.push_back("watched " + path.filename().string() + " " + std::to_string(change_type));
  }
  std::optional<lsp::PostEditDiagnostics> after_edit(const fs::path& path, std::string_view text,
                                                     const lsp::PostEditOptions& options) override {
    heard.push_back("after " + path.filename().string() + " " + std::string(text));
    // The call is recorded before this return, so a test sees the text even when no diagnostics
    // were asked for. With them asked for, the answer is fixed: no diagnostics and one server,
    // "pending", still owing its own.
    if (!options.diagnostics) return std::nullopt;
    return lsp::PostEditDiagnostics{{}, {"pending"}, {}};
  }
  std::vector<std::string> heard;
};

// Holds one store, config and recorder for a whole test, while the tests make a new Operation in
// session "s" for each separate edit. Backups and heard notices therefore pile up from case to
// case unless a test uses another file name or clears the list.
class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "proj");
    store.set_harness("opencode");
    store.set_storage_dir(tmp / "store", "opencode", 24);
    config.project_root = tmp / "proj";
    // With formatting on, the text on disk could differ from the text a test writes, and the exact
    // comparisons would no longer hold.
    config.format_on_edit = false;
  }
  fs::path file(std::string_view name) const { return tmp / "proj" / name; }
  // Looks the path up under its normalized key, the form the store is asked in, and counts a null
  // list as zero. A file never backed up and one whose backups were all taken back thus read the
  // same.
  std::size_t backups_of(const fs::path& p) const {
    const auto* list = store.entries_for("s", backup::BackupStore::normalize_backup_key(p));
    return list ? list->size() : 0;
  }

  // Members are built in this order and destroyed in reverse: services needs the store, config and
  // notices before it, and the temporary directory goes last, after the store that was pointed
  // into it.
  test::TempDir tmp;
  backup::BackupStore store;
  config::Config config;
  RecordingNotices notices;
  EditServices services{store, config, notices};
};

TEST_F(RoadTest, ARolledBackEditLeavesNoBackupAndAKeptOneKeepsIt) {
  struct Case {
    const char* name;
    const char* file;
    std::string before, after;
    bool rolled_back;
    std::size_t backups;  // left in the store
    std::string on_disk;
  };
  // The rollback depends on the text before as well as the text after. b.py parsed and "def (:"
  // does not, so the old text returns; c.py was already broken, so a second broken text is kept
  // along with its backup.
  const Case cases[] = {
      {"kept edit", "a.py", "x = 1\n", "x = 2\n", false, 1, "x = 2\n"},
      {"edit that breaks a parsing file", "b.py", "x = 1\n", "def (:\n", true, 0, "x = 1\n"},
      {"edit of a file that did not parse", "c.py", "def (:\n", "def ((:\n", false, 1, "def ((:\n"},
  };
  // Each case has a file of its own, so the backup count for one path is not raised by the cases
  // before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(file(c.file), c.before);
    Operation op(services, "s");
    const EditOptions options;
    auto result = edit_file(op, options, file(c.file), c.after, "edit");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome.rolled_back, c.rolled_back);
    EXPECT_TRUE(result->backup_id);  // reported even when taken back
    EXPECT_EQ(backups_of(file(c.file)), c.backups);
    EXPECT_EQ(test::read_file(file(c.file)), c.on_disk);
    // text_after follows the disk, not the request: for b.py it is "x = 1\n" although "def (:\n"
    // was asked for.
    EXPECT_EQ(result->text_after, std::optional<std::string>(c.on_disk));
  }
}

TEST_F(RoadTest, TheServersHearTheTextReadBackAndWatchersOnlyWhenAsked) {
  struct Case {
    const char* name;
    bool exists;
    FileEdit::Watched watched;
    bool diagnostics;
    std::vector<std::string> heard;
    bool lsp_fields;
  };
  // after_edit is expected in all four cases, and the watcher notice, where reported, comes before
  // it. The same Report request gives 2 for a file that existed and 1 for one that did not.
  const Case cases[] = {
      {"plain edit", true, FileEdit::Watched::No, false, {"after m.json {}"}, false},
      {"changed manifest", true, FileEdit::Watched::Report, false, {"watched m.json 2", "after m.json {}"}, false},
      {"created manifest", false, FileEdit::Watched::Report, false, {"watched m.json 1", "after m.json {}"}, false},
      {"waiting for diagnostics", true, FileEdit::Watched::No, true, {"after m.json {}"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file name, so the file left by the case before must go first. Removing a
    // file that is not there is no error, which covers the first pass.
    fs::remove(file("m.json"));
    if (c.exists) test::write_file(file("m.json"), "[]");
    notices.heard.clear();
    Operation op(services, "s");
    const EditOptions options = read_edit_options({{"diagnostics", c.diagnostics}});
    FileEdit edit(op, options, file("m.json"));
    // The edit is told before the write whether it changes a file or creates one: back_up keeps
    // the old text, record_creation notes that there was none.
    if (c.exists) {
      ASSERT_TRUE(edit.back_up("edit"));
    } else {
      edit.record_creation("created");
    }
    auto result = edit.write("{}", c.watched);
    ASSERT_TRUE(result);
    EXPECT_EQ(notices.heard, c.heard);
    json body = json::object();
    add_result_fields(*result, body);
    // The recorder always names a pending server when diagnostics are asked for, so this field
    // must appear in that case and be absent in the other three.
    EXPECT_EQ(body.contains("lsp_pending_servers"), c.lsp_fields);
  }
}

TEST_F(RoadTest, AFailedWriteTakesACreationBackButKeepsABackup) {
  // 4096 bytes against the 1024 allowed below, so the write cannot complete.
  const std::string big(4096, 'x');
  struct Case {
    const char* name;
    const char* file;
    bool exists;
    std::size_t backups;  // left after the failed write
  };
  const Case cases[] = {
      {"an existing file keeps its backup", "old.txt", true, 1},
      {"a creation leaves no tombstone", "new.txt", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.exists) test::write_file(file(c.file), "x\n");
    Operation op(services, "s");
    const EditOptions options;
    FileEdit edit(op, options, file(c.file));
    if (c.exists) {
      ASSERT_TRUE(edit.back_up("edit"));
    } else {
      edit.record_creation("created");
    }
    {
      // The limit lives only in this block, so it covers the write and has ended before the store
      // is examined.
      test::FileSizeLimit limit(1024);
      EXPECT_FALSE(edit.write(big));
    }
    EXPECT_EQ(backups_of(file(c.file)), c.backups);
  }
  // Checked after both cases: a write that failed is not announced to the servers, neither as a
  // change nor as a creation.
  EXPECT_TRUE(notices.heard.empty());
}

TEST_F(RoadTest, AnAppendCreatesWithItsModeAndReadsBack) {
  Operation op(services, "s");
  const EditOptions options;
  FileEdit edit(op, options, file("log.txt"));
  edit.record_creation("created");
  auto result = edit.append("one\n");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text_after, std::optional<std::string>("one\n"));
  struct stat st;
  ASSERT_EQ(::stat(file("log.txt").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(notices.heard, (std::vector<std::string>{"after log.txt one\n"}));

  Operation second(services, "s");
  // The directory "gone" is never made, so the append fails at opening the file, and the error
  // names that step.
  FileEdit missing_dir(second, options, file("gone/log.txt"));
  missing_dir.record_creation("created");
  auto failed = missing_dir.append("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, "open");
  // The tombstone went with the failed creation; the first append's stays.
  EXPECT_EQ(backups_of(file("gone/log.txt")), 0u);
  EXPECT_EQ(backups_of(file("log.txt")), 1u);
}

TEST(EditOptionsTest, ReadsEachOptionLeniently) {
  struct Case {
    const char* name;
    json params;
    std::optional<std::string> validate;
    bool diff, content, diagnostics;
    std::chrono::milliseconds wait;
    std::vector<std::string> paths;
    bool records;
  };
  // A value of the wrong type counts as absent and does not fail the request. For the wait, 60000
  // is cut to 10000 and 0 stays 0, while -5 and 1.5 fall back to 3000. The whole waits carry a u
  // because the JSON parser stores non-negative integers as unsigned, and a plain int literal
  // would be stored as signed.
  const Case cases[] = {
      {"nothing", json::object(), std::nullopt, false, false, false, 3000ms, {}, false},
      {"not an object", json::array(), std::nullopt, false, false, false, 3000ms, {}, false},
      {"validate text", {{"validate", "full"}}, "full", false, false, false, 3000ms, {}, false},
      {"validate not a text", {{"validate", true}}, std::nullopt, false, false, false, 3000ms, {}, false},
      {"diff as text is no diff", {{"include_diff", "true"}}, std::nullopt, false, false, false, 3000ms, {}, false},
      {"content alone asks for a diff", {{"include_diff_content", true}}, std::nullopt, true, true, false, 3000ms, {},
       false},
      {"diagnostics only when true", {{"diagnostics", 1}}, std::nullopt, false, false, false, 3000ms, {}, false},
      {"wait clamped", {{"diagnostics", true}, {"wait_ms", 60000u}}, std::nullopt, false, false, true, 10000ms, {},
       false},
      {"zero wait", {{"wait_ms", 0u}}, std::nullopt, false, false, false, 0ms, {}, false},
      {"negative wait is absent", {{"wait_ms", -5}}, std::nullopt, false, false, false, 3000ms, {}, false},
      {"fractional wait is absent", {{"wait_ms", 1.5}}, std::nullopt, false, false, false, 3000ms, {}, false},
      {"written paths: the strings", {{"multi_file_write_paths", {"a", 1, "b"}}}, std::nullopt, false, false, false,
       3000ms, {"a", "b"}, false},
      {"written records without strings", {{"multi_file_write_paths", {{{"path", "a"}}}}}, std::nullopt, false, false,
       false, 3000ms, {}, true},
      {"written paths not an array", {{"multi_file_write_paths", "a"}}, std::nullopt, false, false, false, 3000ms, {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EditOptions o = read_edit_options(c.params);
    EXPECT_EQ(o.validate, c.validate);
    // Asked through the method because content alone also means a diff: include_diff_content
    // without include_diff gives true here.
    EXPECT_EQ(o.wants_diff(), c.diff);
    EXPECT_EQ(o.include_diff_content, c.content);
    EXPECT_EQ(o.post_edit.diagnostics, c.diagnostics);
    EXPECT_EQ(o.post_edit.wait, c.wait);
    EXPECT_EQ(o.post_edit.written_paths, c.paths);
    // Only the presence of records is compared. An array holding some strings gives paths and no
    // records; one without strings gives records and no paths.
    EXPECT_EQ(o.post_edit.written_records.has_value(), c.records);
  }
}

}  // namespace
}  // namespace qor::write_pipeline
