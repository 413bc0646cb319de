/*
 * Turns JSON-RPC messages into framed bytes and back. Outgoing text is built by the encode
 * functions and sent by `write_message`. Incoming bytes go through `MessageReader`: `read_body`
 * parses the headers and collects one body, then either `decode_body` builds a JSON tree and
 * `classify_message` sorts it into request, response or notification, or `decode_places_answer`
 * reads a list of locations straight from the text. The two halves share `body_`, so a body has to
 * be used before the next frame is read. Framing and decoding faults come back as `ReadError`,
 * while the quick places decoder just gives nothing.
 */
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

// Ids that are neither int64 integers nor strings are refused, so null, 1.5 and 1.0 all end in the
// error at the bottom.
tl::expected<RequestId, std::string> request_id_from_json(const json& j) {
  if (j.is_number_integer()) {
    // The JSON library keeps non-negative parsed integers as unsigned. Without this test
    // 9223372036854775808 would wrap to a negative id and could match the wrong request.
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

// Text ids are printed through the JSON serializer, which quotes them and escapes quotes and
// control characters, so an id sent by a server stays on one log line and cannot be mistaken for
// Int(3).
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
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind lacks its case.
  return text_;
}

// The announced length counts bytes, not characters. For the body `{}` the frame is
// "Content-Length: 2", two line ends and the body: 17 + 4 + 2 = 23 bytes. After an error part of
// the frame may already be in the pipe, so sending the same message again would not resume it.
tl::expected<void, std::error_code> write_message(int fd, std::string_view body) {
  // Header and body go out in one buffer: one write in the common case, never a lone header.
  std::string frame = fmt::format("Content-Length: {}\r\n\r\n", body.size());
  frame.append(body);
  std::size_t off = 0;
  // A pipe may accept part of the frame, so `off` counts what has gone out and the loop sends the
  // rest. If 23 bytes are due and 10 are taken, the next write starts at byte 10 with 13 left.
  while (off < frame.size()) {
    ssize_t n = ::write(fd, frame.data() + off, frame.size() - off);
    if (n < 0) {
      // An interrupted write that returned -1 transferred nothing, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      return tl::unexpected(std::error_code(errno, std::system_category()));
    }
    // No progress and no errno: reported as an error, because looping on it could spin forever.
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

// The new params copy this object's `fill_`, so the original can be extended again or sent as it
// is. `first` runs before `more`, which fixes the member order. Params made from a JSON value have
// no `fill_`, and their value is not carried into the result.
Params Params::then(Fill more) const {
  return object([first = fill_, more = std::move(more)](json_writer::ObjectWriter& w) {
    if (first) first(w);
    more(w);
  });
}

// `fill_` decides the form: when it is set the members are written one by one, otherwise `value_`
// goes out, which is null for params built from nullptr.
void Params::write(json_writer::ObjectWriter& message, std::string_view key) const {
  if (fill_)
    message.object(key, fill_);
  else
    message.member(key, value_);
}

namespace {

using json_writer::ObjectWriter;
using json_writer::Utf8;

// A null `id` makes a notification, since the absent "id" member is what tells the two apart in
// JSON-RPC. Unset `params` leave the member out, whereas null params write it as null.
std::string encode_message(const RequestId* id, std::string_view method, const std::optional<Params>& params) {
  std::string out;
  {
    // The inner block ends the writer's life before `out` is returned, so whatever it adds to the
    // text on finishing is in the result.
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

// Accepts decimal digits with at most one leading '+': "+12" gives 12, while "-1", "12a" and an
// empty value give nothing. A number too large for 64 bits fails in `from_chars` rather than
// wrapping.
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

// The media type must match, ignoring case. Of the parameters only charset is looked at, and a
// header without one passes.
tl::expected<void, ReadError> check_content_type(std::string_view value) {
  std::size_t semi = value.find(';');
  std::string_view media = trim(value.substr(0, semi));
  if (!iequals(media, "application/vscode-jsonrpc"))
    return tl::unexpected(invalid(fmt::format("unsupported Content-Type media type: {}", media)));
  while (semi != std::string_view::npos) {
    // Each round cuts off what precedes the last semicolon and finds the next before any
    // `continue`, so the loop advances over parameters it skips. For "application/vscode-jsonrpc;
    // charset=utf-8" the first semicolon is at 26, the piece is " charset=utf-8" and the trimmed
    // value is "utf-8".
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

// Overwrites `buf_` from its start, so call it only when `pos_ == len_`; otherwise unread bytes
// are lost. On -1 the positions stay as they were and errno still holds the cause, which
// `read_line` turns into text.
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
      // At end of stream a partial line is handed back as a line. The caller sees that it lacks
      // '\n' and so tells a cut header from a clean end.
      if (n == 0) return !line.empty();
    }
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    // Takes up to and including the newline, or the whole rest of the buffer when there is none.
    // Bytes after the newline stay in `buf_` for the next line or the body.
    std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
    line.append(start, take);
    pos_ += take;
    if (nl) return true;
    // A header line longer than any header has no business here; it is not a frame at all.
    if (line.size() > 65536) return true;
  }
}

// Three outcomes: an error, an empty optional for a clean end of stream, or a message.
tl::expected<std::optional<IncomingMessage>, ReadError> MessageReader::read_message() {
  auto got = read_body();
  if (!got) return tl::unexpected(std::move(got.error()));
  if (!*got) return std::optional<IncomingMessage>();
  auto msg = decode_body();
  if (!msg) return tl::unexpected(std::move(msg.error()));
  return std::optional<IncomingMessage>(std::move(*msg));
}

tl::expected<bool, ReadError> MessageReader::read_body() {
  bool seen_header = false;
  std::optional<std::uint64_t> length;
  std::optional<std::string> content_type;
  std::string line;
  while (true) {
    std::optional<ReadError> io_error;
    bool got = read_line(line, io_error);
    if (io_error) return tl::unexpected(*io_error);
    if (!got) {
      // An end before any header line lies between two messages and is clean. After one, the frame
      // was cut short and it is an error.
      if (!seen_header) return false;
      return tl::unexpected(eof("unexpected EOF while reading LSP headers"));
    }
    if (!text::is_valid_utf8(line)) return tl::unexpected(invalid("stream did not contain valid UTF-8"));
    // `line` is not empty here, because `read_line` returned true, so `back()` is valid. A missing
    // newline means either a line over the size limit or the end of the stream, and the length
    // tells which.
    if (line.back() != '\n') {
      if (line.size() > 65536) return tl::unexpected(invalid("malformed header"));
      return tl::unexpected(eof("unexpected EOF while reading LSP headers"));
    }
    // The blank line ends the headers. One that comes before any header also lands here and then
    // fails for want of a length.
    if (line == "\n" || line == "\r\n") break;
    std::string_view rest(line);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return tl::unexpected(invalid("malformed header"));
    std::string_view name = rest.substr(0, colon);
    std::string_view value = rest.substr(colon + 1);
    // Names are compared without regard to case, and headers other than these two are passed over
    // as long as they hold a colon. A repeated header replaces the earlier value.
    if (iequals(name, "content-length")) {
      auto n = parse_length(trim(value));
      if (!n) return tl::unexpected(invalid("malformed Content-Length header"));
      // Checked before the body is resized, so the announced number cannot cause a huge
      // allocation. A length of exactly `kMaxMessageBytes` is still accepted.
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
  // Reading headers may have pulled in part of the body, or even the next frame. With 100 bytes
  // buffered, a body of 300 takes all 100 and reads 200 more; a body of 60 takes 60 and leaves 40
  // for the next call.
  std::size_t have = std::min(body.size(), len_ - pos_);
  std::memcpy(body.data(), buf_ + pos_, have);
  pos_ += have;
  while (have < body.size()) {
    // The remainder goes straight into the body, past the buffer. Asking for no more than is
    // missing keeps the next frame's bytes in the pipe.
    ssize_t n = ::read(fd_, body.data() + have, body.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(ReadError{ReadError::Kind::Io, std::error_code(errno, std::system_category()).message()});
    if (n == 0) return tl::unexpected(eof("unexpected EOF while reading LSP body"));
    have += static_cast<std::size_t>(n);
  }
  if (!text::is_valid_utf8(body)) return tl::unexpected(invalid("invalid utf-8 sequence in LSP body"));
  return true;
}

tl::expected<IncomingMessage, ReadError> MessageReader::decode_body() {
  json value;
  try {
    value = json::parse(body_);
    // The parsed tree owns copies of its strings, so the bytes can go now. `body()` must not be
    // relied on after this.
    done_with_body();
  } catch (const json::exception& e) {
    // Not only syntax: a number beyond a double's range is an out_of_range, and it must end the
    // stream like any other bad body rather than the reader thread.
    return tl::unexpected(invalid(e.what()));
  }
  auto msg = classify_message(std::move(value));
  if (!msg) return tl::unexpected(invalid(msg.error()));
  return std::move(*msg);
}

// The members decide the kind: "id" with "method" is a request, "id" alone a response, anything
// else a notification. A value that is no object, such as an array, becomes a notification with an
// empty method, and so does a method that is not a string. An unusable id, null included, fails
// the message.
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
    Response r{std::move(*id), std::nullopt, std::nullopt, std::nullopt};
    // Moved, not copied: a result can hold thousands of places.
    if (auto it = value.find("result"); it != value.end() && !it->is_null()) r.result = std::move(*it);
    // A null error counts as absent. Result and error are read independently, so a response can
    // carry both.
    if (auto it = value.find("error"); it != value.end() && !it->is_null()) {
      const json& e = *it;
      if (!e.is_object()) return tl::unexpected(std::string("invalid type: expected struct ResponseError"));
      auto code = e.find("code");
      auto msg = e.find("message");
      if (code == e.end()) return tl::unexpected(std::string("missing field `code`"));
      if (msg == e.end()) return tl::unexpected(std::string("missing field `message`"));
      // The signed and unsigned forms are tested apart, because reading a huge unsigned value as
      // int64 could wrap into range. -32601 passes the second test; 4294934695, the same 32 bits
      // unsigned, fails the first.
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

namespace {

// A cursor over the answer's text for `decode_places_answer`: each step consumes one token of the
// plain shape it accepts, or fails.
class PlainCursor {
 public:
  explicit PlainCursor(std::string_view s) : s_(s) {}

  bool at_end() {
    skip_space();
    return i_ == s_.size();
  }
  // The next byte after white space is `c`: consumed.
  bool take(char c) {
    skip_space();
    if (i_ == s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // Looks at the word alone, not at what follows. In "nullx" the word matches, and the next
  // expected ',' or '}' then fails.
  bool take_word(std::string_view word) {
    skip_space();
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  // A string without escapes or control characters (the body is valid UTF-8 already).
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t start = i_;
    for (; i_ < s_.size(); ++i_) {
      // Unsigned, so that the bytes of non-ASCII characters, 0x80 and up, are not negative and
      // taken for control characters.
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
    }
    return false;
  }
  // Digits alone, without a leading zero, at most `max`.
  bool unsigned_number(std::uint64_t max, std::uint64_t& out) {
    skip_space();
    const std::size_t start = i_;
    std::uint64_t n = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so `n` cannot
      // overflow before it is compared with `max`.
      if (i_ - start >= 19) return false;
      n = n * 10 + static_cast<std::uint64_t>(s_[i_] - '0');
      ++i_;
    }
    const std::size_t digits = i_ - start;
    if (digits == 0 || (digits > 1 && s_[start] == '0') || n > max) return false;
    // A fraction or an exponent makes it another number.
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    out = n;
    return true;
  }
  bool u32(std::uint32_t& out) {
    std::uint64_t n = 0;
    if (!unsigned_number(std::numeric_limits<std::uint32_t>::max(), n)) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }

  // An object whose members are exactly `names` (each once, in any order): `member(index)` reads
  // each value.
  template <std::size_t N, class Member>
  bool object(const std::string_view (&names)[N], Member&& member) {
    if (!take('{')) return false;
    bool seen[N] = {};
    // Exactly N members are read, and unknown or repeated names fail, so reaching the closing
    // brace proves that each name came once. Callers therefore need not check for unset fields.
    for (std::size_t k = 0; k < N; ++k) {
      if (k != 0 && !take(',')) return false;
      std::string_view name;
      if (!string(name) || !take(':')) return false;
      std::size_t which = N;
      for (std::size_t j = 0; j < N; ++j)
        if (names[j] == name) which = j;
      if (which == N || seen[which]) return false;
      seen[which] = true;
      if (!member(which)) return false;
    }
    return take('}');
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // A view of the caller's text. Strings handed out point into it, so what must outlive the body
  // has to be copied.
  std::string_view s_;
  std::size_t i_ = 0;
};

// In these four tables the order matters: the index of a name is what the `member` callbacks
// switch on.
constexpr std::string_view kPositionMembers[] = {"line", "character"};
constexpr std::string_view kRangeMembers[] = {"start", "end"};
constexpr std::string_view kLocationMembers[] = {"uri", "range"};
constexpr std::string_view kAnswerMembers[] = {"jsonrpc", "id", "result"};

bool plain_position(PlainCursor& c, std::uint32_t& line, std::uint32_t& character) {
  return c.object(kPositionMembers, [&](std::size_t k) { return c.u32(k == 0 ? line : character); });
}

bool plain_location(PlainCursor& c, WirePlaces& out) {
  WirePlaces::Place place;
  std::string_view uri;
  auto range = [&] {
    return c.object(kRangeMembers, [&](std::size_t k) {
      return k == 0 ? plain_position(c, place.start_line, place.start_character)
                    : plain_position(c, place.end_line, place.end_character);
    });
  };
  // Nothing is added to `out` until the whole location has been read.
  if (!c.object(kLocationMembers, [&](std::size_t k) { return k == 0 ? c.string(uri) : range(); })) return false;
  // Servers list a file's places together: a URI equal to the last one is kept once.
  if (out.uris.empty() || out.uris.back() != uri) out.uris.emplace_back(uri);
  // The index refers to the newest URI. Locations in files A, A, B, A give uris A, B, A and
  // indices 0, 0, 1, 2, since a URI is compared with the last one alone.
  place.uri = static_cast<std::uint32_t>(out.uris.size() - 1);
  out.places.push_back(place);
  return true;
}

// Null and an empty list both succeed with no places. A trailing comma fails, because another
// location must follow it. On failure `out` may hold the places read so far.
bool plain_places(PlainCursor& c, WirePlaces& out) {
  if (c.take_word("null")) return true;
  if (!c.take('[')) return false;
  if (c.take(']')) return true;
  do {
    if (!plain_location(c, out)) return false;
  } while (c.take(','));
  return c.take(']');
}

}  // namespace

std::optional<PlacesAnswer> decode_places_answer(std::string_view body) {
  PlainCursor c(body);
  PlacesAnswer answer;
  auto member = [&](std::size_t k) {
    switch (k) {
      case 0: return c.take_word("\"2.0\"");
      case 1: {
        std::uint64_t id = 0;
        // The limit is the largest id a `RequestId` can hold, so the cast below cannot change the
        // value.
        if (!c.unsigned_number(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), id)) return false;
        answer.id = static_cast<std::int64_t>(id);
        return true;
      }
      default: return plain_places(c, answer.places);
    }
  };
  // Text after the closing brace also rejects the body. The partly filled `answer` is dropped, and
  // the body itself is untouched for the general decoder.
  if (!c.object(kAnswerMembers, member) || !c.at_end()) return std::nullopt;
  return answer;
}

}  // namespace qor::lsp
