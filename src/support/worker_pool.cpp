#include "support/worker_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <system_error>

namespace qor::worker_pool {
namespace {

// Longest thread name the kernel keeps, without its terminating zero.
constexpr std::size_t kMaxThreadName = 15;

struct WorkerArgs {
  std::shared_ptr<std::mutex> mu;
  std::shared_ptr<Receiver<std::function<void()>>> rx;
};

void* worker_main(void* raw) {
  std::unique_ptr<WorkerArgs> args(static_cast<WorkerArgs*>(raw));
  while (true) {
    std::optional<std::function<void()>> job;
    {
      // One receiver shared by the pool: workers take turns waiting on it.
      std::lock_guard lk(*args->mu);
      job = args->rx->recv();
    }
    if (!job) break;
    (*job)();
  }
  return nullptr;
}

}  // namespace

std::size_t pool_size_for(std::size_t processors) {
  if (processors == 0) processors = 1;
  return std::max<std::size_t>(1, std::min<std::size_t>(8, (processors + 1) / 2));
}

WorkerPool::WorkerPool(std::size_t threads, std::string_view name_prefix) {
  auto [tx, rx] = make_channel<std::function<void()>>();
  tx_ = std::move(tx);
  rx_ = std::make_shared<Receiver<std::function<void()>>>(std::move(rx));
  rx_mu_ = std::make_shared<std::mutex>();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  for (std::size_t i = 0; i < threads; ++i) {
    auto* args = new WorkerArgs{rx_mu_, rx_};
    pthread_t t;
    if (int rc = pthread_create(&t, &attr, worker_main, args); rc != 0) {
      delete args;
      pthread_attr_destroy(&attr);
      join_all();
      throw std::system_error(rc, std::generic_category(), "failed to spawn thread");
    }
    // Named by the creator, so the name is in place before the constructor returns. A longer
    // name would be refused whole, so it is cut to what the kernel keeps.
    std::string name = fmt::format("{}{}", name_prefix, i);
    if (name.size() > kMaxThreadName) name.resize(kMaxThreadName);
    pthread_setname_np(t, name.c_str());
    threads_.push_back(t);
  }
  pthread_attr_destroy(&attr);
}

WorkerPool::~WorkerPool() { join_all(); }

void WorkerPool::join_all() {
  tx_ = Sender<std::function<void()>>();  // closes the queue once it is drained
  for (pthread_t t : threads_) pthread_join(t, nullptr);
  threads_.clear();
}

void WorkerPool::submit(std::function<void()> job) { tx_.send(std::move(job)); }

namespace {

// One parallel_for's shared state. Helper jobs may start long after the loop has ended (their
// worker was busy); they hold the state alive and find no item left. `body` is touched only by a
// thread that has taken an item, and the loop's caller does not return while a taken item runs,
// so it never dangles when used.
struct Loop {
  std::size_t count = 0;
  const std::function<void(std::size_t)>* body = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::condition_variable all_done;
  std::exception_ptr error;  // under mu; the first one thrown

  // Takes and runs items until none is left. After a failure the items still handed out are
  // counted without running, so the caller's wait ends all the same.
  void work() {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      if (!failed.load(std::memory_order_relaxed)) {
        try {
          (*body)(i);
        } catch (...) {
          std::lock_guard lk(mu);
          if (!error) error = std::current_exception();
          failed.store(true, std::memory_order_relaxed);
        }
      }
      if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
        std::lock_guard lk(mu);
        all_done.notify_all();
      }
    }
  }
};

}  // namespace

void WorkerPool::parallel_for(std::size_t count, const std::function<void(std::size_t index)>& body) {
  if (count == 0) return;
  if (count == 1 || threads_.empty()) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  auto loop = std::make_shared<Loop>();
  loop->count = count;
  loop->body = &body;
  const std::size_t helpers = std::min(threads_.size(), count - 1);
  for (std::size_t h = 0; h < helpers; ++h) {
    submit([loop] { loop->work(); });
  }
  loop->work();
  std::unique_lock lk(loop->mu);
  loop->all_done.wait(lk, [&] { return loop->finished.load(std::memory_order_acquire) == count; });
  if (loop->error) std::rethrow_exception(loop->error);
}

}  // namespace qor::worker_pool
