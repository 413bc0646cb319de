#include "commands/echo.h"

#include <fmt/format.h>

#include "support/json_reader.h"

namespace qor::commands::echo {

protocol::BridgeResponse handle(const protocol::RawRequest& req) {
  auto it = req.params.find("message");
  if (it == req.params.end()) {
    return protocol::BridgeResponse::error(req.id, "invalid_request", "echo: invalid params: missing field `message`");
  }
  if (!it->is_string()) {
    return protocol::BridgeResponse::error(
        req.id, "invalid_request",
        fmt::format("echo: invalid params: invalid type: {}, expected a string", json_reader::describe_unexpected(*it)));
  }
  return protocol::BridgeResponse::success(req.id, nlohmann::json{{"message", *it}});
}

}  // namespace qor::commands::echo
