// URL fetch: turns an http(s) URL that `zoom` or `outline` was given into a local file in the URL
// cache (cache.h). It refuses hosts in private or local address ranges unless the configuration
// allows them, serves a cached copy younger than a day, and otherwise downloads the document with
// a plain GET, following redirects itself (each hop checked like the first) and stores it
// unconverted; the stored extension (".html", ".md", ".json") decides how callers parse it.
//
// The address the host check examined is the one connected to (pinned in the HTTP client), so a
// second DNS answer cannot reach a private host. Every fetch is bounded: 30 s per blocking wait,
// 15 s without body data, 60 s overall, 10 MiB of body.
//
// Synchronous; called on the main thread. Keeps nothing between calls.
#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::url_fetch {

inline constexpr int kMaxRedirects = 5;
inline constexpr std::uint64_t kMaxUrlBodyBytes = 10'485'760;
inline constexpr long kBodyStallTimeoutMs = 15'000;

struct FetchOptions {
  // Skips the host check (the scheme check still applies). Only the configuration sets it.
  bool allow_private = false;
  // Limits; tests shorten them.
  std::chrono::milliseconds request_timeout{30'000};
  std::chrono::milliseconds stall_timeout{kBodyStallTimeoutMs};
  std::chrono::milliseconds overall_timeout{60'000};
};

// The path of the cached body file, or the error text the callers answer with unchanged.
tl::expected<std::filesystem::path, std::string> fetch_url(std::string_view url, const std::filesystem::path& storage_dir,
                                                          const FetchOptions& options);

// Whether an address may not be fetched: private, loopback, link-local, reserved, multicast, and
// IPv6 forms that embed such an IPv4 address.
bool is_blocked_ip(std::string_view address);

// The extension a Content-Type value is stored under, or none when the type is not supported.
std::optional<std::string> extension_for_content_type(std::string_view content_type);

// A URL text with any user name and password removed, for messages.
std::string redact_userinfo(std::string_view url);

}  // namespace qor::url_fetch
