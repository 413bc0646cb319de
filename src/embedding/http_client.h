// The embedding backends' HTTP client: one libcurl handle, kept for the life of its model so
// that requests reuse the connection. Every request is bounded by one whole-request time-out
// (connecting, sending and reading together); redirects are never followed; the proxy variables
// of the environment (http_proxy, https_proxy, all_proxy, no_proxy) apply as libcurl reads them.
// A reply body larger than the caller's limit is abandoned rather than held.
//
// One thread at a time; the handle is not shared.
#pragma once

#include <curl/curl.h>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "support/curl_url.h"

namespace qor::embedding {

// Why a request produced no usable reply, in the terms the retry rules need.
struct HttpFailure {
  enum class Stage { Send, Read };  // before the response head arrived, or while reading the body
  enum class Cause { Connect, Timeout, Body, Other };
  Stage stage = Stage::Send;
  Cause cause = Cause::Other;
  std::string text;  // the client's error text
};

struct HttpReply {
  long status = 0;
  std::string body;
};

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "name: value"
  std::string body;
  // A CURLOPT_RESOLVE entry pinning the URL's host, or none to let libcurl resolve it.
  std::optional<std::string> pin;
  std::size_t max_body_bytes = 0;
};

class HttpClient {
 public:
  // Fails with libcurl's text when the handle cannot be made.
  static tl::expected<HttpClient, std::string> create(std::chrono::milliseconds timeout);

  // One POST. Blocks until the reply is read, the time-out expires or the transfer fails.
  tl::expected<HttpReply, HttpFailure> post(const HttpRequest& request);

 private:
  explicit HttpClient(curlu::Easy easy) : easy_(std::move(easy)) {}

  curlu::Easy easy_;
  std::optional<std::string> pinned_;  // the host:port of the entry in the handle's resolve cache
};

}  // namespace qor::embedding
