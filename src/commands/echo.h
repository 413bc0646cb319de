// echo: answers with the message it was given, so a harness can check the round trip.
#pragma once

#include "support/protocol.h"

namespace qor::commands::echo {

protocol::BridgeResponse handle(const protocol::RawRequest& req);

}  // namespace qor::commands::echo
