// JSON-RPC 2.0 over the language-server base protocol: the message records that cross a server's
// pipes, the params of the messages we send, the framing writer and the framing reader, and
// `LspError`, the error of every operation of the language-server client.
//
// Framing: "Content-Length: N\r\n\r\n" then N bytes of UTF-8 JSON. The reader refuses any frame
// that announces more than 10 MiB before it allocates anything, so a broken or hostile server
// cannot make us reserve gigabytes; every other framing fault ends the stream for the caller.
//
// A `MessageReader` belongs to one thread (the client's reader thread); writers are used under
// the client's writer lock. Nothing here keeps state between messages but the reader's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "support/json_writer.h"

namespace qor::lsp {

// An integer (ids we send) or a text (ids servers may send); a number never equals a text.
using RequestId = std::variant<std::int64_t, std::string>;

// Decodes an id: a JSON integer within int64, or a string.
tl::expected<RequestId, std::string> request_id_from_json(const nlohmann::json& j);
nlohmann::json request_id_to_json(const RequestId& id);
// Int(3) / String("x"), as the logs print ids.
std::string request_id_debug(const RequestId& id);

struct ResponseError {
  std::int32_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;
};

// The places (protocol Locations) of an answer that is a list of them, read straight from its
// text: each place's URI (an index into `uris`, which holds each run of equal URIs once) and range.
struct WirePlaces {
  struct Place {
    std::uint32_t uri = 0;
    std::uint32_t start_line = 0, start_character = 0, end_line = 0, end_character = 0;
  };
  std::vector<std::string> uris;
  std::vector<Place> places;
};

// An answer to one of our requests. A JSON null result counts as no result. `places` replaces
// `result` when the request asked for places and the answer could be read as them.
struct Response {
  RequestId id;
  std::optional<nlohmann::json> result;
  std::optional<ResponseError> error;
  std::optional<WirePlaces> places;
};

struct IncomingNotification {
  std::string method;
  std::optional<nlohmann::json> params;
};

struct IncomingRequest {
  RequestId id;
  std::string method;
  std::optional<nlohmann::json> params;
};

using IncomingMessage = std::variant<Response, IncomingNotification, IncomingRequest>;

// The error of every client operation; `message()` renders it.
class LspError {
 public:
  enum class Kind { Io, Json, NotReady, Timeout, Server, NotFound };

  static LspError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static LspError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static LspError not_ready(std::string text) { return {Kind::NotReady, std::move(text)}; }
  static LspError timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
  static LspError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static LspError server(std::int32_t code, std::string text) {
    LspError e{Kind::Server, std::move(text)};
    e.code_ = code;
    return e;
  }

  Kind kind() const { return kind_; }
  // The carried text (for Server: the server's message).
  const std::string& text() const { return text_; }
  std::int32_t code() const { return code_; }
  // "I/O error: ...", "JSON error: ...", "server not ready: ...", "timeout: ...",
  // "server error {code}: ...", "not found: ...".
  std::string message() const;

 private:
  LspError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  std::int32_t code_ = 0;
};

// The params of a message we send. The protocol's records go out with their members in the
// protocol's order, which nlohmann's sorted objects would lose, so we write them member by member
// (`Params::object`); a value that is not ours to order (null, {}, the configuration's
// initialization options) goes as nlohmann writes it. The text is written when the message is
// encoded: a string that is not valid UTF-8 then fails the send rather than reach the server
// altered (a document's text must arrive as it is on disk).
class Params {
 public:
  using Fill = std::function<void(json_writer::ObjectWriter&)>;

  Params(std::nullptr_t) {}  // NOLINT: null params convert implicitly
  explicit Params(nlohmann::json value) : value_(std::move(value)) {}
  // An object whose members `fill` writes, in the order it writes them.
  static Params object(Fill fill);
  // These object params followed by the members `more` writes.
  Params then(Fill more) const;

  // Writes the params as the member `key` of `message`.
  void write(json_writer::ObjectWriter& message, std::string_view key) const;

 private:
  nlohmann::json value_;
  Fill fill_;
};

// Frames beyond this many body bytes are refused.
inline constexpr std::uint64_t kMaxMessageBytes = 10 * 1024 * 1024;

// Writes one framed message to `fd` (all bytes, retrying after interruptions) before returning.
// Errors are the pipe's (EPIPE when the server closed its input).
tl::expected<void, std::error_code> write_message(int fd, std::string_view body);
// {"jsonrpc":"2.0","id":..,"method":..,"params":..}; no "params" member when `params` is unset.
// Throw nlohmann's type error on invalid UTF-8 (see `Params`).
std::string encode_request(const RequestId& id, std::string_view method, const std::optional<Params>& params);
std::string encode_notification(std::string_view method, const std::optional<Params>& params);
// {"jsonrpc":"2.0","id":..,"result":..}: our answer to a server's request.
std::string encode_response(const RequestId& id, const nlohmann::json& result);

// Kinds of reader failure; the text says which rule was broken.
struct ReadError {
  enum class Kind { InvalidData, UnexpectedEof, Io } kind;
  std::string text;
};

// Reads framed messages from `fd` through an 8192-byte buffer. Does not own `fd`.
class MessageReader {
 public:
  explicit MessageReader(int fd) : fd_(fd) {}

  // The next message; nothing when the stream ended cleanly between two messages.
  tl::expected<std::optional<IncomingMessage>, ReadError> read_message();
  // The two halves of `read_message`: the next frame's body (false when the stream ended cleanly
  // between two messages), readable through `body()` until the next call, then its decoding.
  tl::expected<bool, ReadError> read_body();
  const std::string& body() const { return body_; }
  tl::expected<IncomingMessage, ReadError> decode_body();
  // After a body read some other way: lets a large body's bytes go (see `body_`).
  void done_with_body() {
    if (body_.capacity() > kKeptBodyBytes) std::string().swap(body_);
  }

 private:
  // One line up to and including '\n'; false at end of stream. Sets `io_error` on a failed read.
  bool read_line(std::string& line, std::optional<ReadError>& io_error);
  // Refills the buffer; 0 at end of stream, -1 on error.
  long fill();

  int fd_;
  char buf_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  // The last body's bytes: reused, because allocating a large block anew makes the allocator
  // first sweep every small block freed since, and an answer's tree frees thousands. Kept only
  // up to kKeptBodyBytes.
  std::string body_;
  static constexpr std::size_t kKeptBodyBytes = 4u * 1024 * 1024;
};

// Classifies one decoded JSON value (a request, a response or a notification).
tl::expected<IncomingMessage, std::string> classify_message(nlohmann::json value);

// A response whose result is null or a list of Locations, read without building a tree: a list
// of thousands of places costs a tree of tens of thousands of nodes, built on the reader thread
// and torn down on the waiting one. Only plain text is taken: an object with exactly the
// members {"jsonrpc":"2.0","id":<integer>,"result":...}, Locations with exactly "uri" (a string
// without escapes) and "range", ranges and positions with exactly their two members, integers
// without sign, fraction or exponent; members in any order, white space anywhere JSON allows it.
// Anything else (an error, another shape, escapes, duplicate members) gives nothing, and the
// general decoder reads the body: what this reads, it reads as the general road would.
struct PlacesAnswer {
  std::int64_t id = 0;
  WirePlaces places;
};
std::optional<PlacesAnswer> decode_places_answer(std::string_view body);

}  // namespace qor::lsp
