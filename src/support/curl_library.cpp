// The libcurl entry points qor calls, each forwarding to libcurl opened on first use (see
// support/shared_library.h). Linking libcurl loaded it and its two dozen dependencies into every
// process, though most bridges never make a request. Without the library every handle comes back
// null, every call fails, and the error texts say why.
#define CURL_DISABLE_TYPECHECK  // its macros would rewrite the definitions below
#include <curl/curl.h>

#include <dlfcn.h>

#include <cstdarg>
#include <string>

#include "support/shared_library.h"

namespace {

qor::SharedLibrary& libcurl() {
  static qor::SharedLibrary lib("libcurl.so.4", [](void* handle) {
    // Once, before any handle exists: libcurl's global set-up is not safe to race.
    auto* global_init = reinterpret_cast<CURLcode (*)(long)>(dlsym(handle, "curl_global_init"));
    if (global_init) global_init(CURL_GLOBAL_DEFAULT);
  });
  return lib;
}

template <class Fn>
Fn* entry(const char* name) {
  return libcurl().function<Fn>(name);
}

const char* load_error() {
  static const std::string text = libcurl().error().empty() ? "libcurl lacks this function" : libcurl().error();
  return text.c_str();
}

}  // namespace

#define QOR_CURL_FORWARD(ret, name, fallback, params, args) \
  extern "C" ret name params {                              \
    static auto* fn = entry<decltype(name)>(#name);         \
    if (!fn) return fallback;                               \
    return fn args;                                         \
  }

QOR_CURL_FORWARD(CURL*, curl_easy_init, nullptr, (void), ())
QOR_CURL_FORWARD(CURLcode, curl_easy_perform, CURLE_FAILED_INIT, (CURL * c), (c))
QOR_CURL_FORWARD(void, curl_easy_cleanup, void(), (CURL * c), (c))
QOR_CURL_FORWARD(const char*, curl_easy_strerror, load_error(), (CURLcode code), (code))
QOR_CURL_FORWARD(void, curl_free, void(), (void* p), (p))
QOR_CURL_FORWARD(curl_slist*, curl_slist_append, nullptr, (curl_slist * list, const char* data), (list, data))
QOR_CURL_FORWARD(void, curl_slist_free_all, void(), (curl_slist * list), (list))
QOR_CURL_FORWARD(CURLU*, curl_url, nullptr, (void), ())
QOR_CURL_FORWARD(void, curl_url_cleanup, void(), (CURLU * u), (u))
QOR_CURL_FORWARD(CURLU*, curl_url_dup, nullptr, (CURLU * u), (u))
QOR_CURL_FORWARD(CURLUcode, curl_url_get, CURLUE_BAD_HANDLE,
                 (CURLU * u, CURLUPart what, char** part, unsigned int flags), (u, what, part, flags))
QOR_CURL_FORWARD(CURLUcode, curl_url_set, CURLUE_BAD_HANDLE,
                 (CURLU * u, CURLUPart what, const char* part, unsigned int flags), (u, what, part, flags))
QOR_CURL_FORWARD(const char*, curl_url_strerror, load_error(), (CURLUcode code), (code))
QOR_CURL_FORWARD(CURLM*, curl_multi_init, nullptr, (void), ())
QOR_CURL_FORWARD(CURLMcode, curl_multi_add_handle, CURLM_BAD_HANDLE, (CURLM * m, CURL* c), (m, c))
QOR_CURL_FORWARD(CURLMcode, curl_multi_remove_handle, CURLM_BAD_HANDLE, (CURLM * m, CURL* c), (m, c))
QOR_CURL_FORWARD(CURLMcode, curl_multi_perform, CURLM_BAD_HANDLE, (CURLM * m, int* running), (m, running))
QOR_CURL_FORWARD(CURLMcode, curl_multi_poll, CURLM_BAD_HANDLE,
                 (CURLM * m, curl_waitfd extra[], unsigned int n, int timeout_ms, int* ready),
                 (m, extra, n, timeout_ms, ready))
QOR_CURL_FORWARD(CURLMsg*, curl_multi_info_read, nullptr, (CURLM * m, int* queued), (m, queued))
QOR_CURL_FORWARD(CURLMcode, curl_multi_cleanup, CURLM_BAD_HANDLE, (CURLM * m), (m))

// The variadic two cannot pass their argument list on, but each takes exactly one argument whose
// type the option's number range names (as libcurl itself reads it). Their last named parameter is
// the header's enum, which va_start meets promoted to int exactly as in libcurl's own definitions;
// clang warns about that in C++.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif
extern "C" CURLcode curl_easy_setopt(CURL* c, CURLoption option, ...) {
  static auto* fn = entry<decltype(curl_easy_setopt)>("curl_easy_setopt");
  if (!fn) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = fn(c, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = fn(c, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = fn(c, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = fn(c, option, va_arg(ap, curl_off_t));
  } else {
    rc = fn(c, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

extern "C" CURLcode curl_easy_getinfo(CURL* c, CURLINFO info, ...) {
  static auto* fn = entry<decltype(curl_easy_getinfo)>("curl_easy_getinfo");
  if (!fn) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // Every query writes through one pointer.
  CURLcode rc = fn(c, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}
