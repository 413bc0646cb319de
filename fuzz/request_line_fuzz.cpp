// The request line: any line becomes a request or a parse error, and the answer to either is one
// line of JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "support/protocol.h"

using qor::protocol::BridgeResponse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = qor::protocol::parse_request(qor::fuzz::as_text(data, size));
  BridgeResponse response = request ? BridgeResponse::success(request->id, request->params)
                                    : qor::protocol::parse_error_response(request.error());
  std::string out;
  qor::fuzz::require(qor::protocol::append_response_line(response, out).has_value(), "the answer serialises");
  qor::fuzz::require(!out.empty() && out.find('\n') == out.size() - 1, "the answer is exactly one line");
  return 0;
}
