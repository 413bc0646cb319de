// The language-server stream: any bytes a server writes become messages until a clean end or one
// framing error, never more messages than frames fit in the bytes, and every message read, framed
// again the way the client frames its own, reads back as the same message.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "lsp/jsonrpc.h"

namespace {

namespace lsp = qor::lsp;
using nlohmann::json;
using qor::fuzz::require;

// The shortest frame that reads: "Content-Length:1\n\n1", a body of one digit.
constexpr std::size_t kShortestFrame = 19;

// Every message the stream holds up to its end or its first error.
std::vector<lsp::IncomingMessage> read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  lsp::MessageReader reader(fd);
  std::vector<lsp::IncomingMessage> messages;
  while (true) {
    auto next = reader.read_message();
    if (!next) {
      require(!next.error().text.empty(), "a framing error says why");
      break;
    }
    if (!*next) break;
    messages.push_back(std::move(**next));
  }
  ::close(fd);
  return messages;
}

// Params as read, to be written again as they were.
std::optional<lsp::Params> params_of(const std::optional<json>& read) {
  if (!read) return std::nullopt;
  return lsp::Params(*read);
}

// The body a well-behaved peer would send for `message`.
std::string body_of(const lsp::IncomingMessage& message) {
  if (const auto* request = std::get_if<lsp::IncomingRequest>(&message)) {
    return lsp::encode_request(request->id, request->method, params_of(request->params));
  }
  if (const auto* note = std::get_if<lsp::IncomingNotification>(&message)) {
    return lsp::encode_notification(note->method, params_of(note->params));
  }
  const auto& response = std::get<lsp::Response>(message);
  json body = {{"jsonrpc", "2.0"}, {"id", lsp::request_id_to_json(response.id)}};
  if (response.result) body["result"] = *response.result;
  if (response.error) {
    json error = {{"code", response.error->code}, {"message", response.error->message}};
    if (response.error->data) error["data"] = *response.error->data;
    body["error"] = std::move(error);
  }
  return body.dump();
}

bool same_error(const std::optional<lsp::ResponseError>& a, const std::optional<lsp::ResponseError>& b) {
  if (!a || !b) return !a && !b;
  return a->code == b->code && a->message == b->message && a->data == b->data;
}

bool same_message(const lsp::IncomingMessage& a, const lsp::IncomingMessage& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<lsp::IncomingRequest>(&a)) {
    const auto& y = std::get<lsp::IncomingRequest>(b);
    return x->id == y.id && x->method == y.method && x->params == y.params;
  }
  if (const auto* x = std::get_if<lsp::IncomingNotification>(&a)) {
    const auto& y = std::get<lsp::IncomingNotification>(b);
    return x->method == y.method && x->params == y.params;
  }
  const auto& x = std::get<lsp::Response>(a);
  const auto& y = std::get<lsp::Response>(b);
  return x.id == y.id && x.result == y.result && same_error(x.error, y.error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qor::fuzz::MemFile stream;
  static qor::fuzz::MemFile reframed;
  const auto messages = read_all(stream.write(qor::fuzz::as_text(data, size)));
  require(messages.size() <= size / kShortestFrame, "no message without a frame of its own");
  if (messages.empty()) return 0;

  const auto path = reframed.write({});
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  for (const auto& message : messages) require(lsp::write_message(fd, body_of(message)).has_value(), "a frame writes");
  ::close(fd);
  const auto again = read_all(path);
  require(again.size() == messages.size(), "every message framed again reads back");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    require(same_message(messages[i], again[i]), "a message framed again reads back the same");
  }
  return 0;
}
