// bash_kill answers once the task's group is gone: the output is read, compressed and reported
// by the watchdog afterwards, never on the thread that answers (with eight fast writers around,
// compressing their captures there held answers for many seconds).
#include "commands/bash_kill.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "bash_background/module.h"
#include "context/context.h"
#include "temp_dir.h"
#include "../bash_background/task_test_support.h"

namespace qor::commands::bash_kill {
namespace {
namespace fs = std::filesystem;
namespace bb = bash_background;
using bb::test_support::eventually;
using bb::test_support::read_all;

TEST(BashKill, TheAnswerDoesNotWaitForTheOutputToBeCompressed) {
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched" : "unwatched");
    test::TempDir dir;
    fs::create_directories(dir / "proj");
    context::AppContext ctx;
    const auto& registry = ctx.module<bb::Module>().registry;
    std::mutex mu;
    std::vector<std::thread::id> compressed_on;
    registry->set_compression_hook([&](std::string_view, std::string output, compress::TaskFacts) {
      std::lock_guard lk(mu);
      compressed_on.push_back(std::this_thread::get_id());
      compress::CompressResult r;
      r.text = std::move(output);
      return r;
    });
    bb::SpawnRequest spawn;
    spawn.command = "printf 'out\\n'; exec sleep 30";
    bb::SpawnSettings settings;
    settings.project_root = dir / "proj";
    settings.storage_root = dir / "store";
    auto started = registry->spawn(spawn, settings);
    ASSERT_TRUE(started);
    const auto task = registry->get(started->task_id);
    ASSERT_TRUE(eventually([&] { return read_all(task->paths.stdout) == "out\n"; }));
    if (watched) {
      ASSERT_TRUE(registry->add_output_watch(started->task_id, std::string("NEVER"), std::nullopt, true));
    }

    protocol::RawRequest req;
    req.id = "k";
    req.command = "bash_kill";
    const auto resp = handle(req, BashKillParams{started->task_id}, ctx);
    ASSERT_TRUE(resp.is_success) << resp.data.dump();
    EXPECT_EQ(resp.data["status"], "killed");
    // The answer shows the capture as it stands, and where to read all of it.
    EXPECT_EQ(resp.data["output_preview"], "out\n");
    EXPECT_EQ(resp.data["output_path"], task->paths.stdout.string());
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(std::count(compressed_on.begin(), compressed_on.end(), std::this_thread::get_id()), 0);
    }
    // The completion still comes, built elsewhere.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(mu);
      return !compressed_on.empty();
    }));
    std::lock_guard lk(mu);
    EXPECT_NE(compressed_on.front(), std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace qor::commands::bash_kill
