// The standard reason phrases of HTTP status codes, for messages that name a status.
#pragma once

#include <string_view>

namespace qor::http_status {

// "Service Unavailable" for 503; empty for a code without a standard phrase.
std::string_view reason_phrase(long status);

}  // namespace qor::http_status
