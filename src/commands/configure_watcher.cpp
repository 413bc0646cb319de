#include "commands/configure_watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "context/context.h"
#include "context/ignore_matcher.h"
#include "context/paths.h"
#include "ignore/rules.h"
#include "support/log.h"
#include "search_index/skip_heavy_dir.h"

namespace qor::commands::configure {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qor::commands::configure";
constexpr auto kKeepAliveCheck = std::chrono::milliseconds(50);

std::atomic<std::uint64_t> g_watcher_generation{0};

bool watcher_disabled() {
  const char* v = std::getenv("QOR_TEST_DISABLE_FILE_WATCHER");
  return v && std::string_view(v) == "1";
}

bool is_regular_file_now(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<fs::path> extra_watched_files(const context::AppContext& ctx, const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& f : {ctx.watched_global_excludes, std::optional(context::git_exclude_file(ctx.git_common_dir, root))}) {
    if (f && is_regular_file_now(*f)) out.push_back(*f);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::uint64_t raise_watcher_generation() { return g_watcher_generation.fetch_add(1) + 1; }

fs_watch::DirFilter project_watch_filter(std::shared_ptr<const context::IgnoreMatcher> matcher) {
  return [matcher = std::move(matcher)](const fs::path& dir) {
    ignore::Entry entry;
    entry.path = dir.string();
    entry.type = ignore::FileType::Dir;
    if (!search_index::skip_heavy_dir(entry)) return false;
    // Only the directory's own name: the root may well sit below a "target" directory.
    if (context::has_excluded_component(dir.filename())) return false;
    return !(matcher && matcher->matched_path_or_any_parents(dir, true) == ignore::Match::Ignore);
  };
}

void file_watcher_thread(std::stop_token stop, WatcherSetup setup, Sender<fs_watch::Result> tx) {
  log_ctx::set_session(setup.session);
  auto current = [&] { return g_watcher_generation.load() == setup.generation && !stop.stop_requested(); };
  auto failed = std::make_shared<std::atomic<bool>>(false);
  // A stop during the set-up walk enters no further directory, so it ends within one directory.
  setup.watch_dir = [stop, inner = std::move(setup.watch_dir)](const fs::path& dir) {
    return !stop.stop_requested() && (!inner || inner(dir));
  };

  std::string failure;
  auto notifier = fs_watch::Notifier::create(
      [tx, failed](fs_watch::Result r) {
        if (std::holds_alternative<fs_watch::Error>(r)) failed->store(true);
        tx.send(std::move(r));  // a receiver that is gone simply loses it
      },
      fs_watch::Options{setup.watch_dir, setup.max_watches});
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
      tx.send(fs_watch::Error{"watcher init failed: " + failure, {}});
    }
    return;
  }
  if (current() && log::enabled(log::Level::Info, kTarget)) log::info(kTarget, "watcher started: {}", setup.root.string());
  std::mutex mu;
  std::condition_variable_any wake;  // only a stop request wakes it early
  std::unique_lock lock(mu);
  while (current() && !failed->load()) wake.wait_for(lock, stop, kKeepAliveCheck, [] { return false; });
}

void stop_file_watcher(context::AppContext& ctx) {
  raise_watcher_generation();
  ctx.file_watcher = std::jthread();  // stops the thread and waits for it
  ctx.file_watch_rx = Receiver<fs_watch::Result>();
}

void start_file_watcher(context::AppContext& ctx, const fs::path& root) {
  if (watcher_disabled()) return;
  ctx.watched_global_excludes = ignore::global_excludes_file(root);
  WatcherSetup setup;
  setup.root = root;
  setup.extra_files = extra_watched_files(ctx, root);
  setup.watch_dir = project_watch_filter(ctx.ignore_matcher);
  setup.generation = raise_watcher_generation();
  setup.session = log_ctx::current_session();
  auto [tx, rx] = make_channel<fs_watch::Result>();
  ctx.file_watch_rx = std::move(rx);
  // Replacing the thread stops the previous watcher and waits for it.
  ctx.file_watcher = std::jthread(file_watcher_thread, std::move(setup), std::move(tx));
}

}  // namespace qor::commands::configure
