/*
 * Reads JSON by recursive descent over one text and offers forgiving lookups on values already
 * parsed. `Cursor` holds the position and the latest fault: `read_value` picks a reader by the
 * first byte and calls itself for nested values, and each reader returns false as soon as `fail`
 * has recorded a fault, so the first one travels up unchanged. `parse_document` wraps this for a
 * whole text and copies the fault out. The lookups rest on `member_or_null` and answer with null,
 * none or a fallback instead of a fault.
 */
#include "support/json_reader.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "support/text.h"

namespace qor::json_reader {

namespace {
// Depth counts from 0 at the top value, so 128 nested containers are read and the 129th is
// refused.
constexpr int kMaxDepth = 128;

}  // namespace

std::string Fault::text() const { return fmt::format("{} at line {} column {}", description, line, column); }

std::string describe_unexpected(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      std::string s = fmt::format("{}", d);
      // A whole number prints without a point, so 2.0 would come out as `2` and look like an
      // integer; `1e+20` already has an `e`, and infinities and NaN are left alone.
      if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    // With the `replace` handler, invalid UTF-8 in a string built elsewhere becomes a replacement
    // character; the default handler would throw while a fault is being described.
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type_text(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

tl::expected<std::uint64_t, std::string> unsigned_value(const nlohmann::json& value, std::uint64_t max,
                                                        std::string_view type) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= max) return n;
    return tl::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, type));
  }
  // `is_number_integer` is true for unsigned numbers too, so this test must come second; what
  // reaches it is stored signed, such as `-1`.
  if (value.is_number_integer()) {
    return tl::unexpected(fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), type));
  }
  return tl::unexpected(invalid_type_text(value, type));
}

void Cursor::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

bool Cursor::fail(std::string description, bool at_next) {
  // `bump` does not check the end, so the position may lie beyond the text.
  std::size_t upto = std::min(pos_, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  // Lines are counted here from the start of the text instead of being tracked while reading, so
  // only a failure pays for them.
  for (std::size_t i = 0; i < upto; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  fault_.description = std::move(description);
  fault_.line = line;
  // Without `at_next` the position is just past the offending byte, so the difference is already
  // its column counted from 1. In `{"a" 1}` the missing colon is noticed with the cursor still on
  // the `1` at offset 5, so `at_next` makes it column 6. At the end of the text nothing is added.
  fault_.column = upto - line_start + (at_next && pos_ < text_.size() ? 1 : 0);
  return false;
}

bool Cursor::read_hex4(unsigned& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (at_end()) return fail("EOF while parsing a string");
    char c = text_[pos_++];
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return fail("invalid escape");
    out = out * 16 + d;
  }
  return true;
}

bool Cursor::read_string(std::string& out) {
  ++pos_;  // opening quote
  out.clear();
  while (true) {
    if (at_end()) return fail("EOF while parsing a string");
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass for
    // control characters below.
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) {
      // Steps over the byte first, so that the fault's column names it.
      ++pos_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c == '\\') {
      ++pos_;
      if (at_end()) return fail("EOF while parsing a string");
      char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp;
          if (!read_hex4(cp)) return false;
          // A low half may only follow a high half, which consumes it below; one met here stands
          // alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return fail("lone leading surrogate in hex escape");
            }
            pos_ += 2;
            unsigned low;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("invalid unicode code point");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          text::append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    std::size_t n = text::utf8_sequence_length(text_, pos_);
    // The cursor has not moved past the bad sequence, so `at_next` points at its first byte.
    if (n == 0) return fail("invalid UTF-8 in string", true);
    out.append(text_.substr(pos_, n));
    pos_ += n;
  }
}

// The caller has looked at the first letter but not consumed it, so the whole word is compared.
// What follows the word is not checked here: in `truex` the `x` is left for the caller to refuse.
bool Cursor::read_literal(std::string_view word) {
  for (char w : word) {
    if (at_end()) return fail("EOF while parsing a value");
    if (text_[pos_] != w) {
      ++pos_;
      return fail("expected ident");
    }
    ++pos_;
  }
  return true;
}

bool Cursor::read_number(nlohmann::json& out) {
  std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  // Checks the bound itself, so the loops below can run up to the end of the text.
  auto is_digit = [&](std::size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  if (!is_digit(pos_)) {
    if (at_end()) return fail("EOF while parsing a value");
    ++pos_;
    return fail("invalid number");
  }
  // A leading zero must stand alone before a point or exponent: `0` and `0.5` pass, `01` fails at
  // column 2.
  if (text_[pos_] == '0') {
    ++pos_;
    if (is_digit(pos_)) {
      ++pos_;
      return fail("invalid number");
    }
  } else {
    while (is_digit(pos_)) ++pos_;
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!is_digit(pos_)) {
      if (at_end()) return fail("EOF while parsing a value");
      ++pos_;
      return fail("invalid number");
    }
    while (is_digit(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!is_digit(pos_)) {
      if (at_end()) return fail("EOF while parsing a value");
      ++pos_;
      return fail("invalid number");
    }
    while (is_digit(pos_)) ++pos_;
  }
  // The strto functions need a terminated string, and the text is only a view.
  std::string digits(text_.substr(start, pos_ - start));
  if (!is_float) {
    // These functions set `errno` on overflow but do not clear it on success, so an old ERANGE
    // would be mistaken for a new one.
    errno = 0;
    if (negative) {
      long long v = std::strtoll(digits.c_str(), nullptr, 10);
      if (errno != ERANGE) {
        out = static_cast<std::int64_t>(v);
        // The sign decides the stored kind: `-5` is kept signed and `5` unsigned, which
        // `unsigned_value` relies on to tell them apart.
        return true;
      }
    } else {
      unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
      if (errno != ERANGE) {
        out = static_cast<std::uint64_t>(v);
        return true;
      }
    }
  }
  // Also reached by integers beyond 64 bits: 18446744073709551616 overflows strtoull and is kept
  // as a double.
  errno = 0;
  double d = std::strtod(digits.c_str(), nullptr);
  // Tests the result rather than `errno`, so `1e400` is refused while a number too small for a
  // double is accepted as what strtod returns.
  if (!std::isfinite(d)) return fail("number out of range");
  out = d;
  return true;
}

bool Cursor::read_value(nlohmann::json& out, int depth) {
  skip_ws();
  if (at_end()) return fail("EOF while parsing a value");
  char c = text_[pos_];
  switch (c) {
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    // The value is set before the word is confirmed, so `out` means nothing when false is
    // returned.
    case 't': out = true; return read_literal("true");
    case 'f': out = false; return read_literal("false");
    case 'n': out = nullptr; return read_literal("null");
    case '[': {
      if (depth >= kMaxDepth) return fail("recursion limit exceeded", true);
      ++pos_;
      out = nlohmann::json::array();
      skip_ws();
      // An immediate `]` is accepted only here, before the first item; after a comma the same byte
      // is a trailing comma.
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      while (true) {
        nlohmann::json item;
        if (!read_value(item, depth + 1)) return false;
        out.push_back(std::move(item));
        skip_ws();
        if (at_end()) return fail("EOF while parsing a list");
        char d = text_[pos_];
        if (d == ',') {
          ++pos_;
          skip_ws();
          if (peek() == ']') return fail("trailing comma", true);
          continue;
        }
        if (d == ']') {
          ++pos_;
          return true;
        }
        return fail("expected `,` or `]`", true);
      }
    }
    case '{': {
      if (depth >= kMaxDepth) return fail("recursion limit exceeded", true);
      out = nlohmann::json::object();
      // `depth` is captured, so members count one level deeper just as list items do, although
      // `read_members` knows nothing of depth.
      return read_members([&](std::string& key) {
        nlohmann::json value;
        if (!read_value(value, depth + 1)) return false;
        out[key] = std::move(value);  // a repeated key keeps its last value
        return true;
      });
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return read_number(out);
      return fail("expected value", true);
  }
}

// Walks the punctuation of one object and leaves the values to `member`, so a caller can see
// repeated keys that a finished object would hide. The callback must consume exactly one value;
// the next byte after white space has to be a comma or the closing brace.
bool Cursor::read_members(const std::function<bool(std::string& key)>& member) {
  ++pos_;  // '{'
  skip_ws();
  if (peek() == '}') {
    ++pos_;
    return true;
  }
  while (true) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (text_[pos_] != '"') return fail("key must be a string", true);
    std::string key;
    if (!read_string(key)) return false;
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (text_[pos_] != ':') return fail("expected `:`", true);
    ++pos_;
    // No fault is added here, so a callback that returns false must have recorded one through
    // `fail` or a reader.
    if (!member(key)) return false;
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    char d = text_[pos_];
    if (d == ',') {
      ++pos_;
      skip_ws();
      if (peek() == '}') return fail("trailing comma", true);
      continue;
    }
    if (d == '}') {
      ++pos_;
      return true;
    }
    return fail("expected `,` or `}`", true);
  }
}

bool parse_document(std::string_view text, nlohmann::json& out, Fault& fault) {
  Cursor cur(text);
  if (!cur.read_value(out)) {
    fault = cur.fault();
    return false;
  }
  // One value has been read; anything but white space behind it, as in `{} x`, makes the whole
  // text invalid. `out` already holds that value even though false is returned.
  cur.skip_ws();
  if (!cur.at_end()) {
    cur.fail("trailing characters", true);
    fault = cur.fault();
    return false;
  }
  return true;
}

nlohmann::json parse_noting_repeated_keys(std::string_view text, std::set<std::string>& repeated) {
  std::set<std::string> seen;
  auto note_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Keys of the top-level object arrive at depth 1 and nested ones deeper, so
    // `{"a":1,"b":{"a":2}}` notes nothing.
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed.is_string()) {
      if (!seen.insert(parsed.get<std::string>()).second) repeated.insert(parsed.get<std::string>());
    }
    // Returning true keeps the element; false would drop it from the result.
    return true;
  };
  // The last argument turns exceptions off, which is why a syntax error shows as a discarded
  // value.
  return nlohmann::json::parse(text.begin(), text.end(), note_keys, false);
}

const nlohmann::json* member_or_null(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  // Points into `object`, so it holds only while that object lives and is not changed.
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member_or_null(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member_or_null(object, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::string_view string_member_or(const nlohmann::json& object, std::string_view key, std::string_view fallback) {
  const std::string* s = string_member_or_null(object, key);
  // A member that is an empty string counts as present and is returned, not the fallback.
  return s ? std::string_view(*s) : fallback;
}

bool bool_member_or(const nlohmann::json& object, std::string_view key, bool fallback) {
  const nlohmann::json* v = member_or_null(object, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::optional<std::uint32_t> u32_member_or_none(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member_or_null(object, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  const auto n = non_negative_or_none(*v);
  // Compared at 64 bits before narrowing; otherwise 4294967296 would wrap to 0.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint64_t> non_negative_or_none(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The sign is checked before the cast, which would turn -1 into 18446744073709551615.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> count_member_or_none(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member_or_null(object, key);
  return v ? non_negative_or_none(*v) : std::nullopt;
}

}  // namespace qor::json_reader
