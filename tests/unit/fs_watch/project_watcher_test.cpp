// The watcher thread: a failed start reported once, a stale watcher silent, a new generation
// ending a running one.
#include "fs_watch/project_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "bridge_test_support.h"
#include "storage_test_support.h"

namespace qor::fs_watch {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Runs the watcher thread over `root` and returns what its channel carried until it closed.
std::vector<fs_watch::Result> run_thread(WatcherSetup setup, const std::function<void()>& meanwhile = {}) {
  auto [tx, rx] = make_channel<fs_watch::Result>();
  std::jthread t(file_watcher_thread, std::move(setup), std::move(tx));
  if (meanwhile) meanwhile();
  std::vector<fs_watch::Result> out;
  while (auto r = rx.recv()) out.push_back(std::move(*r));
  t.join();
  return out;
}

TEST(FileWatcherThread, WatchLimitIsOneInitErrorThenAClosedChannel) {
  TempDir dir;
  for (const char* d : {"a", "b"}) fs::create_directories(dir / d);
  test::LogCapture log("qor::commands::configure=debug");
  WatcherSetup setup;
  setup.root = dir.path();
  setup.generation = raise_watcher_generation();
  setup.max_watches = 2;
  auto out = run_thread(std::move(setup));
  ASSERT_EQ(out.size(), 1u);
  const auto& err = std::get<fs_watch::Error>(out[0]);
  EXPECT_TRUE(err.message.starts_with("watcher init failed: inotify watch limit reached")) << err.message;
  EXPECT_TRUE(err.paths.empty());
  EXPECT_TRUE(test::LogCapture::any_contains("— callers will work with stale data"));
}

TEST(FileWatcherThread, StaleWatcherFailsSilently) {
  TempDir dir;
  WatcherSetup setup;
  setup.root = dir / "missing";
  setup.generation = raise_watcher_generation();
  raise_watcher_generation();
  EXPECT_TRUE(run_thread(std::move(setup)).empty());
}

TEST(FileWatcherThread, NewGenerationEndsARunningWatcher) {
  TempDir dir;
  test::LogCapture log("info");
  WatcherSetup setup;
  setup.root = dir.path();
  setup.generation = raise_watcher_generation();
  auto out = run_thread(std::move(setup), [] {
    while (!test::LogCapture::any_contains("watcher started: ")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    raise_watcher_generation();
  });
  EXPECT_TRUE(out.empty());
}

TEST(ProjectWatcher, TheSlotsEndStopsAndJoinsItsWatcher) {
  TempDir dir;
  test::LogCapture log("info");
  auto watcher = std::make_unique<ProjectWatcher>();
  WatcherSetup setup;
  setup.root = dir.path();
  watcher->start(std::move(setup));
  while (!test::LogCapture::any_contains("watcher started: ")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Receiver<Result> rx = std::move(watcher->rx);
  watcher.reset();
  // The thread held the only sender: a closed channel means it has ended, not just gone stale.
  EXPECT_FALSE(rx.recv());
}

}  // namespace
}  // namespace qor::fs_watch
