// Lenient reads of tool reports in JSON, for the compressors that take a report apart: a member of
// the wrong type reads as missing, so a report of an unexpected shape still yields what it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qor::compress::json_fields {

using Json = nlohmann::json;

// The text as one JSON value, white space after it allowed; a discarded value when it is not one
// (a syntax fault, invalid UTF-8, a second value behind the first).
Json parse_whole(std::string_view text);

// The value a JSON Pointer (RFC 6901: "/a/b", "~1" for "/", "~0" for "~") names, or null when a step
// is missing. A plain name without a leading "/" names a member of `value` itself.
const Json* find(const Json& value, std::string_view pointer);

// The string at `pointer`, or nothing when it is missing or not a string.
std::optional<std::string_view> string_at(const Json& value, std::string_view pointer);

// A non-negative integer that fits 64 bits; nothing for any other value (fractions, negatives,
// strings).
std::optional<std::uint64_t> as_unsigned(const Json* value);

}  // namespace qor::compress::json_fields
