#include "fs_watch/project_watcher.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "support/log.h"

namespace qor::fs_watch {
namespace fs = std::filesystem;

namespace {

// The watcher is started by configure, and its lines are filtered under configure's target.
constexpr std::string_view kTarget = "qor::commands::configure";
constexpr auto kKeepAliveCheck = std::chrono::milliseconds(50);

std::atomic<std::uint64_t> g_watcher_generation{0};

}  // namespace

std::uint64_t raise_watcher_generation() { return g_watcher_generation.fetch_add(1) + 1; }

void file_watcher_thread(std::stop_token stop, WatcherSetup setup, Sender<Result> tx) {
  log_ctx::set_session(setup.session);
  auto current = [&] { return g_watcher_generation.load() == setup.generation && !stop.stop_requested(); };
  auto failed = std::make_shared<std::atomic<bool>>(false);
  // A stop during the set-up walk enters no further directory, so it ends within one directory.
  setup.watch_dir = [stop, inner = std::move(setup.watch_dir)](const fs::path& dir) {
    return !stop.stop_requested() && (!inner || inner(dir));
  };

  std::string failure;
  auto notifier = Notifier::create(
      [tx, failed](Result r) {
        if (std::holds_alternative<Error>(r)) failed->store(true);
        tx.send(std::move(r));  // a receiver that is gone simply loses it
      },
      Options{setup.watch_dir, setup.max_watches});
  if (!notifier) {
    failure = notifier.error();
  } else if (auto r = (*notifier)->watch(setup.root, true); !r) {
    failure = r.error();
  } else {
    for (const auto& f : setup.extra_files) {
      struct stat st;
      if (::stat(f.c_str(), &st) != 0) continue;  // vanished since the start
      if (auto w = (*notifier)->watch(f, false); !w) {
        failure = w.error();
        break;
      }
    }
  }

  if (!failure.empty()) {
    if (notifier) notifier->reset();  // gives back the watches added so far
    if (current()) {
      log::debug(kTarget, "watcher init failed: {} — callers will work with stale data", failure);
      tx.send(Error{"watcher init failed: " + failure, {}});
    }
    return;
  }
  if (current() && log::enabled(log::Level::Info, kTarget)) log::info(kTarget, "watcher started: {}", setup.root.string());
  std::mutex mu;
  std::condition_variable_any wake;  // only a stop request wakes it early
  std::unique_lock lock(mu);
  while (current() && !failed->load()) wake.wait_for(lock, stop, kKeepAliveCheck, [] { return false; });
}

void ProjectWatcher::start(WatcherSetup setup) {
  setup.generation = raise_watcher_generation();
  auto [tx, new_rx] = make_channel<Result>();
  rx = std::move(new_rx);
  // Replacing the thread stops the previous watcher and waits for it.
  thread_ = std::jthread(file_watcher_thread, std::move(setup), std::move(tx));
}

void ProjectWatcher::stop() {
  raise_watcher_generation();
  thread_ = std::jthread();  // stops the thread and waits for it
  rx = Receiver<Result>();
}

// Every kind the notifier reports is a change worth handling: access events are never asked for,
// and inotify reports a permission change and a touch alike, so attribute changes count.
Drained ProjectWatcher::take_queued() {
  Drained d;
  for (;;) {
    std::optional<Result> item;
    const RecvStatus status = rx.try_recv(item);
    if (status == RecvStatus::Timeout) return d;
    if (status == RecvStatus::Closed) {
      d.failure = "watcher channel disconnected";
      return d;
    }
    if (const auto* err = std::get_if<Error>(&*item)) {
      d.failure = err->display();
      return d;
    }
    for (auto& p : std::get<Event>(*item).paths) d.paths.push_back(std::move(p));
  }
}

}  // namespace qor::fs_watch
