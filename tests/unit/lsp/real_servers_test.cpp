// The handshake and a hover against real servers: clangd (apt) and typescript-language-server
// (pinned in tools/). Skipped only when the bootstrap has not installed them.

#include "lsp/events.h"
#include "lsp/manager.h"
#include "lsp/position.h"
#include "lsp/post_edit.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include "test_paths.h"

namespace qor::lsp::manager {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tools directory is found two levels above the fixtures. A trailing slash on fixtures_dir()
// would use up one of the parent_path() calls and give the wrong directory.
const fs::path kToolsBin = fs::path(::qor::test::fixtures_dir()).parent_path().parent_path() / "tools/node_modules/.bin";

// The name serves twice: it is compared with the server_id of the start records and becomes the
// test's name suffix, so it must be the server's exact id and hold only characters googletest
// accepts.
struct RealCase {
  const char* name;
  const char* binary;
  const char* file;
  const char* text;
  const char* language_id;
  const char* marker;
  std::uint32_t line, character;  // one-based, on a use of a declared name
  const char* expect_in_hover;
};

class RealServer : public ::testing::TestWithParam<RealCase> {};

// Runs one server through its whole life: start by file, check the handshake result, open the
// document, hover on a name, shut down, and prove that the process is gone.
TEST_P(RealServer, HandshakeHoverAndCleanShutdown) {
  const auto& c = GetParam();
  config::Config cfg;
  cfg.lsp_paths_extra = {kToolsBin};
  // The lookup uses the same extra paths that the configuration hands to the manager. Skipping
  // here, before the temporary directory is made, leaves nothing to clean up.
  if (!find_local_binary(c.binary, std::nullopt, cfg.lsp_paths_extra)) GTEST_SKIP() << c.binary << " not installed";
  char tmpl[] = "/tmp/qor-lsp-real-XXXXXX";
  // mkdtemp writes the final name into its argument, so the template must be a writable array.
  // canonical() removes symlinks from the root, so the file path and the URI built from it contain
  // none.
  fs::path root = fs::canonical(::mkdtemp(tmpl));
  // The stream is a temporary that is closed at the end of the statement, so the marker is on disk
  // before a server starts. tsconfig.json needs a JSON object; the other marker may be empty.
  std::ofstream(root / c.marker) << (std::string(c.marker) == "tsconfig.json" ? "{}" : "");
  fs::path file = root / c.file;
  std::ofstream(file) << c.text;
  cfg.project_root = root;

  // Held outside the manager's scope so that it can still be asked for survivors after the manager
  // is destroyed.
  auto registry = std::make_shared<ChildRegistry>();
  {
    LspManager manager(registry);
    auto r = ensure_clients_for_file(manager, file, cfg);
    // Other servers of the file (oxlint, biome for TypeScript) are not installed here.
    auto rec = std::find_if(r.records.begin(), r.records.end(), [&](const auto& x) { return x.server_id == c.name; });
    ASSERT_NE(rec, r.records.end());
    ASSERT_EQ(describe_start_status(rec->status), "ok");
    // The started status carries the key under which the manager keeps the client. The check for
    // "ok" comes first, because std::get throws on a status of another kind.
    auto& client = *manager.clients.at(std::get<StartedStatus>(rec->status).key);
    EXPECT_EQ(client.state(), client::ClientState::Ready);
    ASSERT_TRUE(client.pull_diagnostics);

    auto uri = uri_from_path(file);
    ASSERT_TRUE(uri);
    // The document is opened before the hover, as the protocol expects. The text sent is the same
    // as the one on disk.
    ASSERT_TRUE(client.send_notification(
        "textDocument/didOpen",
        Params(json{{"textDocument", {{"uri", *uri}, {"languageId", c.language_id}, {"version", 1}, {"text", c.text}}}})));
    auto pos = lsp::position::text_document_position(file, c.line, c.character);
    ASSERT_TRUE(pos);
    // A fresh server may answer null while it still loads the project; ask again a few times.
    std::string hover;
    // The empty string does not contain the name, so the first request is always sent. Up to 20
    // tries with 250 ms between them add at most 5 seconds of sleep to the time the requests take.
    for (int i = 0; i < 20 && hover.find(c.expect_in_hover) == std::string::npos; ++i) {
      auto h = client.send_request("textDocument/hover", *pos, 30);
      ASSERT_TRUE(h) << h.error().message();
      hover = h->dump();
      if (hover.find(c.expect_in_hover) == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_NE(hover.find(c.expect_in_hover), std::string::npos) << hover;
    // Read before the shutdown, since `client` refers to an object the manager owns and should not
    // be relied on afterwards.
    pid_t pid = client.pid();
    shutdown_all(manager);
    // Signal 0 delivers nothing and only asks whether the process exists. An exited child that was
    // not yet reaped would still answer 0, so this also proves that it was waited for.
    EXPECT_NE(::kill(pid, 0), 0);
  }
  // No live group may be left registered after a clean shutdown.
  EXPECT_EQ(registry->kill_all(), 0u);
  fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RealServer,
    ::testing::Values(RealCase{"clangd", "clangd", "main.cpp", "int answer_value = 42;\nint use() { return answer_value; }\n",
                               "cpp", "compile_flags.txt", 2, 21, "answer_value"},
                      RealCase{"typescript", "typescript-language-server", "a.ts",
                               "const answerValue: number = 42;\nexport const y = answerValue;\n", "typescript",
                               "tsconfig.json", 2, 18, "answerValue"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::lsp::manager

namespace qor::lsp::manager {
namespace {

struct EditCase {
  const char* name;
  const char* binary;
  const char* marker;
  const char* marker_text;
  const char* file;
  const char* good;
  const char* bad;
  const char* expect_in_message;
};

class RealEdit : public ::testing::TestWithParam<EditCase> {};

// An edit that breaks the file reaches the post-edit wait as the server's error for the new text,
// and the fix clears it.
TEST_P(RealEdit, ErrorOfTheNewTextThenCleared) {
  const auto& c = GetParam();
  config::Config cfg;
  cfg.lsp_paths_extra = {kToolsBin};
  if (!find_local_binary(c.binary, std::nullopt, cfg.lsp_paths_extra)) GTEST_SKIP() << c.binary << " not installed";
  char tmpl[] = "/tmp/qor-lsp-edit-XXXXXX";
  fs::path root = fs::canonical(::mkdtemp(tmpl));
  std::ofstream(root / c.marker) << c.marker_text;
  fs::path file = root / c.file;
  std::ofstream(file) << c.good;
  cfg.project_root = root;
  // Both would also serve the .ts file. With them off, one server alone decides the pending list
  // and the diagnostics checked below.
  cfg.disabled_lsp = {"oxlint", "biome"};
  {
    LspManager manager(std::make_shared<ChildRegistry>());
    // The broken text replaces the good one on disk before the wait, so the file and the text
    // handed over agree when the server starts.
    std::ofstream(file, std::ios::trunc) << c.bad;
    // No client exists yet, so this first call also covers starting the server.
    auto r = wait_for_post_edit_diagnostics(manager, file, c.bad, cfg, std::chrono::seconds(30));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->pending_servers.empty());
    // The TypeScript server publishes its syntax and its type results apart; under load the first,
    // empty, can come alone and end the wait. The type error must still follow.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (r->diagnostics.empty()) {
      std::optional<client::LspEvent> ev;
      // The deadline is fixed before the loop, so all events together get 30 seconds, not 30 each.
      // Anything but a value ends the loop, and the assertion after it then reports the missing
      // error.
      if (manager.event_receiver.recv_until(until, ev) != RecvStatus::Value) break;
      // The event has to be stored first, because the next line reads the diagnostics back from
      // the manager's store, not from the event.
      handle_publish_diagnostics(manager, *ev);
      // Each entry overwrites the one before it, which is enough here because a single server is
      // enabled for the file.
      for (const auto& [key, entry] : manager.diagnostics.entries_for_file(file)) r->diagnostics = entry->diagnostics;
    }
    ASSERT_FALSE(r->diagnostics.empty());
    EXPECT_EQ(r->diagnostics[0].severity, diagnostics::StoredSeverity::Error);
    EXPECT_NE(r->diagnostics[0].message.find(c.expect_in_message), std::string::npos) << r->diagnostics[0].message;
    EXPECT_EQ(r->diagnostics[0].line, 2u);

    std::ofstream(file, std::ios::trunc) << c.good;
    // The same manager and server are used again, so this shows that the stored error is replaced
    // by the empty result for the new text.
    r = wait_for_post_edit_diagnostics(manager, file, c.good, cfg, std::chrono::seconds(30));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->pending_servers.empty());
    EXPECT_TRUE(r->diagnostics.empty());
    // The server is stopped before its project directory is removed.
    shutdown_all(manager);
  }
  fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RealEdit,
    ::testing::Values(EditCase{"clangd", "clangd", "compile_flags.txt", "-std=c++20", "main.cpp",
                               "int f() {\n  return 1;\n}\n", "int f() {\n  return missing_name;\n}\n", "missing_name"},
                      EditCase{"typescript", "typescript-language-server", "tsconfig.json", "{}", "a.ts",
                               "export const n = 1;\nexport const m: number = n;\n",
                               "export const n = 1;\nexport const m: string = n;\n", "not assignable"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::lsp::manager
