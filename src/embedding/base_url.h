// The embedding endpoint's base URL: its normal form and the host check that keeps the embedding
// client from being pointed at a private network (only loopback and public hosts pass).
// configure runs the check once when it accepts the URL; the embedding client runs it again
// before every request and connects only to the addresses that passed.
#pragma once

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/host_resolve.h"

namespace qor::embedding {

// Lower-case scheme and host, default port dropped, trailing "/" removed; http and https only.
tl::expected<std::string, std::string> normalize_base_url(std::string_view text);

// What the host check found for an accepted URL.
struct HostCheck {
  std::string name;  // the host as libcurl matches a pinned entry: no brackets
  std::string port;  // explicit, else the scheme's default
  // The addresses to pin the name to: every address the name resolved to. Empty when no lookup
  // was made (a loopback name, an address literal) or the lookup failed.
  std::vector<std::string> addresses;
  std::optional<std::string> lookup_error;  // the resolver's text when the lookup failed
};

// The host check with a chosen resolver. Fails with the message configure answers with for an
// mDNS name or a private or reserved address; a name that does not resolve passes, with
// `lookup_error` set.
tl::expected<HostCheck, std::string> check_base_url_host(std::string_view text,
                                                         const host_resolve::Resolver& resolve);

// The check with the system resolver (blocking), as configure runs it.
tl::expected<void, std::string> validate_base_url_host(std::string_view text);

}  // namespace qor::embedding
