// Document synchronisation, pushed and pulled diagnostics, server exits and the post-edit wait,
// against the scripted fake server.

#include "lsp/document_sync.h"
#include "lsp/events.h"
#include "lsp/post_edit.h"
#include "lsp/pull.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "fake_project.h"

namespace qor::lsp::manager {
namespace {

namespace fs = std::filesystem;
using fakes::FakeProject;
using nlohmann::json;
using namespace std::chrono_literals;

// Drives the document calls of the manager against real child processes and compares three views
// of the result: the returned value, the messages in the fake's log, and the manager's own
// records. An edit goes out through notify or the post-edit wait. Server events come back through
// the manager's event receiver, which pump_until empties into handle_publish_diagnostics. The log
// is written by another process, so message counts are polled with wait_sent before their contents
// are compared. Two tests run without a fake server: the language table, and the freshness rules
// applied to a bare manager.
struct DocumentSync : FakeProject {
  void write(const std::string& text) { std::ofstream(file, std::ios::trunc) << text; }
  // Puts the text on disk as well as passing it on, so the file and the announced text agree.
  // EXPECT is used since ASSERT cannot return from a function with a value; a failed call gives an
  // empty list.
  std::vector<std::pair<ServerKey, std::int32_t>> notify(const std::string& text) {
    write(text);
    auto r = notify_file_changed(*manager, file, text, cfg);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->notified : std::vector<std::pair<ServerKey, std::int32_t>>{};
  }
  // Pumps events until `done` holds or 10 s pass.
  template <class F>
  bool pump_until(F done) {
    // The condition is tested before each wait, so one that already holds costs nothing. Each
    // round waits at most 10 ms, and 1000 rounds make the 10 s; a burst of events uses rounds up
    // faster than that.
    for (int i = 0; i < 1000 && !done(); ++i) {
      std::optional<client::LspEvent> ev;
      if (manager->event_receiver.recv_until(std::chrono::steady_clock::now() + 10ms, ev) == RecvStatus::Value)
        handle_publish_diagnostics(*manager, *ev);
    }
    // Asked once more because the event handled in the last round may have made it true.
    return done();
  }
  // Waits until the fake logged `n` messages of `method` (its log is written as it reads).
  std::vector<json> wait_sent(const std::string& method, std::size_t n, const fs::path& log) {
    // Gives up after 500 polls of 10 ms, about 5 s, and returns whatever is there, so callers
    // check the size before indexing. It also returns as soon as `n` is reached and does not wait
    // for further messages.
    for (int i = 0; i < 500 && sent(method, log).size() < n; ++i) std::this_thread::sleep_for(10ms);
    return sent(method, log);
  }
  std::vector<json> wait_sent(const std::string& method, std::size_t n) { return wait_sent(method, n, log_path); }
};

// The first notice opens the document at version 0; later ones add one each and carry the full
// text, as 0, 1, 2 for three edits.
TEST_F(DocumentSync, OpenThenWholeTextChangesWithRisingVersions) {
  use("normal");
  const std::string uri = "file://" + file.string();
  auto first = notify("one");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].second, 0);
  EXPECT_EQ(notify("two")[0].second, 1);
  EXPECT_EQ(notify("three")[0].second, 2);

  auto opens = wait_sent("textDocument/didOpen", 1);
  auto changes = wait_sent("textDocument/didChange", 2);
  ASSERT_EQ(opens.size(), 1u);
  // Comparing the whole object also rejects surplus members. The unknown extension fk is announced
  // as plaintext.
  EXPECT_EQ(opens[0]["params"]["textDocument"],
            (json{{"uri", uri}, {"languageId", "plaintext"}, {"version", 0}, {"text", "one"}}));
  ASSERT_EQ(changes.size(), 2u);
  // The change entry has a text and no range, which in the protocol means that the text replaces
  // the whole document.
  EXPECT_EQ(changes[0]["params"], (json{{"textDocument", {{"uri", uri}, {"version", 1}}},
                                        {"contentChanges", json::array({{{"text", "two"}}})}}));
  EXPECT_EQ(changes[1]["params"]["textDocument"]["version"], 2);
  EXPECT_EQ(changes[1]["params"]["contentChanges"][0]["text"], "three");
  // The record must match the last version sent, since the next change is numbered from it. One
  // server is configured, so the first map entry is the right one.
  EXPECT_EQ(manager->open_documents.begin()->second.at(file).version, 2);
}

// Five successful calls lead to one open and two changes: open as version 0, nothing, new time as
// version 1, new content as version 2, nothing.
TEST_F(DocumentSync, EnsureOpenSendsOnlyWhatChangedOnDisk) {
  use("normal");
  write("same");
  auto keys = ensure_file_open(*manager, file, cfg);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  auto again = ensure_file_open(*manager, file, cfg);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *keys);

  // Same content, new time: a change all the same.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 5}};
  // Leaves the access time alone and sets the modification time to a fixed 1,000,000 s and 5 ns, a
  // value that can be restored exactly after the next write.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_TRUE(ensure_file_open(*manager, file, cfg));
  // New content of the same size under the same time: the digest tells.
  write("SAME");
  // Writing moved the modification time, so the old stamp is put back. "same" and "SAME" are both
  // four bytes long, which leaves the content as the one difference.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_TRUE(ensure_file_open(*manager, file, cfg));
  ASSERT_TRUE(ensure_file_open(*manager, file, cfg));

  ASSERT_EQ(wait_sent("textDocument/didOpen", 1).size(), 1u);
  auto changes = wait_sent("textDocument/didChange", 2);
  ASSERT_EQ(changes.size(), 2u);
  // Entry 0 is the change caused by the new time alone; entry 1 carries the new content.
  EXPECT_EQ(changes[1]["params"]["contentChanges"][0]["text"], "SAME");
  EXPECT_EQ(changes[1]["params"]["textDocument"]["version"], 2);

  // A file that is not UTF-8 cannot be opened from disk.
  write("\xff\xfe");
  // The bytes ff and fe occur nowhere in valid UTF-8, so the text could not be put into a JSON
  // message. The failure is reported as an I/O error of the whole call.
  auto bad = ensure_file_open(*manager, file, cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), LspError::Kind::Io);
}

TEST_F(DocumentSync, OneRefusingServerDoesNotSilenceTheOthers) {
  const fs::path second_log = root / "second.log";
  use("normal");
  add("fake-b", "normal", second_log);
  // Both servers claim the fk extension, so one edit opens the file twice, each at version 0.
  ASSERT_EQ(notify("v0").size(), 2u);
  // The first server goes into shutdown: it refuses, the second still hears of the change.
  auto& first = *manager->clients.begin()->second;
  const ServerKey first_key = first.key();
  // The state is set by hand instead of going through a shutdown exchange, so the refusal comes
  // from the readiness check on the client.
  first.set_state(client::ClientState::ShuttingDown);
  write("v1");
  auto r = notify_file_changed(*manager, file, "v1", cfg);
  // A refusing server does not fail the call: the result lists the servers reached and the
  // failures side by side.
  ASSERT_TRUE(r);
  ASSERT_EQ(r->notified.size(), 1u);
  EXPECT_EQ(r->notified[0].second, 1);
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_EQ(r->failures[0].first, first_key);
  EXPECT_EQ(r->failures[0].second.message(),
            "server not ready: language server Custom(\"fake\") is not ready (state: ShuttingDown)");
  // Its entry stays where it was, so the next call tries version 1 again.
  EXPECT_EQ(manager->open_documents.at(first_key).at(file).version, 0);
  // The second server logs to its own file, so this count cannot be met by a message to the first.
  EXPECT_EQ(wait_sent("textDocument/didChange", 1, second_log).size(), 1u);
}

TEST(LanguageIds, StandardIdentifiersForTheTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.ts", "typescript"},     {"a.tsx", "typescriptreact"}, {"a.mjs", "javascript"}, {"a.jsx", "javascriptreact"},
      {"a.pyi", "python"},        {"a.rs", "rust"},            {"a.c", "c"},             {"a.cc", "cpp"},
      {"a.hpp", "cpp"},           {"a.sh", "shellscript"},     {"a.yml", "yaml"},        {"a.php", "php"},
      {"a.vue", "vue"},           {"a.cs", "csharp"},          {"a.rb", "ruby"},         {"a.kt", "kotlin"},
      {"Dockerfile", "dockerfile"}, {"a.TSX", "plaintext"},    {"Makefile", "plaintext"}, {".bashrc", "plaintext"},
  };
  // The table pins three rules: a known extension decides, compared with case (a.TSX is
  // plaintext); Dockerfile is matched by its name; anything else falls back to plaintext. A
  // leading dot starts no extension for std::filesystem, hence .bashrc is plaintext too.
  for (auto [name, id] : cases) EXPECT_EQ(language_id_for_path(fs::path("/p") / name), id) << name;
}

TEST_F(DocumentSync, PushedDiagnosticsAreStoredAndTheWaitReturnsThem) {
  use("publish");
  write("ok\n");
  auto r = wait_for_post_edit_diagnostics(*manager, file, "ok\nBAD one\n", cfg, 10s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->pending_servers.empty());
  EXPECT_TRUE(r->exited_servers.empty());
  ASSERT_EQ(r->diagnostics.size(), 1u);
  const auto& d = r->diagnostics[0];
  // Positions are counted from 1 here and from 0 on the wire: "BAD one" has 7 characters, so its
  // end 7 becomes column 8. The code is rendered as a string.
  EXPECT_EQ(diagnostics::diagnostic_json_text(d),
            "{\"file\":\"" + file.string() +
                "\",\"line\":2,\"column\":1,\"end_line\":2,\"end_column\":8,\"severity\":\"error\","
                "\"message\":\"bad line 2\",\"code\":\"7\",\"source\":\"fake\"}");
  const ServerKey key = manager->clients.begin()->first;
  EXPECT_TRUE(has_current_diagnostics(*manager, file, key, std::nullopt));

  // The next edit is answered with the next version; the old entry does not count.
  r = wait_for_post_edit_diagnostics(*manager, file, "fine\n", cfg, 10s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->pending_servers.empty());
  EXPECT_TRUE(r->diagnostics.empty());
  // The first wait opened the file as version 0 and this one changed it to 1. An empty report
  // replaces the old diagnostics but keeps an entry, which is how "nothing wrong" differs from
  // "not answered".
  EXPECT_EQ(manager->diagnostics.entry(key, file)->version, 1);
}

TEST(CurrentDiagnostics, AnEntryDescribesTheTextItsServerHasOpen) {
  const fs::path file = "/p/a.fk";
  const ServerKey key{ServerKind::custom("fake"), "/p"};
  using Steps = std::function<void(LspManager&)>;
  // Opening and changing both note the store's generation at that moment. A later report without a
  // version can then be placed before or after the edit.
  auto open = [&](LspManager& m) { record_open_document(m.open_documents[key], file, m.diagnostics.generation()); };
  auto change = [&](LspManager& m) { bump_open_document(m.open_documents[key], file, m.diagnostics.generation()); };
  auto push = [&](std::optional<std::int32_t> version) {
    // The version is copied into the step because the step runs after push has returned; key and
    // file live as long as the test.
    return [&, version](LspManager& m) { m.diagnostics.publish(key, file, {}, std::nullopt, version); };
  };
  auto pull = [&](LspManager& m) { m.diagnostics.publish(key, file, {}, std::string("r1"), std::nullopt); };
  const struct {
    const char* name;
    std::vector<Steps> steps;
    // Used when the file is not open: an entry counts if it is newer than this generation. With
    // baseline 1, a second publish passes and the first does not.
    std::optional<std::uint64_t> baseline;
    bool current;
  } cases[] = {
      {"nothing published", {open}, std::nullopt, false},
      {"versionless, published after the open", {open, push(std::nullopt)}, std::nullopt, true},
      {"versionless, published before the change", {open, push(std::nullopt), change}, std::nullopt, false},
      {"versionless, published after the change", {open, change, push(std::nullopt)}, std::nullopt, true},
      {"versionless, before the open", {push(std::nullopt), open}, std::nullopt, false},
      {"the version open", {open, change, push(1)}, std::nullopt, true},
      {"an older version", {open, change, push(0)}, std::nullopt, false},
      {"pulled", {open, pull}, std::nullopt, false},
      {"not open, any entry", {push(std::nullopt)}, std::nullopt, true},
      {"not open, published after the baseline", {push(std::nullopt), push(std::nullopt)}, 1, true},
      {"not open, the baseline entry itself", {push(std::nullopt)}, 1, false},
  };
  for (const auto& c : cases) {
    // A new manager for each case restarts the generation count, on which the baseline rows
    // depend.
    LspManager manager(std::make_shared<ChildRegistry>());
    for (const auto& step : c.steps) step(manager);
    EXPECT_EQ(has_current_diagnostics(manager, file, key, c.baseline), c.current) << c.name;
  }
}

TEST_F(DocumentSync, SilentServerStaysPendingAndNoServerMeansNoWait) {
  use("normal");
  // This mode publishes nothing, so the full 200 ms pass. Running out of time is a successful
  // result that names the server as pending.
  auto r = wait_for_post_edit_diagnostics(*manager, file, "BAD", cfg, 200ms);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->pending_servers.size(), 1u);
  EXPECT_TRUE(r->diagnostics.empty());

  std::ofstream(root / "note.txt") << "x";
  // No server handles txt files, so there is nobody to wait for; the 10 s limit would show as a
  // stall if the call waited regardless.
  auto none = wait_for_post_edit_diagnostics(*manager, root / "note.txt", "x", cfg, 10s);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->pending_servers.empty() && none->diagnostics.empty());
}

TEST_F(DocumentSync, PublishDecodingAndExitEvents) {
  use("normal");
  ASSERT_EQ(notify("x").size(), 1u);
  const ServerKey key = manager->clients.begin()->first;
  const std::string uri = "file://" + file.string();
  auto publish = [&](json params) {
    return handle_publish_diagnostics(*manager, client::EventNotification{key, "textDocument/publishDiagnostics", params});
  };
  json diag = {{"range", {{"start", {{"line", 0}, {"character", 0}}}, {"end", {{"line", 0}, {"character", 1}}}}},
               {"message", "m"}};
  EXPECT_FALSE(publish({{"uri", uri}}));                                           // no diagnostics
  EXPECT_FALSE(publish({{"uri", uri}, {"diagnostics", {{{"message", "m"}}}}}));     // no range
  EXPECT_FALSE(publish({{"uri", "untitled:x"}, {"diagnostics", json::array()}}));  // not a file
  auto stored = publish({{"uri", uri}, {"diagnostics", {diag, diag}}, {"version", 3}});
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, file);
  // Two equal diagnostics count as two: repeats within a report are kept. Version 3 is stored
  // although the document is open at version 0.
  EXPECT_EQ(manager->diagnostics.diagnostics_for_file(file).size(), 2u);
  // A null version is accepted like a missing one, and the empty list clears the diagnostics while
  // the entry stays.
  ASSERT_TRUE(publish({{"uri", uri}, {"diagnostics", json::array()}, {"version", nullptr}}));
  EXPECT_TRUE(manager->diagnostics.has_entry(key, file));
  EXPECT_TRUE(manager->diagnostics.diagnostics_for_file(file).empty());

  // The exit event is handed over directly, with no process having died. All four records kept
  // under the key must go, or a successor with the same key would inherit them.
  handle_publish_diagnostics(*manager, client::EventExited{key});
  EXPECT_TRUE(manager->clients.empty());
  EXPECT_FALSE(manager->labels.count(key));
  EXPECT_FALSE(manager->open_documents.count(key));
  EXPECT_FALSE(manager->diagnostics.has_entry(key, file));
}

TEST_F(DocumentSync, CrashedServerIsRestartedWithAFreshDocument) {
  use("crash_on_change");
  ASSERT_EQ(notify("a").size(), 1u);
  // Must be read before the crash is handled: only_client dereferences the first map entry, which
  // is gone afterwards.
  const pid_t first_pid = only_client().pid();
  notify("b");  // the fake dies on this change
  ASSERT_TRUE(pump_until([&] { return manager->clients.empty(); }));
  // Signal 0 still reaches a dead child that nobody has waited for, so a false result means the
  // process was reaped as well.
  EXPECT_FALSE(fakes::alive(first_pid));

  auto again = notify("c");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].second, 0);  // opened anew on the new server
  EXPECT_NE(only_client().pid(), first_pid);
  // Both processes append to the same log, so it holds one open from each.
  EXPECT_EQ(wait_sent("textDocument/didOpen", 2).size(), 2u);
}

TEST_F(DocumentSync, PullFullThenUnchangedThenAfterInvalidation) {
  use("pull");
  write("BAD\nok\n");
  // No text is passed: the pull opens the file from its content on disk.
  auto r = pull_file_diagnostics(*manager, file, cfg);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<PullFull>((*r)[0].outcome));
  const ServerKey key = (*r)[0].server;
  EXPECT_EQ(manager->diagnostics.entry(key, file)->result_id, "r0");
  EXPECT_EQ(manager->diagnostics.diagnostics_for_file(file).size(), 1u);

  r = pull_file_diagnostics(*manager, file, cfg);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<PullUnchanged>((*r)[0].outcome));
  // An unchanged report brings no items, so the diagnostic counted here is the one stored by the
  // first pull.
  EXPECT_EQ(manager->diagnostics.diagnostics_for_file(file).size(), 1u);
  auto pulls = wait_sent("textDocument/diagnostic", 2);
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_FALSE(pulls[0]["params"].contains("previousResultId"));
  EXPECT_EQ(pulls[1]["params"]["previousResultId"], "r0");

  // The file's entries dropped: no previousResultId is sent, so the fake sends a full report.
  EXPECT_TRUE(manager->diagnostics.invalidate_path(file));
  r = pull_file_diagnostics(*manager, file, cfg);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<PullFull>((*r)[0].outcome));
}

struct PullCase {
  const char* mode;
  const char* expect;  // the Failed text, or "" for NoPullSupport
};

// The fixture already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would add a second Test base.
class PullFailures : public DocumentSync, public ::testing::WithParamInterface<PullCase> {};

TEST_P(PullFailures, OutcomeText) {
  use(GetParam().mode);
  write("x");
  auto r = pull_file_diagnostics(*manager, file, cfg);
  // A failed pull is not a failed call: the outer result holds, and each server carries its own
  // outcome.
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  const auto& outcome = (*r)[0].outcome;
  if (!*GetParam().expect) {
    EXPECT_TRUE(std::holds_alternative<PullNoSupport>(outcome));
    EXPECT_TRUE(sent("textDocument/diagnostic").empty());
    return;
  }
  ASSERT_TRUE(std::holds_alternative<PullFailed>(outcome));
  const std::string& text = std::get<PullFailed>(outcome).text;
  // Only the beginning is compared, because the text for a dead server goes on with its stderr
  // output.
  EXPECT_EQ(text.substr(0, std::string(GetParam().expect).size()), GetParam().expect) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PullFailures,
    ::testing::Values(PullCase{"normal", ""}, PullCase{"pull_unchanged", "no_cache_for_unchanged"},
                      PullCase{"pull_reject", "pull_rejected_push_fallback: server error -32601: no pulls"},
                      PullCase{"pull_null", "JSON error: data did not match any variant of untagged enum "
                                            "DocumentDiagnosticReportResult"},
                      PullCase{"die_on_pull", "spawn_failed: python3 (server exited after initialize (code 1): "}),
    [](const auto& info) { return std::string(info.param.mode); });

TEST_F(DocumentSync, ServerDeadAfterPullIsNotStartedAgain) {
  use("die_on_pull");
  write("x");
  auto r = pull_file_diagnostics(*manager, file, cfg);
  ASSERT_TRUE(r);
  const std::string& text = std::get<PullFailed>((*r)[0].outcome).text;
  EXPECT_NE(text.find("; stderr (last 64 lines):\n"), std::string::npos) << text;
  EXPECT_NE(text.find("pull went wrong"), std::string::npos) << text;
  // The pull itself removes the dead client; no event is pumped in this test.
  EXPECT_TRUE(manager->clients.empty());
  auto later = ensure();
  ASSERT_EQ(later.records.size(), 1u);
  // The same text comes back because the failure is remembered as the start status. A crash during
  // a change, by contrast, is followed by a restart on the next edit.
  EXPECT_EQ(describe_start_status(later.records[0].status), text);
  EXPECT_TRUE(later.server_keys.empty());
}

}  // namespace
}  // namespace qor::lsp::manager
