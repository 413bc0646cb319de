// list_filters: every output filter the system knows of (built-in, the user's, the project's
// whether trusted or not), each with its source, validity and text, and the trust list. Never
// fails. The listing itself is compress/filters/listing.h.
#pragma once

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::list_filters {

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::list_filters
