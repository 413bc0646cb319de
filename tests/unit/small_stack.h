// Runs a piece of a test on a thread with a small stack: code that must not recurse per input item
// (per file of a chain, per function of a file) fails there, where the main thread's stack would
// hide the fault until the input grew larger.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace qor::test {

// Runs `body` on a new thread with a `stack_bytes` stack and waits for it; false when the thread
// could not be started.
inline bool run_on_small_stack(const std::function<void()>& body, std::size_t stack_bytes = 512 * 1024) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  pthread_t thread;
  const bool started = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body)) == 0;
  if (started) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return started;
}

}  // namespace qor::test
