// A strict JSON reader over one text, used where the exact fault matters: request lines must be
// read member by member (duplicate and missing fields, trailing characters) and every fault is
// reported as "<description> at line L column C", the way agents' harnesses already expect.
// Values are produced as nlohmann::json. Nesting deeper than 128 levels is refused rather than
// risking the stack. Text must be valid UTF-8; strings are checked as they are read.
//
// Beside it, the lenient member readers, for values already parsed (records of our own files,
// other programs' output, parameters that only tune an answer): a member that is absent or of
// another type gives what the reader's name says, never a fault, and a value that is no object
// has no members.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qor::json_reader {

// A fault with its position; `text()` is what the harness sees.
struct Fault {
  std::string description;
  std::size_t line = 1;
  std::size_t column = 0;
  std::string text() const;
};

// serde-style description of a value's kind for "invalid type" faults:
// "integer `5`", "string \"a\"", "boolean `true`", "null", "sequence", "map", "floating point `1.5`".
std::string describe_unexpected(const nlohmann::json& value);

// "invalid type: <describe_unexpected>, expected <expected>", for a value of the wrong kind.
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

// An unsigned integer of at most `max`. Faults: "invalid value: integer `-1`, expected <type>" for
// a negative or too large integer, the invalid-type text for anything else.
tl::expected<std::uint64_t, std::string> unsigned_value(const nlohmann::json& value, std::uint64_t max,
                                                        std::string_view type);

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  // The next byte without consuming it; 0 at the end.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void bump() { ++pos_; }
  std::size_t pos() const { return pos_; }

  // Each returns false and fills `fault()` on failure.
  bool read_string(std::string& out);                       // at an opening quote
  bool read_value(nlohmann::json& out, int depth = 0);      // any value
  // At an opening brace: reads the members of an object in order. For each key, `member` is
  // called with the cursor just after the colon and must read the value (or fail).
  bool read_members(const std::function<bool(std::string& key)>& member);

  // Builds a fault at the current position (the last byte consumed, or the next one for `at_next`).
  bool fail(std::string description, bool at_next = false);
  const Fault& fault() const { return fault_; }

 private:
  bool read_number(nlohmann::json& out);
  bool read_literal(std::string_view word);
  bool read_hex4(unsigned& out);
  std::string_view text_;
  std::size_t pos_ = 0;
  Fault fault_;
};

// Parses a whole text holding exactly one value (whitespace around it allowed).
bool parse_document(std::string_view text, nlohmann::json& out, Fault& fault);

// The member, or null.
const nlohmann::json* member_or_null(const nlohmann::json& object, std::string_view key);
// The member's string, or null.
const std::string* string_member_or_null(const nlohmann::json& object, std::string_view key);
// The member's string, or `fallback`; the view points into `object` or is `fallback`.
std::string_view string_member_or(const nlohmann::json& object, std::string_view key, std::string_view fallback = {});
// The member's boolean, or `fallback`.
bool bool_member_or(const nlohmann::json& object, std::string_view key, bool fallback);
// The member when it is an integer from 0 to 4294967295 (a float never is one, whatever its
// value), or none.
std::optional<std::uint32_t> u32_member_or_none(const nlohmann::json& object, std::string_view key);
// A JSON integer that is not negative, or none. The parser stores such a number unsigned, but a
// value built in memory may hold it signed.
std::optional<std::uint64_t> non_negative_or_none(const nlohmann::json& value);
// The member when it is an integer that is not negative, or none.
std::optional<std::uint64_t> count_member_or_none(const nlohmann::json& object, std::string_view key);

// For small records of our own files: nlohmann's parser over the whole text (the value comes back
// discarded on a syntax error), noting each key of the top-level object that is given more than
// once, which the object itself would silently collapse.
nlohmann::json parse_noting_repeated_keys(std::string_view text, std::set<std::string>& repeated);

}  // namespace qor::json_reader
