// echo: answers with the message it was given, so a harness can check the round trip.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::commands::echo {

struct EchoParams {
  std::string message;  // required
};

// The parameters, or the ready "invalid_request" answer in the decoder's wording.
tl::expected<EchoParams, protocol::BridgeResponse> read_echo_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const EchoParams& p);

}  // namespace qor::commands::echo
