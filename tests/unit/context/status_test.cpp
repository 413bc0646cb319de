// The status snapshot's computed parts (compression blocks from the state database, disk sizes)
// and the notifier's one-frame-per-burst rule.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "bridge_test_support.h"
#include "context/context.h"
#include "context/status.h"
#include "db/state_db.h"
#include "storage/project_key.h"

namespace qor::context {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// Checks the numbers in a status snapshot and the frames that announce it. Compression totals come
// from rows inserted into a real state database, and disk sizes from a small tree with links. The
// notifier is given a real pipe, so the test sees the exact bytes a burst of snapshots produces.
TEST(StatusSnapshot, CompressionBlocksCountTheirOwnRows) {
  TempDir t;
  fs::create_directory(t.path() / "proj");
  AppContext ctx;
  ctx.config.project_root = t.path() / "proj";
  ctx.config.storage_dir = t.path() / "store";
  ctx.project.root = t.path() / "proj";
  ctx.project.harness = config::Harness::Pi;
  auto db = db::open_shared(t.path() / "store");
  ASSERT_TRUE(db);
  ctx.set_state_db(db);
  const std::string key = storage::project_cache_key(t.path() / "proj");
  struct Row {
    const char* harness;
    const char* session;
    std::string project;
    int original, compressed;
  };
  // The last two rows differ from the first only in harness or in project, and their 1000 original
  // tokens would show at once in a total that failed to filter on either.
  const Row rows[] = {{"pi", "s1", key, 100, 40}, {"pi", "s2", key, 10, 30},  // compressed > original
                      {"opencode", "s1", key, 1000, 1}, {"pi", "s1", "otherproject0000", 1000, 1}};
  {
    // The guard lives in its own block so that the database is unlocked before build_snapshot
    // runs.
    auto g = db->lock();
    ASSERT_TRUE(g);
    for (const auto& r : rows) {
      auto done = g->conn().execute(
          "INSERT INTO compression_events (harness, session_id, project_key, tool, compressor, original_bytes, "
          "compressed_bytes, original_tokens, compressed_tokens, created_at) VALUES (?1, ?2, ?3, 'bash', 'git', 0, 0, ?4, ?5, 0)",
          {std::string_view(r.harness), std::string_view(r.session), std::string_view(r.project),
           std::int64_t{r.original}, std::int64_t{r.compressed}});
      ASSERT_TRUE(done) << done.error().message;
    }
  }
  auto snap = build_snapshot(ctx, "s2");
  // The two matching rows give 100 + 10 = 110 original and 40 + 30 = 70 compressed tokens. Savings
  // are the difference of the totals, 40; summing each row's savings with a floor of zero would
  // give 60.
  EXPECT_EQ(snap["compression"]["project"],
            (nlohmann::json{{"compressed_tokens", 70}, {"events", 2}, {"original_tokens", 110}, {"savings_tokens", 40}}));
  // Session s2 grew from 10 to 30 tokens, and its savings are reported as 0 rather than -20.
  EXPECT_EQ(snap["compression"]["session"],
            (nlohmann::json{{"compressed_tokens", 30}, {"events", 1}, {"original_tokens", 10}, {"savings_tokens", 0}}));
  EXPECT_EQ(snap["disk"]["project_cache_key"], key);
}

TEST(StatusSnapshot, DirSizeCountsRegularFilesAndNeverFollowsLinks) {
  TempDir t;
  fs::create_directories(t.path() / "d" / "sub");
  std::ofstream(t.path() / "d" / "a") << "12345";
  std::ofstream(t.path() / "d" / "sub" / "b") << "123";
  std::ofstream(t.path() / "big") << std::string(1000, 'x');
  fs::create_symlink(t.path() / "big", t.path() / "d" / "link");
  fs::create_directory_symlink(t.path(), t.path() / "d" / "loop");
  // Only 5 + 3 bytes count. Following "link" would add 1000, and "loop" leads back to the
  // directory above.
  EXPECT_EQ(dir_size(t.path() / "d"), 8u);
  EXPECT_EQ(dir_size(t.path() / "missing"), 0u);
}

TEST(StatusNotifier, ABurstBecomesOneFrameWithTheLastSnapshot) {
  test::Pipe out;
  auto writer = std::make_shared<bridge::StdoutWriter>(out.write_fd);
  auto sinks = std::make_shared<bridge::FrameSinkSlot>();
  sinks->install(bridge::make_frame_sink(writer, std::make_shared<std::atomic<bool>>(false)));
  StatusNotifier notifier(sinks);
  for (int i = 1; i <= 3; ++i) {
    notifier.publish(nlohmann::json{{"n", i}, {"session", {{"id", "x"}}}, {"compression", {{"project", 1}, {"session", 2}}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::string got;
  // Waits up to ten seconds for the frame, stopping at the first bytes, so a slow machine does not
  // fail the test.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    got = out.read_available();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // no second frame follows
  got += out.read_available();
  // Only the last snapshot, n = 3, arrives, without its session parts at either level and with a
  // null session_id.
  EXPECT_EQ(got,
            "{\"type\":\"status_changed\",\"session_id\":null,\"snapshot\":{\"compression\":{\"project\":1},\"n\":3}}\n");
}

}  // namespace
}  // namespace qor::context
