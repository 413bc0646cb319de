// Declarative output filters: reading one filter's TOML text into its raw records, and turning
// those into a CompiledFilter whose every value has been checked and every regular expression
// compiled, so applying it can never fail.
//
// Reading is lenient: unknown keys and tables are skipped at every level, absent keys stay absent
// (defaults are filled in by parse_filter), and a table may be written as a standard, inline or
// dotted table, or as an inline array read by position. A wrong type, a negative integer or a
// value outside an enumerated set refuses the whole filter with one message, returned, never
// thrown. Nothing here logs.
//
// Regular expressions run on an engine that is linear in the text and has no look-around; `\d`,
// `\w` and `\s` are made Unicode-aware by grep's own translation. A CompiledFilter is immutable
// once built: copies share its compiled expressions and may be used from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "compress/compress_result.h"

namespace re2 {
class RE2;
}

namespace qor::compress::toml_filter {

// ---- The document as read ----

struct RawFilterMeta {
  std::vector<std::string> matches;  // empty when absent
  std::optional<std::string> description;
  bool operator==(const RawFilterMeta&) const = default;
};
struct RawStrip {
  std::vector<std::string> patterns;
  bool operator==(const RawStrip&) const = default;
};
struct RawTruncate {
  std::optional<std::uint64_t> line_max;
  bool operator==(const RawTruncate&) const = default;
};
struct RawCap {
  std::optional<std::uint64_t> max_lines;
  std::optional<std::string> keep;  // checked by parse_filter
  bool operator==(const RawCap&) const = default;
};
struct RawClassCap {
  std::optional<std::string> line_class;  // the key `class`; checked by parse_filter
  std::optional<std::uint64_t> max;
  std::vector<std::string> patterns;
  bool operator==(const RawClassCap&) const = default;
};
struct RawShortcircuit {
  std::optional<std::string> when;
  std::optional<std::string> replacement;
  bool operator==(const RawShortcircuit&) const = default;
};
struct RawAnsi {
  std::optional<bool> strip;
  bool operator==(const RawAnsi&) const = default;
};
struct RawFilter {
  RawFilterMeta filter;  // every key absent when the table is
  std::optional<RawStrip> strip;
  std::optional<RawTruncate> truncate;
  std::optional<RawCap> cap;
  std::optional<RawClassCap> class_cap;
  std::optional<RawShortcircuit> shortcircuit;
  std::optional<RawAnsi> ansi;
  bool operator==(const RawFilter&) const = default;
};

// The text as one filter document, or the reader's error text: TOML syntax errors with their
// position, and values of the wrong type or negative integers named with what was expected
// (a table by its record, "struct RawCap").
tl::expected<RawFilter, std::string> read_raw_filter(std::string_view text);

// ---- The checked, compiled filter ----

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
// Bounds the memory of one compiled expression.
inline constexpr std::uint64_t kRegexSizeLimit = 2097152;
// Bounds the work per output line of the strip and class-cap stages.
inline constexpr std::size_t kMaxPatterns = 256;

struct FilterSource {
  enum class Kind : std::uint8_t { builtin, user, project };
  Kind kind = Kind::builtin;
  std::filesystem::path path;  // the filter file; empty for a built-in filter

  static FilterSource builtin() { return {}; }
  static FilterSource user(std::filesystem::path p) { return {Kind::user, std::move(p)}; }
  static FilterSource project(std::filesystem::path p) { return {Kind::project, std::move(p)}; }
  bool operator==(const FilterSource&) const = default;
};

enum class CapKeep : std::uint8_t { head, tail, middle };

// A compiled expression, shared by every copy of the filter that compiled it.
using FilterRegex = std::shared_ptr<const re2::RE2>;

struct ClassCap {
  std::vector<FilterRegex> patterns;  // at most kMaxPatterns, in file order
  std::uint64_t max = 0;
  LineClass line_class = LineClass::list_item;
};

struct Shortcircuit {
  FilterRegex when;  // matched against the whole output, "^" and "$" at its ends only
  std::string replacement;
};

class StripMatcher;  // compress/filters/strip_matcher.h

struct CompiledFilter {
  FilterSource source;
  std::string name;
  std::vector<std::string> match_keywords;  // never empty; none holds white space
  std::vector<FilterRegex> strip;           // at most kMaxPatterns, in file order
  std::shared_ptr<const StripMatcher> strip_matcher;  // `strip` as one set; null when it is empty
  std::optional<std::string> description;
  std::optional<ClassCap> class_cap;
  std::uint64_t line_max = kNoLimit;
  std::uint64_t max_lines = kNoLimit;
  std::optional<Shortcircuit> shortcircuit;
  bool ansi_strip = true;
  CapKeep keep = CapKeep::tail;
};

// One filter pattern compiled, "^" and "$" at every line when `multi_line`; the error is the
// engine's own text, or the size-limit text when the compiled form would be too large.
tl::expected<FilterRegex, std::string> compile_filter_regex(std::string_view pattern, bool multi_line);

// Reads, checks and compiles one filter. The error is the first failed check's text; the caller
// prefixes it with the filter's name or path.
tl::expected<CompiledFilter, std::string> parse_filter(std::string_view name, std::string_view text,
                                                       FilterSource source);

// `value` as the error texts show it: a JSON string, so double quotes and backslashes get a
// backslash and control characters are escaped ("\n", "\t", "\u001b"). `value` is valid UTF-8,
// as every TOML string is.
std::string quote(std::string_view value);

}  // namespace qor::compress::toml_filter
