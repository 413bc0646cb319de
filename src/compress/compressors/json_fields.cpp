/*
 * Parses a report without exceptions and reads values out of it by pointer, with a miss given back
 * as null or nothing. string_at relies on find, which walks a pointer one token at a time through
 * step. The pointers and string views handed out refer into the parsed value, so that value must
 * outlive them and stay unchanged.
 */
#include "compress/compressors/json_fields.h"

#include <string>

namespace qor::compress::json_fields {

Json parse_whole(std::string_view text) {
  return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

namespace {

// One reference token with its escapes undone; "~" followed by anything but "0" or "1" names
// nothing.
std::optional<std::string> unescape_token(std::string_view token) {
  // One pass from left to right, so a character made by an escape is not read again: "~01" gives
  // "~1", not "/".
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out.push_back(token[i]);
    } else if (i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out.push_back(token[++i] == '0' ? '~' : '/');
    } else {
      return std::nullopt;
    }
  }
  return out;
}

const Json* step(const Json& value, std::string_view raw) {
  const auto token = unescape_token(raw);
  if (!token) return nullptr;
  if (value.is_object()) {
    const auto it = value.find(*token);
    return it == value.end() ? nullptr : &*it;
  }
  if (value.is_array()) {
    // An index is "0" or digits without a leading zero.
    if (token->empty() || (token->size() > 1 && token->front() == '0')) return nullptr;
    std::size_t index = 0;
    for (char c : *token) {
      // The size test runs before each multiplication, so a very long run of digits ends in null
      // instead of wrapping round to a valid index.
      if (c < '0' || c > '9' || index > value.size()) return nullptr;
      index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    return index < value.size() ? &value[index] : nullptr;
  }
  return nullptr;
}

}  // namespace

const Json* find(const Json& value, std::string_view pointer) {
  if (!pointer.starts_with('/')) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(pointer);
    return it == value.end() ? nullptr : &*it;
  }
  const Json* at = &value;
  while (at && !pointer.empty()) {
    pointer.remove_prefix(1);
    const std::size_t end = pointer.find('/');
    at = step(*at, pointer.substr(0, end));
    // For "/a/b" the first round reads "a" and leaves "/b"; the last token leaves nothing, which
    // ends the loop.
    pointer.remove_prefix(end == std::string_view::npos ? pointer.size() : end);
  }
  return at;
}

std::optional<std::string_view> string_at(const Json& value, std::string_view pointer) {
  const Json* at = find(value, pointer);
  if (!at || !at->is_string()) return std::nullopt;
  return std::string_view(at->get_ref<const std::string&>());
}

std::optional<std::uint64_t> as_unsigned(const Json* value) {
  if (!value) return std::nullopt;
  // Must come before the signed test, which holds for unsigned numbers too: a value above the
  // signed 64-bit maximum would come out negative there and be lost.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

}  // namespace qor::compress::json_fields
