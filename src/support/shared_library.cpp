/*
 * Loads a shared library lazily: symbol() and error() both go through open(), whose once flag
 * makes concurrent first callers wait for one attempt. A failed load is remembered too and not
 * retried.
 */
#include "support/shared_library.h"

#include <dlfcn.h>

namespace qor {

SharedLibrary::SharedLibrary(std::string soname, std::function<void(void*)> on_open)
    : soname_(std::move(soname)), on_open_(std::move(on_open)) {}

void SharedLibrary::open() {
  std::call_once(once_, [this] {
    // Never closed: handles and callbacks of the library may live until exit.
    handle_ = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* why = dlerror();
      // dlerror may return null, which must not be appended to a string.
      error_ = "cannot load " + soname_ + ": " + (why ? why : "unknown error");
      return;
    }
    if (on_open_) on_open_(handle_);
  });
}

void* SharedLibrary::symbol(const char* name) {
  open();
  // A null handle must not reach dlsym, which could take it as a request to search the whole
  // process.
  return handle_ ? dlsym(handle_, name) : nullptr;
}

const std::string& SharedLibrary::error() {
  open();
  return error_;
}

}  // namespace qor
