// The embedding endpoint's base URL: its normal form and the host check that keeps configure from
// pointing the embedding client at a private network (only loopback and public hosts pass).
#pragma once

#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace qor::semantic_index {

// Lower-case scheme and host, default port dropped, trailing "/" removed; http and https only.
tl::expected<std::string, std::string> normalize_base_url(std::string_view text);

// Succeeds, or gives the message configure answers with. Resolves the host name (blocking).
tl::expected<void, std::string> validate_base_url_host(std::string_view text);

}  // namespace qor::semantic_index
