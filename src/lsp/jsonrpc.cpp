#include "lsp/jsonrpc.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "support/text.h"

namespace qor::lsp {

using nlohmann::json;

tl::expected<RequestId, std::string> request_id_from_json(const json& j) {
  if (j.is_number_integer()) {
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return tl::unexpected(std::string("data did not match any variant of untagged enum RequestId"));
    return RequestId(j.get<std::int64_t>());
  }
  if (j.is_string()) return RequestId(j.get<std::string>());
  return tl::unexpected(std::string("data did not match any variant of untagged enum RequestId"));
}

json request_id_to_json(const RequestId& id) {
  if (auto* n = std::get_if<std::int64_t>(&id)) return *n;
  return std::get<std::string>(id);
}

std::string request_id_debug(const RequestId& id) {
  if (auto* n = std::get_if<std::int64_t>(&id)) return fmt::format("Int({})", *n);
  return fmt::format("String({})", json(std::get<std::string>(id)).dump());
}

std::string LspError::message() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + text_;
    case Kind::Json: return "JSON error: " + text_;
    case Kind::NotReady: return "server not ready: " + text_;
    case Kind::Timeout: return "timeout: " + text_;
    case Kind::Server: return fmt::format("server error {}: {}", code_, text_);
    case Kind::NotFound: return "not found: " + text_;
  }
  return text_;
}

tl::expected<void, std::error_code> write_message(int fd, std::string_view body) {
  // Header and body go out in one buffer: one write in the common case, never a lone header.
  std::string frame = fmt::format("Content-Length: {}\r\n\r\n", body.size());
  frame.append(body);
  std::size_t off = 0;
  while (off < frame.size()) {
    ssize_t n = ::write(fd, frame.data() + off, frame.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(std::error_code(errno, std::system_category()));
    }
    if (n == 0) return tl::unexpected(std::make_error_code(std::errc::io_error));
    off += static_cast<std::size_t>(n);
  }
  return {};
}

Params Params::object(Fill fill) {
  Params p(nullptr);
  p.fill_ = std::move(fill);
  return p;
}

Params Params::then(Fill more) const {
  return object([first = fill_, more = std::move(more)](json_writer::ObjectWriter& w) {
    if (first) first(w);
    more(w);
  });
}

void Params::write(json_writer::ObjectWriter& message, std::string_view key) const {
  if (fill_)
    message.object(key, fill_);
  else
    message.member(key, value_);
}

namespace {

using json_writer::ObjectWriter;
using json_writer::Utf8;

std::string encode_message(const RequestId* id, std::string_view method, const std::optional<Params>& params) {
  std::string out;
  {
    ObjectWriter w(out, Utf8::Strict);
    w.member("jsonrpc", "2.0");
    if (id) w.member("id", request_id_to_json(*id));
    w.member("method", method);
    if (params) params->write(w, "params");
  }
  return out;
}

}  // namespace

std::string encode_request(const RequestId& id, std::string_view method, const std::optional<Params>& params) {
  return encode_message(&id, method, params);
}

std::string encode_notification(std::string_view method, const std::optional<Params>& params) {
  return encode_message(nullptr, method, params);
}

std::string encode_response(const RequestId& id, const json& result) {
  std::string out;
  ObjectWriter(out, Utf8::Strict).member("jsonrpc", "2.0").member("id", request_id_to_json(id)).member("result", result);
  return out;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (text::ascii_lower(a[i]) != text::ascii_lower(b[i])) return false;
  }
  return true;
}

// HTTP-style white space around header values.
std::string_view trim(std::string_view s) { return text::trim_whitespace(s); }

std::optional<std::uint64_t> parse_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

ReadError invalid(std::string text) { return {ReadError::Kind::InvalidData, std::move(text)}; }
ReadError eof(std::string text) { return {ReadError::Kind::UnexpectedEof, std::move(text)}; }

tl::expected<void, ReadError> check_content_type(std::string_view value) {
  std::size_t semi = value.find(';');
  std::string_view media = trim(value.substr(0, semi));
  if (!iequals(media, "application/vscode-jsonrpc"))
    return tl::unexpected(invalid(fmt::format("unsupported Content-Type media type: {}", media)));
  while (semi != std::string_view::npos) {
    value = value.substr(semi + 1);
    semi = value.find(';');
    std::string_view piece = value.substr(0, semi);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (!iequals(trim(piece.substr(0, eq)), "charset")) continue;
    std::string_view cs = trim(piece.substr(eq + 1));
    while (!cs.empty() && cs.front() == '"') cs.remove_prefix(1);
    while (!cs.empty() && cs.back() == '"') cs.remove_suffix(1);
    if (!iequals(cs, "utf-8")) return tl::unexpected(invalid(fmt::format("unsupported Content-Type charset: {}", cs)));
  }
  return {};
}

}  // namespace

long MessageReader::fill() {
  while (true) {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    return n;
  }
}

bool MessageReader::read_line(std::string& line, std::optional<ReadError>& io_error) {
  line.clear();
  while (true) {
    if (pos_ == len_) {
      long n = fill();
      if (n < 0) {
        io_error = ReadError{ReadError::Kind::Io, std::error_code(errno, std::system_category()).message()};
        return false;
      }
      if (n == 0) return !line.empty();
    }
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
    line.append(start, take);
    pos_ += take;
    if (nl) return true;
    // A header line longer than any header has no business here; it is not a frame at all.
    if (line.size() > 65536) return true;
  }
}

tl::expected<std::optional<IncomingMessage>, ReadError> MessageReader::read_message() {
  bool seen_header = false;
  std::optional<std::uint64_t> length;
  std::optional<std::string> content_type;
  std::string line;
  while (true) {
    std::optional<ReadError> io_error;
    bool got = read_line(line, io_error);
    if (io_error) return tl::unexpected(*io_error);
    if (!got) {
      if (!seen_header) return std::optional<IncomingMessage>();
      return tl::unexpected(eof("unexpected EOF while reading LSP headers"));
    }
    if (!text::is_valid_utf8(line)) return tl::unexpected(invalid("stream did not contain valid UTF-8"));
    if (line.back() != '\n') {
      if (line.size() > 65536) return tl::unexpected(invalid("malformed header"));
      return tl::unexpected(eof("unexpected EOF while reading LSP headers"));
    }
    if (line == "\n" || line == "\r\n") break;
    std::string_view rest(line);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return tl::unexpected(invalid("malformed header"));
    std::string_view name = rest.substr(0, colon);
    std::string_view value = rest.substr(colon + 1);
    if (iequals(name, "content-length")) {
      auto n = parse_length(trim(value));
      if (!n) return tl::unexpected(invalid("malformed Content-Length header"));
      if (*n > kMaxMessageBytes) return tl::unexpected(invalid("LSP message exceeds maximum size"));
      length = *n;
    } else if (iequals(name, "content-type")) {
      content_type = std::string(trim(value));
    }
    seen_header = true;
  }
  if (content_type) {
    if (auto ok = check_content_type(*content_type); !ok) return tl::unexpected(ok.error());
  }
  if (!length) return tl::unexpected(invalid("missing Content-Length header"));

  std::string& body = body_;
  body.resize(static_cast<std::size_t>(*length));
  std::size_t have = std::min(body.size(), len_ - pos_);
  std::memcpy(body.data(), buf_ + pos_, have);
  pos_ += have;
  while (have < body.size()) {
    ssize_t n = ::read(fd_, body.data() + have, body.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(ReadError{ReadError::Kind::Io, std::error_code(errno, std::system_category()).message()});
    if (n == 0) return tl::unexpected(eof("unexpected EOF while reading LSP body"));
    have += static_cast<std::size_t>(n);
  }
  if (!text::is_valid_utf8(body)) return tl::unexpected(invalid("invalid utf-8 sequence in LSP body"));
  json value;
  try {
    value = json::parse(body);
    if (body.capacity() > kKeptBodyBytes) std::string().swap(body);
  } catch (const json::exception& e) {
    // Not only syntax: a number beyond a double's range is an out_of_range, and it must end the
    // stream like any other bad body rather than the reader thread.
    return tl::unexpected(invalid(e.what()));
  }
  auto msg = classify_message(std::move(value));
  if (!msg) return tl::unexpected(invalid(msg.error()));
  return std::optional<IncomingMessage>(std::move(*msg));
}

tl::expected<IncomingMessage, std::string> classify_message(json value) {
  auto method_of = [](const json& o) {
    auto it = o.find("method");
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto params_of = [](const json& o) -> std::optional<json> {
    auto it = o.find("params");
    if (it == o.end()) return std::nullopt;
    return *it;
  };
  if (!value.is_object()) return IncomingMessage(IncomingNotification{});
  bool has_id = value.contains("id");
  if (has_id && value.contains("method")) {
    auto id = request_id_from_json(value["id"]);
    if (!id) return tl::unexpected(id.error());
    return IncomingMessage(IncomingRequest{std::move(*id), method_of(value), params_of(value)});
  }
  if (has_id) {
    auto id = request_id_from_json(value["id"]);
    if (!id) return tl::unexpected(id.error());
    Response r{std::move(*id), std::nullopt, std::nullopt};
    // Moved, not copied: a result can hold thousands of places.
    if (auto it = value.find("result"); it != value.end() && !it->is_null()) r.result = std::move(*it);
    if (auto it = value.find("error"); it != value.end() && !it->is_null()) {
      const json& e = *it;
      if (!e.is_object()) return tl::unexpected(std::string("invalid type: expected struct ResponseError"));
      auto code = e.find("code");
      auto msg = e.find("message");
      if (code == e.end()) return tl::unexpected(std::string("missing field `code`"));
      if (msg == e.end()) return tl::unexpected(std::string("missing field `message`"));
      if (!code->is_number_integer() || (code->is_number_unsigned() && code->get<std::uint64_t>() > INT32_MAX) ||
          (!code->is_number_unsigned() &&
           (code->get<std::int64_t>() < INT32_MIN || code->get<std::int64_t>() > INT32_MAX)))
        return tl::unexpected(std::string("invalid value for field `code`: expected i32"));
      if (!msg->is_string()) return tl::unexpected(std::string("invalid type for field `message`: expected a string"));
      ResponseError re{static_cast<std::int32_t>(code->get<std::int64_t>()), msg->get<std::string>(), std::nullopt};
      if (auto d = e.find("data"); d != e.end() && !d->is_null()) re.data = *d;
      r.error = std::move(re);
    }
    return IncomingMessage(std::move(r));
  }
  return IncomingMessage(IncomingNotification{method_of(value), params_of(value)});
}

}  // namespace qor::lsp
