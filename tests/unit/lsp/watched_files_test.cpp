// Which changed paths the servers hear of as watched files, the events made of them, and their
// delivery to a server that registered for them.

#include "lsp/watched_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fake_project.h"
#include "support/paths.h"

namespace qor::lsp::manager {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Follows a changed path from the decision whether servers should hear of it, through the event
// made of it, to the notification a fake server receives. The filter looks at the file name and at
// the directories below the project root. An event's type comes from the change record when that
// is readable, and otherwise from whether the file is on disk. The delivery test polls, because
// the registration and the notification arrive asynchronously.
TEST(WatchedConfigFile, FilterTable) {
  struct Case {
    const char* path;
    const char* root;  // "" for none
    bool accepted;
  } cases[] = {
      {"/p/package.json", "", true},
      {"/p/web/node_modules/x/package.json", "/p", false},
      {"/p/dist/tsconfig.json", "/p", false},
      // Only the components below the root count: a project inside a "build" directory.
      {"/srv/build/app/package.json", "/srv/build/app", true},
      {"/srv/build/app/dist/package.json", "/srv/build/app", false},
      {"/srv/build/app/package.json", "", false},
      {"/p/package-lock.json", "", false},
      {"/p/yarn.lock", "", false},
      {"/p/Cargo.lock", "", false},
      {"/p/go.sum", "", false},
      {"/p/composer.lock", "", true},
      {"/p/mix.lock", "", true},
      {"/p/tsconfig.build.json", "", true},
      {"/p/tsconfig.json", "", true},
      {"/p/my-tsconfig.json", "", false},
      {"/p/tsconfig.jsonc", "", false},
      {"/p/TSCONFIG.JSON", "", false},
      {"/p/src/main.rs", "", false},
      {"/p/README.md", "", false},
      {"/p/Cargo.toml", "", true},
      {"/p/go.mod", "", true},
  };
  for (const auto& c : cases) {
    std::optional<fs::path> root;
    if (*c.root) root = c.root;
    // Without a root the whole path is looked at, so /srv/build/app/package.json is refused for
    // its build directory, while with /srv/build/app as root it passes.
    EXPECT_EQ(is_watched_config_file(c.path, root), c.accepted) << c.path << " root " << c.root;
  }
  // Names in the list are matched against the whole file name, so ts accepts a/ts but not a/x.ts,
  // and a listed name passes even below node_modules.
  EXPECT_TRUE(accepts_watched_path("a/b/custom.lsprc", {"custom.lsprc"}));
  EXPECT_TRUE(accepts_watched_path("node_modules/custom.lsprc", {"custom.lsprc"}));
  EXPECT_FALSE(accepts_watched_path("a/x.ts", {"ts"}));
  EXPECT_TRUE(accepts_watched_path("a/ts", {"ts"}));
}

TEST(WatchedConfigFile, EventsTypedByRecordOrExistence) {
  char tmpl[] = "/tmp/qor-watched-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  std::ofstream(dir / "go.mod") << "module x";
  // package.json was not created, so it is reported as deleted; a.rs is not a configuration file
  // and is dropped.
  auto by_path = collect_watched_config_paths({dir / "go.mod", dir / "package.json", dir / "a.rs"}, {});
  ASSERT_EQ(by_path.size(), 2u);
  EXPECT_EQ(by_path[0].change_type, FileChangeType::Changed);
  EXPECT_EQ(by_path[1].change_type, FileChangeType::Deleted);

  const std::string gomod = (dir / "go.mod").string();
  // Of the six records three become events: the numeric path, the bare string and x.py are
  // dropped. DELETED wins over the file still being on disk.
  json records = json::array({{{"path", gomod}, {"type", "Created"}}, {{"path", gomod}, {"type", "cReated"}},
                              {{"path", gomod}, {"type", "DELETED"}}, {{"path", 7}}, "go.mod",
                              {{"path", (dir / "x.py").string()}}});
  auto events = watched_file_events(records, {});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].change_type, FileChangeType::Created);
  EXPECT_EQ(events[1].change_type, FileChangeType::Changed);  // unknown casing: by existence
  EXPECT_EQ(events[2].change_type, FileChangeType::Deleted);
  fs::remove_all(dir);
}

TEST(WatchedConfigFile, MissingTailIsReattachedToTheResolvedAncestor) {
  char tmpl[] = "/tmp/qor-watched-XXXXXX";
  fs::path real = fs::canonical(::mkdtemp(tmpl));
  fs::path link = real.string() + "-link";
  fs::create_directory_symlink(real, link);
  // Only link exists, so it is resolved to real and the missing gone/package.json is appended as
  // it stands.
  EXPECT_EQ(paths::canonical_or_existing_ancestor_joined(link / "gone" / "package.json"), real / "gone" / "package.json");
  fs::remove(link);
  fs::remove_all(real);
}

using WatchedDelivery = fakes::FakeProject;

TEST_F(WatchedDelivery, OnlyRegisteredServersUnderTheRootHear) {
  use("ask_client");  // registers for watched files after "initialized"
  ASSERT_EQ(ensure().server_keys.size(), 1u);
  // The registration arrives on the reader thread shortly after the handshake.
  for (int i = 0; i < 500 && !only_client().has_watched_file_registrations(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  send_watched_file_changes(*manager, {{root / "package.json", FileChangeType::Created},
                                       {"/elsewhere/go.mod", FileChangeType::Deleted}});
  std::vector<json> got;
  // Waits about five seconds at most, 500 tries of 10 ms, and leaves at the first notification.
  for (int i = 0; i < 500 && got.empty(); ++i) {
    got = sent("workspace/didChangeWatchedFiles");
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(got.size(), 1u);
  // The change under /elsewhere must be missing; 1 is the protocol's number for a created file.
  EXPECT_EQ(got[0]["params"], (json{{"changes", {{{"type", 1}, {"uri", "file://" + (root / "package.json").string()}}}}}));
}

}  // namespace
}  // namespace qor::lsp::manager
