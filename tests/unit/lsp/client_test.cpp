// The client against a scripted fake server (tests/fixtures/lsp/fake_server.py): the handshake on
// the wire, requests and their bounds, the server's own requests, crashes during start-up, and
// teardown leaving no process behind.

#include "lsp/client.h"
#include "lsp/document_sync.h"
#include "lsp/events.h"
#include "lsp/manager.h"
#include "lsp/position.h"

#include "fake_project.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace qor::lsp::manager {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using fakes::alive;
using fakes::FakeProject;
using fakes::kFake;

// The log is read only after three requests have been answered, so the server must have read the
// handshake by then. The same server is then reached through a second file to show that a client
// belongs to a root, not to a file.
TEST_F(FakeProject, HandshakeOnTheWireThenRequests) {
  use("normal");
  auto r = ensure();
  // Sizes are checked with ASSERT because the next lines index the first element; a fatal check
  // ends the test before an access past the end.
  ASSERT_EQ(r.records.size(), 1u);
  ASSERT_EQ(describe_start_status(r.records[0].status), "ok");
  EXPECT_EQ(r.records[0].server_id, "fake");
  ASSERT_EQ(r.server_keys.size(), 1u);
  EXPECT_EQ(r.server_keys[0].root, root);
  auto& c = only_client();
  EXPECT_EQ(c.state(), client::ClientState::Ready);
  EXPECT_EQ(manager->labels.at(r.server_keys[0]), "python3");

  // The last argument is the time limit in seconds, so a server that never answers ends the test
  // with an error rather than hanging it.
  auto hover = c.send_request("textDocument/hover", Params(json::object()), 5);
  ASSERT_TRUE(hover) << hover.error().message();
  EXPECT_EQ((*hover)["contents"], "fake hover");
  // An error reply from the server becomes a failed result whose message joins the code and text
  // of that reply.
  auto failed = c.send_request("test/fail", nullptr, 5);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "server error -32601: method not found");
  // A null result counts as success: the returned value is present and holds JSON null, which
  // keeps it apart from the failure just above.
  auto null_result = c.send_request("other", nullptr, 5);
  ASSERT_TRUE(null_result);
  EXPECT_TRUE(null_result->is_null());

  auto msgs = wire();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["method"], "initialize");
  // Ids count up from 1 and notifications take none: initialize is 1, initialized has no id, and
  // hover is 2. Comparing the whole initialized message below would also catch an id added to it.
  EXPECT_EQ(msgs[0]["id"], 1);
  const json& p = msgs[0]["params"];
  EXPECT_EQ(p["processId"], ::getpid());
  EXPECT_EQ(p["rootUri"], "file://" + root.string());
  // The nested braces build an array with one object: nlohmann reads a list of pairs that each
  // start with a string as an object, not as arrays.
  EXPECT_EQ(p["workspaceFolders"], json::array({{{"uri", "file://" + root.string()}, {"name", root.filename().string()}}}));
  EXPECT_EQ(p["clientInfo"], (json{{"name", "qor"}, {"version", "0.36.1"}}));
  // No options are configured here, so the member has to be absent altogether; a null would fail
  // this check.
  EXPECT_FALSE(p.contains("initializationOptions"));
  EXPECT_FALSE(p.contains("rootPath"));
  // Both sides are plain json, which sorts its keys, so this compares content only. The order of
  // members on the wire is the subject of the next test.
  EXPECT_EQ(p["capabilities"], json::parse(client_capabilities()));
  EXPECT_EQ(msgs[1], (json{{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::object()}}));
  EXPECT_EQ(msgs[2]["id"], 2);  // the first request after the handshake

  // A second file under the same root reuses the client.
  std::ofstream(root / "b.fk") << "y";
  auto again = ensure_clients_for_file(*manager, root / "b.fk", cfg);
  EXPECT_EQ(again.server_keys, r.server_keys);
  EXPECT_EQ(manager->clients.size(), 1u);
}

// The member names of the object at `pointer` in the message, in the order they arrived.
std::vector<std::string> keys_at(const nlohmann::ordered_json& message, const char* pointer) {
  // The message must be ordered_json, as plain json would return the keys sorted and hide the
  // order sent. An empty pointer selects the whole message, and a pointer to something absent
  // makes at() throw, which fails the calling test.
  std::vector<std::string> out;
  for (const auto& [key, value] : message.at(nlohmann::ordered_json::json_pointer(pointer)).items()) out.push_back(key);
  return out;
}

// One run produces each method in the table: the first file notification is expected to open the
// document, the second to change it, and the hover comes from the position built below.
TEST_F(FakeProject, MembersReachTheServerInProtocolOrder) {
  use("normal");
  // Options are set so that initializationOptions appears in the expected list between rootUri and
  // capabilities; without them the member is left out.
  cfg.lsp_servers[0].initialization_options = json{{"b", 1}, {"a", 2}};
  ensure();
  ASSERT_EQ(manager->clients.size(), 1u);
  ASSERT_TRUE(notify_file_changed(*manager, file, "one", cfg));
  ASSERT_TRUE(notify_file_changed(*manager, file, "two", cfg));
  auto at = position::text_document_position(file, 1, 1);
  ASSERT_TRUE(at);
  // Waiting for this answer also means the server has read the notifications sent before it, so
  // the log can be read right afterwards.
  ASSERT_TRUE(only_client().send_request("textDocument/hover", *at, 5));

  // The fake logs each message with its members as they arrived.
  std::map<std::string, nlohmann::ordered_json> by_method;
  std::ifstream in(log_path);
  for (std::string line; std::getline(in, line);) {
    auto m = nlohmann::ordered_json::parse(line);
    // emplace keeps the first message of each method and ignores later ones. The key is a string
    // of its own, made before emplace moves the message, and messages without a method share the
    // empty key.
    by_method.emplace(m.value("method", ""), std::move(m));
  }
  using Keys = std::vector<std::string>;
  // Each row names a message, a JSON pointer into it and the exact keys expected there. The
  // comparison is of whole lists, so a new, missing or moved member of these objects fails its row
  // and the row has to be updated with the sender.
  const struct {
    const char* method;
    const char* pointer;
    Keys keys;
  } cases[] = {
      {"initialize", "", {"jsonrpc", "id", "method", "params"}},
      {"initialize", "/params",
       {"processId", "rootUri", "initializationOptions", "capabilities", "workspaceFolders", "clientInfo"}},
      {"initialize", "/params/capabilities", {"workspace", "textDocument"}},
      {"initialize", "/params/capabilities/workspace",
       {"didChangeWatchedFiles", "workspaceFolders", "configuration", "diagnostic"}},
      {"initialize", "/params/capabilities/textDocument", {"synchronization", "publishDiagnostics", "diagnostic"}},
      {"initialize", "/params/capabilities/textDocument/synchronization",
       {"dynamicRegistration", "willSave", "willSaveWaitUntil", "didSave"}},
      {"initialize", "/params/workspaceFolders/0", {"uri", "name"}},
      {"initialize", "/params/clientInfo", {"name", "version"}},
      {"textDocument/didOpen", "", {"jsonrpc", "method", "params"}},
      {"textDocument/didOpen", "/params/textDocument", {"uri", "languageId", "version", "text"}},
      {"textDocument/didChange", "/params", {"textDocument", "contentChanges"}},
      {"textDocument/didChange", "/params/textDocument", {"uri", "version"}},
      {"textDocument/hover", "/params", {"textDocument", "position"}},
      {"textDocument/hover", "/params/position", {"line", "character"}},
  };
  for (const auto& c : cases) {
    // Checked first because at() on an absent method would throw and lose the name of the message
    // that was never sent.
    ASSERT_TRUE(by_method.count(c.method)) << c.method;
    EXPECT_EQ(keys_at(by_method.at(c.method), c.pointer), c.keys) << c.method << c.pointer;
  }
}

// The fake takes the capabilities it announces from an environment variable, so the variable has
// to be set before the server process is started.
TEST_F(FakeProject, CapabilitiesRecordedFromInitializeResult) {
  ::setenv("FAKE_LSP_CAPS",
           R"({"diagnosticProvider":{"identifier":"ts","interFileDependencies":true,"workspaceDiagnostics":false},)"
           R"("workspace":{"didChangeWatchedFiles":{"dynamicRegistration":false}}})",
           1);
  use("normal");
  // The server is started inside this call, after which the variable is removed so that servers of
  // later tests in the same process do not inherit it.
  ensure();
  ::unsetenv("FAKE_LSP_CAPS");
  ASSERT_EQ(manager->clients.size(), 1u);
  auto& c = only_client();
  ASSERT_TRUE(c.pull_diagnostics);
  // A provider given as an object means that document pull is supported, while workspace pull
  // follows its own flag, false here.
  EXPECT_TRUE(c.pull_diagnostics->document_pull);
  EXPECT_FALSE(c.pull_diagnostics->workspace_pull);
  EXPECT_EQ(c.pull_diagnostics->identifier, "ts");
  // The announced dynamicRegistration is false and support is still expected: the presence of
  // didChangeWatchedFiles counts, not the value inside it.
  EXPECT_TRUE(c.watched_files_supported);
}

// The provider may be a plain boolean as well as an object; false and an absent member both mean
// no document pull. Refresh support is read from another place, workspace.diagnostic, and needs no
// provider.
TEST(PullDiagnosticsSupport, Shapes) {
  using client::pull_diagnostics_support;
  EXPECT_TRUE(pull_diagnostics_support(json{{"diagnosticProvider", true}}).document_pull);
  EXPECT_FALSE(pull_diagnostics_support(json{{"diagnosticProvider", false}}).document_pull);
  EXPECT_FALSE(pull_diagnostics_support(json::object()).document_pull);
  EXPECT_TRUE(pull_diagnostics_support(json{{"workspace", {{"diagnostic", {{"refreshSupport", true}}}}}}).refresh_support);
}

// Here the server asks and the client answers. Each request has to show up twice: as an event for
// the rest of the program and as a reply on the wire.
TEST_F(FakeProject, ServerRequestsAreAnsweredAndForwarded) {
  use("ask_client");
  ensure();
  ASSERT_EQ(manager->clients.size(), 1u);
  auto& c = only_client();
  // Three events: the configuration request, the registration, the log notification.
  std::vector<client::LspEvent> events;
  // The deadline is fixed once before the loop, so all three events together have ten seconds, not
  // ten seconds each.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (events.size() < 3) {
    std::optional<client::LspEvent> ev;
    // Anything but Value means that no event arrived in time or the channel ended; stopping here
    // keeps the next line from reading an empty optional.
    ASSERT_EQ(manager->event_receiver.recv_until(deadline, ev), RecvStatus::Value);
    events.push_back(std::move(*ev));
  }
  // The events are compared by position, so they must be delivered in the order the server sent
  // them. std::get throws if an event is of the other kind.
  EXPECT_EQ(std::get<client::EventServerRequest>(events[0]).method, "workspace/configuration");
  EXPECT_EQ(std::get<client::EventServerRequest>(events[1]).method, "client/registerCapability");
  EXPECT_EQ(std::get<client::EventNotification>(events[2]).method, "window/logMessage");
  // This state comes from the registration request, so it is read only after that event has been
  // received.
  EXPECT_TRUE(c.has_watched_file_registrations());
  // The answers reached the server: a request after them makes sure they were read.
  ASSERT_TRUE(c.send_request("other", nullptr, 5));
  auto msgs = wire();
  std::vector<json> answers;
  // A message from the client without a method can only be a reply, which separates the two
  // answers from the client's own requests and notifications.
  for (const auto& m : msgs)
    if (!m.contains("method")) answers.push_back(m);
  ASSERT_EQ(answers.size(), 2u);
  // Replies carry the id exactly as the server sent it, text for one and a number for the other.
  // The configuration answer is a list of nulls, the registration answer a single null.
  EXPECT_EQ(answers[0], (json{{"jsonrpc", "2.0"}, {"id", "cfg"}, {"result", {nullptr, nullptr, nullptr}}}));
  EXPECT_EQ(answers[1], (json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", nullptr}}));
}

// The function that forms the replies is called directly, with the set of registrations passed in
// and changed by each call.
TEST(ServerRequestResult, RegistrationsAndConfiguration) {
  client::WatchedFileRegistrations regs;
  auto reg = json{{"registrations", {{{"id", "w1"}, {"method", "workspace/didChangeWatchedFiles"}}, {{"id", "o"}, {"method", "x"}}}}};
  EXPECT_TRUE(client::server_request_result("client/registerCapability", reg, regs).is_null());
  // Of the two registrations only w1 names the watched-files method, so the other id is not kept.
  EXPECT_EQ(regs.ids, std::set<std::string>{"w1"});
  // The member name is spelled this way in the protocol itself; correcting the spelling would make
  // the unregistration unrecognisable.
  auto unreg = json{{"unregisterations", {{{"id", "w1"}, {"method", "workspace/didChangeWatchedFiles"}}}}};
  client::server_request_result("client/unregisterCapability", unreg, regs);
  EXPECT_TRUE(regs.ids.empty());
  // Without parameters the answer is a list with one null, whereas an empty item list gives an
  // empty list, so the two cases must stay distinct.
  EXPECT_EQ(client::server_request_result("workspace/configuration", std::nullopt, regs), json::array({nullptr}));
  EXPECT_EQ(client::server_request_result("workspace/configuration", json{{"items", json::array()}}, regs), json::array());
}

// A request that runs out of time has two duties left: telling the server to stop, and making sure
// its answer is not handed to whoever waits next.
TEST_F(FakeProject, TimeoutCancelsAndLateAnswerIsDropped) {
  use("slow_hover");
  ensure();
  ASSERT_EQ(manager->clients.size(), 1u);
  auto& c = only_client();
  // The limit is one second, short enough that the slow answer comes after it.
  auto r = c.send_request("textDocument/hover", Params(json::object()), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timeout: timed out waiting for 'textDocument/hover' response from Custom(\"fake\")");
  // The late answer arrives while the next request waits; it must not be taken for this one.
  auto next = c.send_request("other", nullptr, 5);
  // The request must succeed with null, its own result. Matching by order rather than by id would
  // give it the hover's late answer.
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(next->is_null());
  auto msgs = wire();
  bool cancelled = false;
  // The handshake used id 1, so the hover was 2 and the cancellation has to name 2. Messages
  // without a method yield an empty string here and are passed over.
  for (const auto& m : msgs)
    if (m.value("method", "") == "$/cancelRequest") cancelled = m["params"] == json{{"id", 2}};
  EXPECT_TRUE(cancelled);
}

// When the server dies, its waiting requests must be woken by the lost connection and not by their
// time limit.
TEST_F(FakeProject, ServerExitFailsWaitingRequestAtOnce) {
  use("die_on_hover");
  ensure();
  ASSERT_EQ(manager->clients.size(), 1u);
  auto& c = only_client();
  auto start = std::chrono::steady_clock::now();
  auto r = c.send_request("textDocument/hover", Params(json::object()), 30);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "server not ready: language server Custom(\"fake\") disconnected while waiting for 'textDocument/hover'");
  // The allowance of 20 seconds leaves room for a slow machine and still proves that the wait did
  // not run to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // not the 30 s bound
  // Shutdown of a dead server sends nothing and succeeds.
  EXPECT_TRUE(c.shutdown());
  EXPECT_EQ(c.state(), client::ClientState::Exited);
  // After shutdown the state is Exited, and a notification is refused with that state in the
  // message instead of being written to a closed pipe.
  auto refused = c.send_notification("x", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "server not ready: language server Custom(\"fake\") is not ready (state: Exited)");
}

// One way for the fake server to fail at start-up, with two checks on the recorded text: how the
// reason begins and what it contains somewhere. An empty reason_contains matches any text, because
// searching for an empty string succeeds at once.
struct StartFailure {
  const char* mode;
  const char* reason_start;
  const char* reason_contains;
};

class StartFailures : public FakeProject, public ::testing::WithParamInterface<StartFailure> {};

// Runs once per mode. Each failed start must leave a readable reason, no client and no process,
// and must not be repeated on the next request for the same root.
TEST_P(StartFailures, AreRecordedRememberedAndLeaveNoProcess) {
  const auto& p = GetParam();
  use(p.mode);
  // Shortened before the start so that the mode in which the server never answers ends after about
  // a second.
  manager->initialize_timeout_secs = 1;
  auto r = ensure();
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_TRUE(r.server_keys.empty());
  std::string text = describe_start_status(r.records[0].status);
  // The prefix opens a parenthesis that is closed only after the whole reason, so the text is
  // compared by its beginning and not as a whole.
  EXPECT_TRUE(text.starts_with(std::string("spawn_failed: python3 (server not ready: ") + p.reason_start)) << text;
  EXPECT_NE(text.find(p.reason_contains), std::string::npos) << text;
  EXPECT_TRUE(manager->clients.empty());
  EXPECT_EQ(registry->kill_all(), 0u);  // unregistered and gone
  // Remembered for the root: not tried again.
  fs::remove(log_path);
  // The log was deleted just before, so a server started a second time would create it again. Its
  // absence, together with the unchanged text, shows that the stored failure was returned.
  auto again = ensure();
  EXPECT_EQ(describe_start_status(again.records[0].status), text);
  EXPECT_FALSE(fs::exists(log_path));
}

// The four modes separate a crash with output on stderr, an exit without it, silence and an error
// reply. For exit_init the closing parenthesis follows 'initialize' directly, which shows that no
// stderr section is added when there is none. The last argument names each run after its mode, so
// modes must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, StartFailures,
    ::testing::Values(
        StartFailure{"crash_init", "server crashed during initialize: server not ready: language server Custom(\"fake\") disconnected while waiting for 'initialize'; stderr (last 64 lines):\n  Error: Cannot find module",
                     "Try reinstalling: pnpm install -g python3 --force."},
        StartFailure{"exit_init", "server crashed during initialize: ", "disconnected while waiting for 'initialize')"},
        StartFailure{"silent", "server failed during initialize: timeout: timed out waiting for 'initialize' response from Custom(\"fake\")", ""},
        StartFailure{"error_init", "server failed during initialize: server error -32601: no init", ""}),
    [](const auto& info) { return std::string(info.param.mode); });

// Covers a name that cannot be found, an override that points nowhere and an override that exists
// but cannot be run. The first two are reported as not installed, the last as a failed spawn.
TEST_F(FakeProject, MissingBinaryAndOverrides) {
  use("normal");
  cfg.lsp_servers[0].binary = "qor-no-such-server";
  auto r = ensure();
  EXPECT_EQ(describe_start_status(r.records[0].status), "binary_not_installed: qor-no-such-server");

  // The override wins over a binary that exists; one that does not exist is "not installed".
  cfg.lsp_servers[0].id = "fake-2";
  // The server has a new id by now, and the name of its override variable follows from the id:
  // fake-2 is looked up as QOR_LSP_FAKE_2_BINARY.
  cfg.lsp_servers[0].binary = "python3";
  ::setenv("QOR_LSP_FAKE_2_BINARY", "/nonexistent/py", 1);
  auto o = ensure();
  ::unsetenv("QOR_LSP_FAKE_2_BINARY");
  // The status names the configured binary, not the override path; the path appears only in the
  // longer description below.
  EXPECT_EQ(describe_start_status(o.records[0].status), "binary_not_installed: python3");
  // The variable is already unset at this point, so the path in the text must come from what was
  // recorded at the failed lookup and not from a new look at the environment.
  EXPECT_EQ(describe_start_failures(*manager, file, cfg),
            "python3 is not installed (looked only at '/nonexistent/py', the path QOR_LSP_FAKE_2_BINARY names)");

  // A directory as override is accepted and fails to spawn.
  cfg.lsp_servers[0].id = "fake-3";
  ::setenv("QOR_LSP_FAKE_3_BINARY", root.c_str(), 1);
  auto d = ensure();
  ::unsetenv("QOR_LSP_FAKE_3_BINARY");
  // Only the beginning is compared, which leaves the wording of the system's error open.
  EXPECT_TRUE(describe_start_status(d.records[0].status).starts_with("spawn_failed: python3 (I/O error: ")) ;
  EXPECT_EQ(binary_override_variable("php-intelephense"), "QOR_LSP_PHP_INTELEPHENSE_BINARY");
  // Each character that is not an ASCII letter or digit becomes one underscore, however many bytes
  // it has: the dot gives one, and the two-byte letter and the hyphen give one each, hence L__S.
  EXPECT_EQ(binary_override_variable("my.l\xc3\xa4-s"), "QOR_LSP_MY_L__S_BINARY");
}

// Unlike a failed start, a missing binary is not final for the root: the second request must
// search again and find the program installed in between.
TEST_F(FakeProject, AMissingBinaryIsLookedForAgainAndStartsOnceInstalled) {
  use("normal");
  cfg.lsp_servers[0].binary = "qor-fake-ls";
  EXPECT_EQ(describe_start_status(ensure().records[0].status), "binary_not_installed: qor-fake-ls");
  EXPECT_EQ(describe_start_failures(*manager, file, cfg),
            "qor-fake-ls is not installed (looked in node_modules/.bin, lsp_paths_extra and PATH)");

  // This is the first of the places named in the message above, under the project root.
  const fs::path installed = root / "node_modules" / ".bin" / "qor-fake-ls";
  fs::create_directories(installed.parent_path());
  // The script passes its arguments on to python3, so the fake server runs under the new name, and
  // exec keeps the same pid for later signals. The temporary stream is closed at the end of the
  // statement, so the file is complete before it is started.
  std::ofstream(installed) << "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n";
  // A file made by a stream has no execute permission, and without it the lookup would not accept
  // the file.
  fs::permissions(installed, fs::perms::owner_all);
  auto started = ensure();
  EXPECT_EQ(describe_start_status(started.records[0].status), "ok");
  ASSERT_EQ(started.server_keys.size(), 1u);
  // A successful start has to clear the earlier failure, otherwise the description would go on
  // reporting a missing binary.
  EXPECT_TRUE(manager->spawn_failures.empty());
  EXPECT_EQ(describe_start_failures(*manager, file, cfg), "");
}

// An empty marker list and a list with no match are different cases: the first uses the project
// root, the second starts nothing and reports the markers in their configured order.
TEST_F(FakeProject, NoMarkerFoundIsReportedAndNoMarkersMeansProjectRoot) {
  use("normal", {"absent.marker", "other.marker"});
  auto r = ensure();
  EXPECT_EQ(describe_start_status(r.records[0].status), "no_root_marker (looked for: absent.marker, other.marker)");
  // A missing marker shows up only in the record of this request; nothing is stored as a spawn
  // failure.
  EXPECT_TRUE(manager->spawn_failures.empty());

  use("normal", {});
  auto started = ensure();
  ASSERT_EQ(started.server_keys.size(), 1u);
  EXPECT_EQ(started.server_keys[0].root, root);
}

// A pipe nobody reads fills up and blocks its writer, so the client has to drain stderr all the
// time while keeping only a limited part of it.
TEST_F(FakeProject, StderrFloodNeitherBlocksNorGrowsTheTail) {
  use("flood_stderr");
  ensure();
  ASSERT_EQ(manager->clients.size(), 1u);
  auto& c = only_client();
  // An answer shows that the server got past its flood of output and is still serving.
  ASSERT_TRUE(c.send_request("other", nullptr, 5));
  client::wait_for_stderr(c.stderr_tail());
  std::string tail;
  // The tail is filled independently of the request and may lag behind the answer. The loop asks
  // up to 100 times with 20 ms between, about two seconds, and stops as soon as the expected first
  // line appears.
  for (int i = 0; i < 100 && !tail.starts_with("line 38\n"); ++i) {
    tail = client::stderr_tail_text(c.stderr_tail());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(tail.starts_with("line 38\n")) << tail.substr(0, 40);
  // The overlong line at the end is kept as three dots and 4096 characters, so a single huge line
  // cannot grow the tail either.
  EXPECT_TRUE(tail.ends_with("\n..." + std::string(4096, 'x')));
}

TEST_F(FakeProject, TeardownEndsServersEvenWhenTheyIgnoreSigterm) {
  use("ignore_term");
  ensure();
  ASSERT_EQ(manager->clients.size(), 1u);
  // The pid is copied before teardown, because the client that holds it is destroyed along with
  // its map entry.
  pid_t pid = only_client().pid();
  EXPECT_TRUE(alive(pid));
  // This server ignores SIGTERM, so teardown must go beyond a polite request and the process has
  // to be gone when the call returns.
  shutdown_all(*manager);
  EXPECT_TRUE(manager->clients.empty());
  EXPECT_FALSE(alive(pid));
  // Zero means that the registry no longer holds a process to kill, so teardown also removed the
  // entry.
  EXPECT_EQ(registry->kill_all(), 0u);
}

// Inside a memo, files of one directory and extension share one answer; a file in a directory
// with a root of its own, or of another kind, gets its own: each the answer given without it.
TEST_F(FakeProject, RememberedClientsAreTheAnswersWithoutTheMemo) {
  use("normal");
  // A second server for the same extension whose binary does not exist: each fk file then gets one
  // started and one failed record, and the memo has to reproduce both.
  config::LspServerConfig missing;
  missing.id = "missing";
  missing.extensions = {"fk"};
  missing.binary = "qor-no-such-server-binary";
  missing.root_markers = {"fake.root"};
  cfg.lsp_servers.push_back(missing);
  std::filesystem::create_directories(root / "nested");
  std::ofstream(root / "nested" / "fake.root") << "";
  // Two files of one directory, one under a nested root, one with another extension, and the first
  // file again to hit a remembered answer for certain.
  const std::vector<std::filesystem::path> files = {root / "sub" / "a.fk", root / "sub" / "b.fk",
                                                    root / "nested" / "c.fk", root / "sub" / "d.txt",
                                                    root / "sub" / "a.fk"};
  for (const auto& f : files) std::ofstream(f) << "x";
  // Flattens an answer into strings so that two answers can be compared with ==. Keys come before
  // records, so element 0 is the started server when there is one.
  auto summary = [](const ClientsForFile& c) {
    std::vector<std::string> out;
    for (const auto& k : c.server_keys) out.push_back(k.kind.id() + " " + k.root.string());
    for (const auto& r : c.records) out.push_back(r.server_id + " " + describe_start_status(r.status));
    return out;
  };
  std::vector<std::vector<std::string>> remembered;
  {
    // Remembering lasts as long as this object exists, which is why the block ends before the
    // comparison below.
    const WorkspaceRootMemo memo;
    for (const auto& f : files) remembered.push_back(summary(ensure_clients_for_file(*manager, f, cfg)));
    // A server gone meanwhile is started again for the next file of its directory.
    const ServerKey gone = manager->clients.begin()->first;
    // The key was copied out of the map first, since removing the server erases the entry it was
    // read from.
    remove_server(*manager, gone);
    // The removed client may belong to either root, depending on the order of the map, so one file
    // under each root is asked for.
    ensure_clients_for_file(*manager, root / "sub" / "b.fk", cfg);
    ensure_clients_for_file(*manager, root / "nested" / "c.fk", cfg);
    EXPECT_EQ(manager->clients.count(gone), 1u);
  }
  // The memo is gone here, so these answers are worked out afresh and serve as the reference for
  // the remembered ones.
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(remembered[i], summary(ensure_clients_for_file(*manager, files[i], cfg))) << files[i];
  }
  EXPECT_EQ(remembered[2][0], "fake " + (root / "nested").string());
  // No server handles txt, so the answer has neither a key nor a record.
  EXPECT_TRUE(remembered[3].empty());
  // One client for the project root and one for the nested root; the missing server never gets
  // one.
  EXPECT_EQ(manager->clients.size(), 2u);
}

TEST_F(FakeProject, KillAllReachesRunningServers) {
  use("normal");
  ensure();
  ASSERT_EQ(manager->clients.size(), 1u);
  pid_t pid = only_client().pid();
  // A killed child remains as a zombie until its parent waits for it, so the check that it is gone
  // comes only after the manager has been destroyed.
  EXPECT_EQ(registry->kill_all(), 1u);
  manager.reset();  // reaps it
  EXPECT_FALSE(alive(pid));
}

TEST(FindWorkspaceRoot, MarkersFilesDirectoriesAndExtensions) {
  char tmpl[] = "/tmp/qor-lsp-root-XXXXXX";
  // mkdtemp writes the final name into its argument, so the template is a local array and not a
  // literal. The path is resolved because results are returned resolved and the temporary
  // directory may itself be reached through a link.
  fs::path root = fs::canonical(::mkdtemp(tmpl));
  fs::create_directories(root / "app" / "src");
  fs::create_directories(root / ".git");
  std::ofstream(root / "app" / "App.sln") << "";
  // The walk starts in src, finds nothing, and stops at app, where App.sln matches the second
  // marker.
  EXPECT_EQ(find_workspace_root(root / "app" / "src" / "x.cs", {".slnx", ".sln", ".csproj"}), root / "app");
  // The file does not exist, and its directory still serves as the starting point. The marker here
  // is a directory, .git, matched by its whole name.
  EXPECT_EQ(find_workspace_root(root / "app" / "src" / "missing.sh", {"package.json", ".git"}), root);
  EXPECT_EQ(find_workspace_root(root / "app" / "src", {".git"}), root);  // a directory starts at itself
  // With no markers there is nothing to find; falling back to the project root is up to the
  // caller.
  EXPECT_EQ(find_workspace_root(root / "app" / "x.cs", {}), std::nullopt);
  // "sln" without the dot, or a file named only ".sln"'s stem, is not an extension match.
  EXPECT_EQ(find_workspace_root(root / "app" / "src" / "x.cs", {"sln"}), std::nullopt);
  // Only project-file kinds match by extension: a dot-file marker is a whole name.
  std::ofstream(root / "app" / "lint.oxlintrc") << "";
  std::ofstream(root / "app" / "notes.git") << "";
  std::ofstream(root / "app" / "x.clangd") << "";
  EXPECT_EQ(find_workspace_root(root / "app" / "src" / "x.ts", {".oxlintrc"}), std::nullopt);
  EXPECT_EQ(find_workspace_root(root / "app" / "src" / "x.c", {".clangd"}), std::nullopt);
  // The walk passes notes.git in app and goes on to the real .git directory above; matching by
  // extension would have stopped one level too early.
  EXPECT_EQ(find_workspace_root(root / "app" / "src" / "x.c", {".git"}), root);
  std::ofstream(root / "app" / "Lib.fsproj") << "";
  EXPECT_EQ(find_workspace_root(root / "app" / "src" / "x.fs", {".fsproj"}), root / "app");
  fs::remove_all(root);
}

// Which entries make a directory hold an extension marker: a regular file with more than the
// extension in its name, or a link to one; not a directory, a dangling link or a longer extension.
TEST(FindWorkspaceRoot, ExtensionMarkerEntries) {
  // make creates the entry at its full path and also gets the directory, for cases that need a
  // link target beside it. counts tells whether the entry should make app the root.
  struct Case {
    const char* name;
    std::function<void(const fs::path& entry, const fs::path& dir)> make;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"App.sln", [](const fs::path& e, const fs::path&) { std::ofstream(e) << ""; }, true},
      {"Dir.sln", [](const fs::path& e, const fs::path&) { fs::create_directories(e); }, false},
      {"App.slnx", [](const fs::path& e, const fs::path&) { std::ofstream(e) << ""; }, false},
      {"Link.sln",
       [](const fs::path& e, const fs::path& dir) {
         // The target's name has no extension, so the match can come only from the name of the
         // link, while the target decides whether it is a regular file.
         std::ofstream(dir / "target") << "";
         fs::create_symlink(dir / "target", e);
       },
       true},
      {"Dangling.sln", [](const fs::path& e, const fs::path& dir) { fs::create_symlink(dir / "nowhere", e); }, false},
      {"ToDir.sln",
       [](const fs::path& e, const fs::path& dir) {
         fs::create_directories(dir / "sub");
         fs::create_directory_symlink(dir / "sub", e);
       },
       false},
  };
  for (const auto& c : cases) {
    // Each case has a directory of its own, so one entry cannot satisfy another's search. The
    // template is declared inside the loop because mkdtemp needs the X characters it replaced last
    // time.
    char tmpl[] = "/tmp/qor-lsp-ext-XXXXXX";
    fs::path root = fs::canonical(::mkdtemp(tmpl));
    fs::create_directories(root / "app" / "src");
    c.make(root / "app" / c.name, root / "app");
    const std::optional<fs::path> want = c.counts ? std::optional<fs::path>(root / "app") : std::nullopt;
    // For entries that do not count, the walk continues up to the file system root, so the
    // expected nullopt relies on no sln file lying in /tmp or above.
    EXPECT_EQ(find_workspace_root(root / "app" / "src" / "x.cs", {".sln"}), want) << c.name;
    fs::remove_all(root);
  }
}

// A memo answers for its own request only: a marker made meanwhile is seen once it is gone, and
// different marker lists from one directory are told apart.
TEST(FindWorkspaceRoot, MemoLastsForItsScope) {
  char tmpl[] = "/tmp/qor-lsp-root-XXXXXX";
  fs::path root = fs::canonical(::mkdtemp(tmpl));
  fs::create_directories(root / "app" / "src");
  std::ofstream(root / "package.json") << "{}";
  for (const char* name : {"a.ts", "b.ts"}) std::ofstream(root / "app" / "src" / name) << "";
  {
    const WorkspaceRootMemo memo;
    // The first search stores the answer for this directory and this marker list.
    EXPECT_EQ(find_workspace_root(root / "app" / "src" / "a.ts", {"package.json"}), root);
    std::ofstream(root / "app" / "package.json") << "{}";
    // A nearer package.json exists by now, yet another file of the same directory still gets the
    // outer root, so the answer is kept per directory and not per file.
    EXPECT_EQ(find_workspace_root(root / "app" / "src" / "b.ts", {"package.json"}), root) << "remembered";
    // The same directory with another list must not get the stored root; nullopt shows that the
    // markers are part of what is remembered.
    EXPECT_EQ(find_workspace_root(root / "app" / "src" / "b.ts", {"tsconfig.json"}), std::nullopt);
  }
  // The same question after the memo's end finds the new, nearer marker.
  EXPECT_EQ(find_workspace_root(root / "app" / "src" / "b.ts", {"package.json"}), root / "app");
  fs::remove_all(root);
}

// Inside a memo a path resolves as fs::canonical resolves it: a file through a linked directory,
// a link to a file (its target, not its own name), a directory, a missing file (the same error);
// and sibling directories find the same root as a walk without the memo.
TEST(FindWorkspaceRoot, MemoResolvesAndWalksAsWithoutIt) {
  char tmpl[] = "/tmp/qor-lsp-resolve-XXXXXX";
  fs::path root = fs::canonical(::mkdtemp(tmpl));
  fs::create_directories(root / "real" / "src" / "a");
  fs::create_directories(root / "real" / "src" / "b");
  fs::create_directories(root / "other");
  std::ofstream(root / "real" / "App.sln") << "";
  for (const char* name : {"src/a/x.ts", "src/a/y.ts", "src/b/z.ts"}) std::ofstream(root / "real" / name) << "";
  std::ofstream(root / "other" / "t.ts") << "";
  fs::create_directory_symlink(root / "real", root / "link");
  fs::create_symlink(root / "other" / "t.ts", root / "real" / "src" / "a" / "to_other.ts");
  const std::vector<fs::path> paths = {root / "link" / "src" / "a" / "x.ts", root / "link" / "src" / "a" / "y.ts",
                                       root / "link" / "src" / "a" / "to_other.ts", root / "link" / "src" / "b",
                                       root / "link" / "src" / "a" / "missing.ts", root / "real" / "src" / "b" / "z.ts"};
  // On an error the path is replaced by an empty one, so a pair compares the resolved path or else
  // the mere fact of failure. The kind of error is not compared.
  auto resolve = [](const fs::path& p) {
    std::error_code ec;
    fs::path r = canonical_path(p, ec);
    return std::make_pair(ec ? fs::path() : r, bool(ec));
  };
  std::vector<std::pair<fs::path, bool>> plain;
  std::vector<std::optional<fs::path>> roots;
  // The reference answers are collected before any memo exists; otherwise both sides of the later
  // comparison could share the same mistake.
  for (const auto& p : paths) {
    std::error_code ec;
    fs::path r = fs::canonical(p, ec);
    plain.emplace_back(ec ? fs::path() : r, bool(ec));
    roots.push_back(find_workspace_root(p, {".sln"}));
  }
  {
    const WorkspaceRootMemo memo;
    // The first pass fills the memo and the second reads from it; both have to match the
    // reference.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(resolve(paths[i]), plain[i]) << paths[i];
        EXPECT_EQ(find_workspace_root(paths[i], {".sln"}), roots[i]) << paths[i];
      }
    }
  }
  // These two lines check the reference itself: a path through the linked directory ends in real,
  // and a link to a file resolves to the target in other.
  EXPECT_EQ(roots[0], root / "real");
  EXPECT_EQ(plain[2].first, root / "other" / "t.ts");
  fs::remove_all(root);
}

// PATH, HOME and the current directory belong to the whole process, so they are saved first and
// put back at the end.
TEST(FindExecutableOnPath, EntriesHomeAndDirectoryNames) {
  char tmpl[] = "/tmp/qor-lsp-path-XXXXXX";
  fs::path dir = fs::canonical(::mkdtemp(tmpl));
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "home" / "bin");
  fs::create_directories(dir / "c" / "tool");  // a directory carrying the name
  auto make = [](const fs::path& p, bool exec) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, exec ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  };
  make(dir / "a" / "tool", false);
  make(dir / "b" / "tool", true);
  make(dir / "home" / "bin" / "hometool", true);
  fs::create_symlink(dir / "b" / "tool", dir / "a" / "linked");

  const char* old_path = std::getenv("PATH");
  const char* old_home = std::getenv("HOME");
  // Copied into strings at once, because the pointers from getenv may become invalid when setenv
  // changes the same variable. Later old_home is only tested for null.
  std::string saved_path = old_path ? old_path : "", saved_home = old_home ? old_home : "";
  auto cwd = fs::current_path();
  fs::current_path(dir);

  ::setenv("PATH", ((dir / "c").string() + ":" + (dir / "a").string() + ":" + (dir / "b").string()).c_str(), 1);
  // The directory in c and the file without execute permission in a carry the right name and must
  // both be skipped, which leaves b although it comes last.
  EXPECT_EQ(process::find_executable_on_path("tool"), dir / "b" / "tool");
  // The link is returned under its own path, not that of its target, because some programs act on
  // the name they are started by.
  EXPECT_EQ(process::find_executable_on_path("linked"), dir / "a" / "linked");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("PATH", "~/bin", 1);
  // A leading tilde in an entry is expanded with HOME by the lookup itself, as no shell is
  // involved here.
  EXPECT_EQ(process::find_executable_on_path("hometool"), dir / "home" / "bin" / "hometool");
  ::setenv("PATH", "/nonexistent::", 1);  // empty entries are the current directory
  EXPECT_EQ(process::find_executable_on_path("b/tool"), dir / "b" / "tool");
  // A leading dot component disappears from the result, while the two dots in the next case are
  // kept as written and not resolved.
  EXPECT_EQ(process::find_executable_on_path("./b/tool"), dir / "b" / "tool");
  EXPECT_EQ(process::find_executable_on_path("../" + dir.filename().string() + "/b/tool"),
            dir / ".." / dir.filename() / "b" / "tool");
  ::unsetenv("PATH");
  // Without PATH a plain name cannot be found, but an absolute path is still accepted because it
  // needs no search.
  EXPECT_EQ(process::find_executable_on_path("tool"), std::nullopt);
  EXPECT_EQ(process::find_executable_on_path((dir / "b" / "tool").string()), dir / "b" / "tool");

  // The current directory is left before its tree is deleted, so that later tests do not run in a
  // directory that no longer exists.
  fs::current_path(cwd);
  ::setenv("PATH", saved_path.c_str(), 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qor::lsp::manager
