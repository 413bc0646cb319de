/*
 * Keeps the semantic index's slot consistent as workers come and go, and sets the pace and wording
 * of refresh retries. The refreshing registry pairs a counter per path with the sorted list inside
 * the status, and the two are updated together so that a path leaves the list only when its
 * counter reaches zero. Marks count hand-overs, a start records how many of them the running
 * refresh covers, and an unmark retires them.
 */
#include "semantic_index/state.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "embedding/embedding_model.h"

namespace qor::semantic_index {
namespace fs = std::filesystem;

void WorkerSlot::put(std::thread t) {
  std::lock_guard lk(mu_);
  // Assigning over or destroying a std::thread that is still joinable calls std::terminate, so the
  // old handle is detached first.
  if (thread_ && thread_->joinable()) thread_->detach();
  thread_ = std::move(t);
}

void WorkerSlot::detach() {
  std::lock_guard lk(mu_);
  if (thread_ && thread_->joinable()) thread_->detach();
  thread_.reset();
}

bool WorkerSlot::occupied() {
  std::lock_guard lk(mu_);
  // Tells whether a handle is held, not whether its thread still runs: a worker that ended by
  // itself counts until detach().
  return thread_.has_value();
}

void SemanticIndexState::stop_workers() {
  refresh_tx.reset();
  refresh_rx.reset();
  if (worker) {
    worker->detach();
    worker.reset();
  }
}

void SemanticIndexState::reset() {
  index.reset();
  build_rx.reset();
  status = SemanticIndexStatus{};
  stop_workers();
  pending.clear();
  refresh_after_build = false;
  refreshing.clear();
  query.reset();
}

namespace {

// Keeps the Ready list sorted by path (component by component) and free of duplicates.
void list_path(SemanticIndexStatus& status, const fs::path& path) {
  auto& list = status.refreshing;
  auto less = [](const std::string& a, const fs::path& b) { return fs::path(a) < b; };
  auto it = std::lower_bound(list.begin(), list.end(), path, less);
  if (it != list.end() && fs::path(*it) == path) return;
  list.insert(it, path.string());
}

void unlist_path(SemanticIndexStatus& status, const fs::path& path) {
  const std::string text = path.string();
  std::erase(status.refreshing, text);
}

}  // namespace

void SemanticIndexState::mark_refreshing(const fs::path& path) {
  if (!status.is(SemanticIndexStatus::State::Ready)) return;
  RefreshMarks& m = refreshing[path];
  // Stops at the maximum instead of wrapping to zero, which would read as nothing outstanding.
  if (m.marks != std::numeric_limits<std::uint64_t>::max()) ++m.marks;
  list_path(status, path);
}

void SemanticIndexState::start_refreshing(const fs::path& path) {
  if (!status.is(SemanticIndexStatus::State::Ready)) return;
  RefreshMarks& m = refreshing[path];
  // A path started without a prior mark still gets one, so that the finishing unmark has something
  // to retire.
  m.marks = std::max<std::uint64_t>(m.marks, 1);
  if (m.started == 0) m.started = m.marks;
  list_path(status, path);
}

// A finished refresh retires the hand-overs it covered; otherwise just one is retired. With two
// marks, a start and a third mark, marks is 3 and started 2; finishing leaves 1, so the path stays
// listed for the later change.
void SemanticIndexState::unmark_refreshing(const fs::path& path, bool finished) {
  if (!status.is(SemanticIndexStatus::State::Ready)) return;
  if (auto it = refreshing.find(path); it != refreshing.end()) {
    RefreshMarks& m = it->second;
    if (finished) {
      const std::uint64_t by = m.started == 0 ? 1 : m.started;
      m.marks = m.marks > by ? m.marks - by : 0;
      m.started = 0;
    } else {
      m.marks = m.marks > 0 ? m.marks - 1 : 0;
      // The running refresh cannot cover more hand-overs than remain.
      m.started = std::min(m.started, m.marks);
    }
    if (m.marks > 0) return;
    refreshing.erase(it);
  }
  unlist_path(status, path);
}

void SemanticIndexState::reset_refreshing() {
  refreshing.clear();
  status = SemanticIndexStatus{};
  status.state = SemanticIndexStatus::State::Ready;
}

std::optional<std::uint64_t> parse_backoff_ms(const char* text) {
  if (!text) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: 1844674407370955161 followed by 5 is exactly
    // the maximum and passes, followed by 6 it is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::chrono::milliseconds retry_backoff(std::uint64_t attempt) {
  // A valid setting replaces the whole schedule, whatever the attempt; 0 means no pause.
  if (auto ms = parse_backoff_ms(std::getenv("QOR_SEMANTIC_RETRY_BACKOFF_MS"))) {
    // Beyond what a duration of milliseconds holds the wait is forever in practice.
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*ms, kMax)));
  }
  if (attempt == 0) return std::chrono::seconds(15);
  if (attempt == 1) return std::chrono::seconds(30);
  return std::chrono::seconds(60);
}

bool is_transient(std::string_view error) { return error.find(embedding::kTransientMarker) != std::string_view::npos; }

std::string strip_transient(std::string_view error) {
  std::string out;
  const std::string_view marker = embedding::kTransientMarker;
  while (true) {
    const std::size_t at = error.find(marker);
    if (at == std::string_view::npos) break;
    out.append(error.substr(0, at));
    error.remove_prefix(at + marker.size());
  }
  out.append(error);
  return out;
}

}  // namespace qor::semantic_index
