/*
 * Reads one required string and sends it back unchanged; read_echo_params turns a failed read into
 * the error answer, so handle has no failure of its own to report.
 */
#include "commands/echo.h"

#include "commands/params.h"

namespace qor::commands::echo {

tl::expected<EchoParams, protocol::BridgeResponse> read_echo_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "echo", params::Wording::Decoder);
  EchoParams p;
  in.required("message", p.message);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

protocol::BridgeResponse handle(const protocol::RawRequest& req, const EchoParams& p) {
  return protocol::BridgeResponse::success(req.id, nlohmann::json{{"message", p.message}});
}

}  // namespace qor::commands::echo
