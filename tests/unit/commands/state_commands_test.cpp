/*
 * Checks the commands that store and read named text values by sending requests through
 * bridge::dispatch and comparing the answers with database rows and files on disk. The fixture
 * gives each test its own storage directory with an open qor.db; a test takes the database away by
 * setting an empty handle and gets the same file back through open_db. Harness values are kept per
 * harness, and some keys also have a fallback file that carries them while there is no database.
 * Host values are common to the harnesses, and the trust list among them is also written to a file
 * guarded by a lock file.
 */
#include "commands/state.h"

#include <gtest/gtest.h>

#include "bridge/dispatch.h"
#include "context/context.h"
#include "db/state_db.h"
#include "support/fs_lock.h"
#include "storage_test_support.h"

namespace qor::commands::state {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
using json = nlohmann::json;

protocol::RawRequest request(std::string command, json params) {
  protocol::RawRequest req;
  req.id = "r1";
  req.command = std::move(command);
  req.params = std::move(params);
  return req;
}

// A configured bridge (harness "pi", a storage directory of its own), with or without qor.db.
class StateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.project.harness = config::Harness::Pi;
    // Fallback files are expected below this directory, in a subdirectory named after the harness,
    // here "pi".
    ctx_.config.storage_dir = dir_.path();
    open_db();
  }
  // Also called in the middle of a test to bring the database back: the path is the same, so rows
  // written earlier are there again. A failed ASSERT_TRUE leaves only this helper; in SetUp that
  // skips the test body, but a body that calls it directly runs on.
  void open_db() {
    auto conn = db::open_state_db(dir_ / "qor.db");
    ASSERT_TRUE(conn);
    ctx_.set_state_db(std::make_shared<db::StateDb>(std::move(*conn)));
  }
  // As the bridge runs the command: its reader, then its handler.
  json call(std::string command, json params) {
    auto resp = bridge::dispatch(request(std::move(command), std::move(params)), ctx_);
    // Data and success flag are folded into one object so that a single comparison covers both. A
    // failed call has "code" and "message" in the same object.
    json out = resp.data.is_null() ? json::object() : resp.data;
    out["success"] = resp.is_success;
    return out;
  }
  json set(std::string_view key, std::string_view value) {
    return call("db_set_state", {{"key", key}, {"value", value}});
  }
  json get(std::string_view key) { return call("db_get_state", {{"key", key}}); }
  // Returns the first column of the first row. "<no row>" also stands for a statement that could
  // not be prepared or stepped, and "<null>" for a column that is NULL or could not be read. Call
  // it only while a database is set, because the handle is dereferenced unchecked.
  std::string db_value(std::string_view sql) {
    // Declared before the statement, so the statement is destroyed first, while the connection is
    // still locked.
    auto g = ctx_.state_db()->lock();
    auto st = g->conn().prepare(sql);
    if (!st || !st->step().value_or(false)) return "<no row>";
    return st->text(0).value_or(std::nullopt).value_or("<null>");
  }

  // Declared before ctx_, so the context and the database handle it holds are destroyed before the
  // directory object.
  TempDir dir_;
  context::AppContext ctx_;
};

const json kOk = {{"ok", true}, {"success", true}};
// The answer to a successful read. A key with no stored value is no error: it answers
// value_of(nullptr), with success still true.
json value_of(const json& v) { return {{"value", v}, {"success", true}}; }

TEST_F(StateCommands, WriteStoresTheRowAndRewritesTheFallbackFileByteForByte) {
  // Non-ASCII text, uneven spacing, a tab and a final newline are in here so that parsing and
  // reprinting the value, or trimming it, would change it and fail the comparisons.
  const std::string value = "{\"tools\": [\"bîome\"],\n\t\"x\": null}\n";
  EXPECT_EQ(set("warned_tools", value), kOk);
  EXPECT_EQ(db_value("SELECT value FROM harness_state WHERE harness = 'pi' AND key = 'warned_tools'"), value);
  EXPECT_EQ(read_file(dir_ / "pi" / "warned_tools.json"), value);
  EXPECT_EQ(get("warned_tools"), value_of(value));
  // Only the file and its directory: no temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "pi"), {}), 1);
}

TEST_F(StateCommands, KeysWithoutFallbackLiveOnlyInTheDatabase) {
  EXPECT_EQ(set("session_note", "abc"), kOk);
  EXPECT_EQ(get("session_note"), value_of("abc"));
  // For a key without a fallback file not even the harness directory may be created.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pi"));
  ctx_.set_state_db({});
  // Without the database a read of such a key succeeds with null, whereas the write below must
  // fail, since the value would have nowhere to go.
  EXPECT_EQ(get("session_note"), value_of(nullptr));
  EXPECT_EQ(set("session_note", "x"),
            (json{{"success", false},
                  {"code", "db_unavailable"},
                  {"message", "db_set_state: database unavailable and no JSON fallback is defined for key 'session_note'"}}));
  open_db();
  EXPECT_EQ(get("session_note"), value_of("abc")) << "nothing was written while the database was gone";
}

// The write reaches only the file, so after open_db the table has no row for the key. The read
// must then go on to the file instead of answering null.
TEST_F(StateCommands, ValueWrittenWithoutTheDatabaseIsFoundAfterItReturns) {
  ctx_.set_state_db({});
  EXPECT_EQ(set("warned_tools", "[\"a\"]"), kOk);
  EXPECT_EQ(read_file(dir_ / "pi" / "warned_tools.json"), "[\"a\"]");
  open_db();
  EXPECT_EQ(get("warned_tools"), value_of("[\"a\"]"));
}

TEST_F(StateCommands, HarnessesAreKeptApart) {
  EXPECT_EQ(set("note", "pi's"), kOk);
  // The harness is switched on the same context between calls, so it has to be taken from the
  // context on each call. The same key goes through all three steps, and the second write must not
  // replace the first harness's row.
  ctx_.project.harness = config::Harness::OpenCode;
  EXPECT_EQ(get("note"), value_of(nullptr));
  EXPECT_EQ(set("note", "opencode's"), kOk);
  ctx_.project.harness = config::Harness::Pi;
  EXPECT_EQ(get("note"), value_of("pi's"));
}

// Does without the fixture, whose SetUp would already have created a usable qor.db in the
// directory.
TEST(StateDbStep, NewerSchemaIsRefusedAndTheCommandsRunOnTheirFiles) {
  TempDir dir;
  {
    // The inner scope closes this connection before open_shared opens the same file.
    auto conn = db::Connection::open(dir / "qor.db");
    ASSERT_TRUE(conn && conn->exec_batch("CREATE TABLE schema_version (version INTEGER NOT NULL PRIMARY KEY);"
                                         "INSERT INTO schema_version VALUES (2);"));
  }
  // Must exist before open_shared runs, or the warning would be logged with nobody capturing it.
  test::LogCapture logs("warn");
  context::AppContext ctx;
  ctx.project.harness = config::Harness::OpenCode;
  ctx.config.storage_dir = dir.path();
  // A refused schema yields a null handle and a warning instead of an error, so the context simply
  // goes on without a database.
  ctx.set_state_db(db::open_shared(ctx.storage_root()));
  EXPECT_EQ(ctx.state_db(), nullptr);
  EXPECT_TRUE(test::LogCapture::any_contains(
      "failed to open qor.db at " + (dir / "qor.db").string() +
      ": database schema version 2 is newer than supported version 1 \u2014 running with JSON-only persistence"));

  EXPECT_TRUE(
      bridge::dispatch(request("db_set_state", {{"key", "last_update_check"}, {"value", "{\"at\":1}"}}), ctx).is_success);
  // This looks at the response data directly, not through call(), so there is no "success" member
  // to expect.
  EXPECT_EQ(bridge::dispatch(request("db_get_state", {{"key", "last_update_check"}}), ctx).data,
            (json{{"value", "{\"at\":1}"}}));
  // The file name is not built from the key: "last_update_check" has underscores, its file has
  // hyphens.
  EXPECT_EQ(read_file(dir / "opencode" / "last-update-check.json"), "{\"at\":1}");
  // The newer program's schema is left as it was: no migration ran.
  auto conn = db::Connection::open(dir / "qor.db");
  ASSERT_TRUE(conn);
  // A failed read becomes 0, which cannot be mistaken for the stored version 2.
  EXPECT_EQ(db::current_schema_version(*conn).value_or(0), 2u);
  auto tables = conn->prepare("SELECT count(*) FROM sqlite_master");
  ASSERT_TRUE(tables && tables->step().value_or(false));
  // sqlite_master has one row per table or index. Only schema_version may be there; its INTEGER
  // PRIMARY KEY needs no index of its own, so a count above 1 would mean that something was
  // created.
  EXPECT_EQ(tables->int64(0).value_or(std::nullopt), std::optional<std::int64_t>(1));
}

// The byte 0xff occurs nowhere in valid UTF-8, so the content cannot be given back as a JSON
// string. The command still succeeds and treats the file as if it held no value.
TEST_F(StateCommands, FallbackFileThatIsNotUtf8ReadsAsNull) {
  ctx_.set_state_db({});
  std::filesystem::create_directories(dir_ / "pi");
  write_file(dir_ / "pi" / "warned_tools.json", "\xff\xfe");
  EXPECT_EQ(get("warned_tools"), value_of(nullptr));
}

// The file name is the same in the storage root and in the harness directory. new_copy_exists puts
// a second file in the harness directory beforehand; through_set makes a write, not a read, the
// first access.
struct LegacyCase {
  const char* name;
  const char* key;
  const char* file;
  bool new_copy_exists;
  bool through_set;
};

class LegacyMove : public StateCommands, public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(LegacyMove, LegacyCopyInTheStorageRootMovesIntoTheHarnessDirectoryOnce) {
  const auto& c = GetParam();
  // Without a database the answer can only come from one of the two files.
  ctx_.set_state_db({});
  const auto legacy = dir_ / c.file;
  const auto moved = dir_ / "pi" / c.file;
  write_file(legacy, "legacy");
  if (c.new_copy_exists) {
    // Created only for this case; in the others the command itself has to make the directory
    // before it can move the file.
    std::filesystem::create_directories(dir_ / "pi");
    write_file(moved, "current");
  }
  if (c.through_set) {
    // A write also deals with the legacy copy first, yet the new value must win: the file ends as
    // "written", neither "legacy" nor "current".
    EXPECT_EQ(set(c.key, "written"), kOk);
    EXPECT_EQ(read_file(moved), "written");
  } else {
    EXPECT_EQ(get(c.key), value_of(c.new_copy_exists ? "current" : "legacy"));
  }
  // With new_copy_exists false the root file must be gone after either a get or a set. With true
  // it is left alone, because moving it would overwrite the current copy.
  EXPECT_EQ(std::filesystem::exists(legacy), c.new_copy_exists) << "the legacy copy stays only beside a current one";
}

// The lambda makes the case name part of the test name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LegacyMove,
                         ::testing::Values(LegacyCase{"update_check_get", "last_update_check", "last-update-check.json", false, false},
                                           LegacyCase{"update_check_set", "last_update_check", "last-update-check.json", false, true},
                                           LegacyCase{"update_check_both_exist", "last_update_check", "last-update-check.json", true, false},
                                           LegacyCase{"announced_get", "last_announced_version", "last_announced_version", false, false},
                                           LegacyCase{"announced_both_exist_set", "last_announced_version", "last_announced_version", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StateCommands, HostStateIsSharedByEveryHarness) {
  EXPECT_EQ(call("db_set_host_state", {{"key", "motd"}, {"value", "hi"}}), kOk);
  // The value was written under Pi and is read with no harness at all, so host commands must not
  // need one. The read also wraps its key in a "params" object, the other accepted form.
  ctx_.project.harness = std::nullopt;
  EXPECT_EQ(call("db_get_host_state", {{"params", {{"key", "motd"}}}}), value_of("hi"));
  EXPECT_EQ(db_value("SELECT value FROM host_state WHERE key = 'motd'"), "hi");
}

struct ParamCase {
  const char* name;
  json params;
  const char* message;
};

class StateParamsParse : public StateCommands, public ::testing::WithParamInterface<ParamCase> {};

// The whole answer is compared, so an additional member would fail the test as well.
TEST_P(StateParamsParse, BadParametersAreInvalidRequests) {
  const auto resp = call("db_set_host_state", GetParam().params);
  EXPECT_EQ(resp, (json{{"success", false}, {"code", "invalid_request"}, {"message", GetParam().message}}));
}

// A nested "params" object replaces the outer members instead of being merged with them: the outer
// "key" is given, yet the field counts as missing. A null value passes the parser as absent and is
// only caught by the command's own check, which is why that message lacks "invalid params".
INSTANTIATE_TEST_SUITE_P(
    Cases, StateParamsParse,
    ::testing::Values(
        ParamCase{"missing_key", json::object(), "db_set_host_state: invalid params: missing field `key`"},
        ParamCase{"key_not_text", {{"key", 5}}, "db_set_host_state: invalid params: invalid type: integer `5`, expected a string"},
        ParamCase{"value_not_text", {{"key", "k"}, {"value", true}},
                  "db_set_host_state: invalid params: invalid type: boolean `true`, expected a string"},
        ParamCase{"nested_params_replace_the_outer_ones", {{"key", "k"}, {"value", "v"}, {"params", {{"value", "v"}}}},
                  "db_set_host_state: invalid params: missing field `key`"},
        ParamCase{"nested_params_not_an_object", {{"params", "k"}},
                  "db_set_host_state: invalid params: invalid type: string \"k\", expected struct StateParams"},
        ParamCase{"null_value_is_absent", {{"key", "k"}, {"value", nullptr}},
                  "db_set_host_state: missing required param 'value'"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends a value without a key, so the read commands must also report the missing key and not the
// value they have no use for.
TEST_F(StateCommands, EachCommandWordsItsParameterFaultsUnderItsOwnName) {
  for (const std::string command : {"db_get_state", "db_set_state", "db_get_host_state", "db_set_host_state"}) {
    EXPECT_EQ(call(command, {{"value", "v"}}),
              (json{{"success", false},
                    {"code", "invalid_request"},
                    {"message", command + ": invalid params: missing field `key`"}}))
        << command;
  }
}

// ---- the trust list written through host state ----

class TrustListValue : public StateCommands, public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

TEST_P(TrustListValue, OnlyAJsonArrayOfStringsIsAccepted) {
  const auto [value, accepted] = GetParam();
  const auto resp = call("db_set_host_state", {{"key", "trusted_filter_projects"}, {"value", value}});
  const auto file = dir_ / "trusted-filter-projects.json";
  if (accepted) {
    EXPECT_EQ(resp, kOk);
    // The text is stored as given, not reprinted from the parsed array: the second case keeps its
    // final newline.
    EXPECT_EQ(read_file(file), value);
  } else {
    EXPECT_EQ(resp, (json{{"success", false},
                          {"code", "invalid_request"},
                          {"message", "db_set_host_state: value of 'trusted_filter_projects' must be a JSON array of strings"}}));
    EXPECT_FALSE(std::filesystem::exists(file));
    // The check comes before both writes, so a refused value leaves neither file nor row.
    EXPECT_EQ(db_value("SELECT value FROM host_state"), "<no row>");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "trusted-filter-projects.json.lock")) << "the lock is released";
}

// One element that is not a string refuses the whole list, and so does a second JSON value after a
// complete array, as in the last case.
INSTANTIATE_TEST_SUITE_P(Values, TrustListValue,
                         ::testing::Values(std::pair{"[]", true}, std::pair{"[\"/a\", \"/b\"]\n", true},
                                           std::pair{"", false}, std::pair{"not json", false},
                                           std::pair{"[\"/a\", 1]", false}, std::pair{"{\"trusted_projects\": []}", false},
                                           std::pair{"\"/a\"", false}, std::pair{"[\"/a\"] []", false}));

TEST_F(StateCommands, TrustListWriteGivesUpWhenItsLockIsNeverReleased) {
  const auto file = dir_ / "trusted-filter-projects.json";
  write_file(file, "[\"/kept\"]");
  // A holder that is alive and never lets go (this very process).
  auto held = fs_lock::FsLock::acquire(dir_ / "trusted-filter-projects.json.lock", std::chrono::seconds(1));
  // The guard stays in scope to the end of the test, so the command below waits until its own time
  // limit runs out.
  ASSERT_TRUE(held);
  const auto resp = call("db_set_host_state", {{"key", "trusted_filter_projects"}, {"value", "[\"/new\"]"}});
  EXPECT_EQ(resp["code"], "state_persistence_error");
  EXPECT_EQ(resp["message"], "db_set_host_state: acquire trust lock " + (dir_ / "trusted-filter-projects.json.lock").string() +
                                 ": timed out acquiring filesystem lock");
  EXPECT_EQ(read_file(file), "[\"/kept\"]");
  // The lock is taken before anything is stored. A timeout therefore leaves the old file and an
  // empty table, not a row that disagrees with the file.
  EXPECT_EQ(db_value("SELECT value FROM host_state"), "<no row>");
}

}  // namespace
}  // namespace qor::commands::state
