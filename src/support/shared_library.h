// A system library opened on its first use instead of by the loader at process start: libcurl
// alone brings two dozen libraries whose loading was most of a bridge's start-up.
//
// Threading: any thread; the first call to symbol() or error() opens the library exactly once.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace qor {

class SharedLibrary {
 public:
  // `on_open` runs once, right after the library opened, with its handle (global initialisation).
  explicit SharedLibrary(std::string soname, std::function<void(void*)> on_open = {});
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The symbol's address; nullptr when the library or the symbol is missing.
  void* symbol(const char* name);
  template <class Fn>
  Fn* function(const char* name) {
    return reinterpret_cast<Fn*>(symbol(name));
  }
  // Why the library could not be opened; empty once it is open.
  const std::string& error();

 private:
  void open();

  std::string soname_;
  std::function<void(void*)> on_open_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace qor
