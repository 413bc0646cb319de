/*
 * Turns the text of one filter into a CompiledFilter in two stages. read_raw_filter parses the
 * TOML and copies its values into a RawFilter, checking types only; parse_filter then checks the
 * meaning, fills in defaults and compiles the expressions. The readers return false after writing
 * `error`, the compiling steps return expected values, and either way the first problem ends the
 * work, so a caller gets a complete filter or one message.
 */
#include "compress/filters/toml_filter.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>

#include "compress/filters/strip_matcher.h"
#include "lexical/pattern.h"
#include "support/protocol.h"
#include "support/text.h"

namespace qor::compress::toml_filter {

namespace {

// ---- Reading ----

std::string describe(const toml::node& node) {
  // Each as_ pointer is dereferenced unchecked because the case has already settled the node's
  // type.
  switch (node.type()) {
    case toml::node_type::string: return "string " + quote(node.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "value";
  }
}

// For `patterns = 5` under [strip] the text is: invalid type: integer `5`, expected a sequence for
// key `strip.patterns`.
std::string invalid_type(const toml::node& node, std::string_view expected, std::string_view key) {
  return fmt::format("invalid type: {}, expected {} for key `{}`", describe(node), expected, key);
}

std::string child_key(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

// One record's keys, in declaration order: the order an inline array gives them by position.
struct Record {
  // Name used in the error when the node is neither a table nor an array.
  std::string_view name;
  // Does not own the keys; the records here point at the constexpr arrays below, which live as
  // long as the program.
  std::span<const std::string_view> keys;
};

// Calls `field(index, value, key)` for every key of `record` that `node` gives, by name in a table
// (others skipped) or by position in an array (extra positions skipped).
template <class Field>
bool read_record(const toml::node& node, const Record& record, std::string_view path, std::string& error,
                 Field&& field) {
  if (const auto* table = node.as_table()) {
    // Walks the record's keys, not the document's, so with several bad values the error reported
    // is for the key declared first, wherever it stands in the text.
    for (std::size_t i = 0; i < record.keys.size(); ++i) {
      if (const auto* value = table->get(record.keys[i])) {
        // `field` has written `error` by the time it returns false, so the result is only passed
        // on.
        if (!field(i, *value, child_key(path, record.keys[i]))) return false;
      }
    }
    return true;
  }
  if (const auto* array = node.as_array()) {
    // A short array leaves the remaining fields unset. `cap = [50, "tail"]` reads as max_lines 50
    // and keep "tail"; `cap = [50]` leaves keep absent.
    const std::size_t n = std::min(record.keys.size(), array->size());
    for (std::size_t i = 0; i < n; ++i) {
      if (!field(i, *array->get(i), child_key(path, record.keys[i]))) return false;
    }
    return true;
  }
  // With `cap = 5` this says that struct RawCap was expected for key `cap`. The record's name
  // replaces the path only at the root, where the path is empty.
  error = invalid_type(node, fmt::format("struct {}", record.name), path.empty() ? record.name : path);
  return false;
}

bool read_string(const toml::node& node, std::string_view key, std::optional<std::string>& out, std::string& error) {
  if (const auto* s = node.as_string()) {
    out = s->get();
    return true;
  }
  error = invalid_type(node, "a string", key);
  return false;
}

// One element of another type fails the whole list, and the error names its position from 0, as in
// `strip.patterns[2]`.
bool read_strings(const toml::node& node, std::string_view key, std::vector<std::string>& out, std::string& error) {
  const auto* array = node.as_array();
  if (array == nullptr) {
    error = invalid_type(node, "a sequence", key);
    return false;
  }
  out.clear();
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    const auto* s = array->get(i)->as_string();
    if (s == nullptr) {
      error = invalid_type(*array->get(i), "a string", fmt::format("{}[{}]", key, i));
      return false;
    }
    out.push_back(s->get());
  }
  return true;
}

bool read_count(const toml::node& node, std::string_view key, std::optional<std::uint64_t>& out, std::string& error) {
  const auto* i = node.as_integer();
  if (i == nullptr) {
    error = invalid_type(node, "an unsigned integer", key);
    return false;
  }
  // TOML integers are signed, so a negative one is refused before the cast could turn it into a
  // huge count. Zero passes, while a float such as 5.0 has already failed as a wrong type.
  if (i->get() < 0) {
    error = fmt::format("invalid value: integer `{}`, expected an unsigned integer for key `{}`", i->get(), key);
    return false;
  }
  out = static_cast<std::uint64_t>(i->get());
  return true;
}

bool read_bool(const toml::node& node, std::string_view key, std::optional<bool>& out, std::string& error) {
  if (const auto* b = node.as_boolean()) {
    out = b->get();
    return true;
  }
  error = invalid_type(node, "a boolean", key);
  return false;
}

// The position of a key here is the case number in read_table, from 0 for `filter` to 6 for
// `ansi`. Reordering one without the other would read tables into the wrong fields.
constexpr std::array<std::string_view, 7> kRootKeys = {"filter",    "strip",        "truncate", "cap",
                                                       "class_cap", "shortcircuit", "ansi"};
constexpr std::array<std::string_view, 2> kMetaKeys = {"matches", "description"};
constexpr std::array<std::string_view, 1> kStripKeys = {"patterns"};
constexpr std::array<std::string_view, 1> kTruncateKeys = {"line_max"};
constexpr std::array<std::string_view, 2> kCapKeys = {"max_lines", "keep"};
constexpr std::array<std::string_view, 3> kClassCapKeys = {"class", "max", "patterns"};
constexpr std::array<std::string_view, 2> kShortcircuitKeys = {"when", "replacement"};
constexpr std::array<std::string_view, 1> kAnsiKeys = {"strip"};

// Reads the root key at position `which`. Apart from `filter`, each table is read into a local and
// stored in `raw` only on success. An empty table is still stored, so its optional tells that the
// table was given, not that it holds a value.
bool read_table(std::size_t which, const toml::node& node, const std::string& key, RawFilter& raw, std::string& error) {
  switch (which) {
    case 0:
      // `filter` is not optional in RawFilter, so its fields are written in place; when the key is
      // absent they keep their defaults.
      return read_record(node, {"RawFilterMeta", kMetaKeys}, key, error,
                         [&](std::size_t i, const toml::node& v, const std::string& k) {
                           return i == 0 ? read_strings(v, k, raw.filter.matches, error)
                                         : read_string(v, k, raw.filter.description, error);
                         });
    case 1: {
      RawStrip s;
      if (!read_record(node, {"RawStrip", kStripKeys}, key, error,
                       [&](std::size_t, const toml::node& v, const std::string& k) {
                         return read_strings(v, k, s.patterns, error);
                       })) {
        return false;
      }
      raw.strip = std::move(s);
      return true;
    }
    case 2: {
      RawTruncate t;
      if (!read_record(node, {"RawTruncate", kTruncateKeys}, key, error,
                       [&](std::size_t, const toml::node& v, const std::string& k) {
                         return read_count(v, k, t.line_max, error);
                       })) {
        return false;
      }
      raw.truncate = t;
      return true;
    }
    case 3: {
      RawCap c;
      if (!read_record(node, {"RawCap", kCapKeys}, key, error,
                       [&](std::size_t i, const toml::node& v, const std::string& k) {
                         return i == 0 ? read_count(v, k, c.max_lines, error) : read_string(v, k, c.keep, error);
                       })) {
        return false;
      }
      raw.cap = std::move(c);
      return true;
    }
    case 4: {
      RawClassCap c;
      if (!read_record(node, {"RawClassCap", kClassCapKeys}, key, error,
                       [&](std::size_t i, const toml::node& v, const std::string& k) {
                         // These positions follow kClassCapKeys: class, max, patterns.
                         if (i == 0) return read_string(v, k, c.line_class, error);
                         if (i == 1) return read_count(v, k, c.max, error);
                         return read_strings(v, k, c.patterns, error);
                       })) {
        return false;
      }
      raw.class_cap = std::move(c);
      return true;
    }
    case 5: {
      RawShortcircuit s;
      if (!read_record(node, {"RawShortcircuit", kShortcircuitKeys}, key, error,
                       [&](std::size_t i, const toml::node& v, const std::string& k) {
                         return read_string(v, k, i == 0 ? s.when : s.replacement, error);
                       })) {
        return false;
      }
      raw.shortcircuit = std::move(s);
      return true;
    }
    // Position 6, `ansi`. Being the default, it also gives the function a return on every path.
    default: {
      RawAnsi a;
      if (!read_record(node, {"RawAnsi", kAnsiKeys}, key, error,
                       [&](std::size_t, const toml::node& v, const std::string& k) {
                         return read_bool(v, k, a.strip, error);
                       })) {
        return false;
      }
      raw.ansi = a;
      return true;
    }
  }
}

// ---- Compiling ----

// The engine's own nesting limit is far deeper; deeply nested groups cost stack while parsing.
constexpr int kMaxNesting = 250;

// Group nesting deeper than kMaxNesting, outside bracket classes and escapes.
bool nests_too_deep(std::string_view pattern) {
  // Counts open groups in one pass without recursion, so the check itself uses no stack however
  // deep the pattern nests.
  int depth = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      // Tested before the class state, so an escaped character is skipped inside brackets too:
      // `\(` opens no group and `\]` closes no class.
      ++i;
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
      // In `[^](]` both `^` and the first `]` are stepped over here, the `(` is then ignored as a
      // class member, and the last `]` closes the class.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;  // a leading "]" is a member
    } else if (c == '(') {
      // The 250th open group passes and the 251st is refused.
      if (++depth > kMaxNesting) return true;
    } else if (c == ')') {
      // A stray `)` must not take the depth below zero, or it would offset a later `(` and let
      // deeper nesting through. The engine reports the imbalance itself.
      depth = std::max(0, depth - 1);
    }
  }
  return false;
}

// "{lo,hi}" with lo > hi, as the engine quotes a repetition it refuses.
bool is_reversed_range(std::string_view op) {
  unsigned long long lo = 0, hi = 0;
  int used = 0;
  const std::string text(op);
  // %n is not counted in sscanf's result, so 2 means both numbers were read; `used` stays 0 unless
  // the closing brace matched. "{3,2}" gives 3, 2 and a length of 5, hence true, while "{1001}"
  // yields one number and is false.
  return std::sscanf(text.c_str(), "{%llu,%llu}%n", &lo, &hi, &used) == 2 && used == static_cast<int>(text.size()) &&
         lo > hi;
}

std::string size_limit_text() {
  return fmt::format("Compiled regex exceeds size limit of {} bytes.", kRegexSizeLimit);
}

bool is_keyword(std::string_view k) {
  if (k.empty()) return false;
  // A keyword is a single word without surrounding space. " npm" splits into one piece of 3
  // characters against 4 in the input and is refused; "npm run" makes two pieces.
  auto pieces = text::split_whitespace(k);
  return pieces.size() == 1 && pieces[0].size() == k.size();
}

// Names match exactly, so "Head" gives nullopt, which parse_filter reports as an error.
std::optional<CapKeep> cap_keep_from_name(std::string_view s) {
  if (s == "head") return CapKeep::head;
  if (s == "tail") return CapKeep::tail;
  if (s == "middle") return CapKeep::middle;
  return std::nullopt;
}

tl::expected<std::vector<FilterRegex>, std::string> compile_all(const std::vector<std::string>& patterns,
                                                                std::string_view what) {
  std::vector<FilterRegex> out;
  out.reserve(patterns.size());
  for (const auto& p : patterns) {
    // Line patterns compile in multi-line mode, where `^` and `$` also match at line breaks inside
    // the text.
    auto re = compile_filter_regex(p, true);
    if (!re) return tl::unexpected(fmt::format("{} {}: {}", what, quote(p), re.error()));
    out.push_back(std::move(*re));
  }
  return out;
}

}  // namespace

tl::expected<RawFilter, std::string> read_raw_filter(std::string_view text) {
  toml::table doc;
  try {
    // Empty text parses to an empty table, so it yields a RawFilter with nothing set and is not an
    // error.
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return tl::unexpected(
        fmt::format("{} at line {}, column {}", e.description(), e.source().begin.line, e.source().begin.column));
  }
  RawFilter raw;
  std::string error;
  if (!read_record(
          doc, {"RawFilter", kRootKeys}, "", error,
          [&](std::size_t i, const toml::node& v, const std::string& k) { return read_table(i, v, k, raw, error); })) {
    return tl::unexpected(std::move(error));
  }
  return raw;
}

// `multi_line` decides whether `^` and `$` match at each line or only at the ends of the whole
// text. The result is shared and const, so copies of a filter use one compiled program.
tl::expected<FilterRegex, std::string> compile_filter_regex(std::string_view pattern, bool multi_line) {
  // Comes before translation and compiling, so neither has to parse a pattern this deep.
  if (nests_too_deep(pattern)) {
    return tl::unexpected(fmt::format("nesting limit exceeded: more than {} nested groups", kMaxNesting));
  }
  std::string expr = lexical::translate_unicode_classes(pattern);
  // Added after the translation and at the very front, so the flag covers the whole expression,
  // including each branch of an alternation.
  if (multi_line) expr.insert(0, "(?m)");
  RE2::Options options;
  // Faults are returned as text to the caller; without this the engine would also write them to
  // its log.
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingUTF8);
  // `.` stops at a newline unless the pattern itself turns on the `s` flag.
  options.set_dot_nl(false);
  // The engine's budget covers the program and its match-time caches, so no filter expression
  // ever holds more than the limit; past it the engine matches more slowly, still linearly.
  options.set_max_mem(static_cast<std::int64_t>(kRegexSizeLimit));
  auto re = std::make_shared<const re2::RE2>(expr, options);
  if (re->ok()) return re;
  // A counted repetition too large for the engine (above 1000, alone or nested) would compile to
  // more than the limit too; a reversed range "{3,2}" is a plain syntax error.
  if (re->error_code() == RE2::ErrorPatternTooLarge ||
      (re->error_code() == RE2::ErrorRepeatSize && !is_reversed_range(re->error_arg()))) {
    return tl::unexpected(size_limit_text());
  }
  return tl::unexpected(lexical::engine_fault(*re, expr, pattern));
}

tl::expected<CompiledFilter, std::string> parse_filter(std::string_view name, std::string_view text,
                                                       FilterSource source) {
  auto raw = read_raw_filter(text);
  if (!raw) return tl::unexpected(fmt::format("invalid TOML: {}", raw.error()));

  CompiledFilter f;
  // An explicit `matches = []` falls back to the filter's name just as a missing key does.
  f.match_keywords = raw->filter.matches.empty() ? std::vector<std::string>{std::string(name)} : raw->filter.matches;
  for (const auto& k : f.match_keywords) {
    // The fallback name is checked too, so a file called `my tool.toml` without matches is refused
    // for the space in its name.
    if (!is_keyword(k)) return tl::unexpected(fmt::format("invalid match keyword {}", quote(k)));
  }

  if (raw->strip) {
    // The count is checked before compiling, so an overlong list costs no engine work.
    if (raw->strip->patterns.size() > kMaxPatterns) {
      return tl::unexpected(
          fmt::format("too many strip patterns ({} > {})", raw->strip->patterns.size(), kMaxPatterns));
    }
    auto strip = compile_all(raw->strip->patterns, "strip pattern");
    if (!strip) return tl::unexpected(std::move(strip.error()));
    f.strip = std::move(*strip);
    // Built from the expressions just compiled, so it must follow the assignment to f.strip. It is
    // null when the list is empty.
    f.strip_matcher = StripMatcher::build(f.strip);
  }

  // A missing table or key leaves the default of CompiledFilter in place; the same holds for the
  // cap fields below.
  if (raw->truncate && raw->truncate->line_max) f.line_max = *raw->truncate->line_max;

  if (raw->cap) {
    if (raw->cap->max_lines) f.max_lines = *raw->cap->max_lines;
    if (raw->cap->keep) {
      auto keep = cap_keep_from_name(*raw->cap->keep);
      if (!keep) return tl::unexpected(fmt::format("invalid cap.keep {}", quote(*raw->cap->keep)));
      f.keep = *keep;
    }
  }

  if (raw->class_cap) {
    const auto& rc = *raw->class_cap;
    if (rc.patterns.size() > kMaxPatterns) {
      return tl::unexpected(fmt::format("too many class_cap patterns ({} > {})", rc.patterns.size(), kMaxPatterns));
    }
    ClassCap cap;
    if (rc.line_class) {
      auto c = line_class_from_filter_name(*rc.line_class);
      if (!c) return tl::unexpected(fmt::format("invalid class_cap.class {}", quote(*rc.line_class)));
      cap.line_class = *c;
    }
    auto patterns = compile_all(rc.patterns, "class_cap pattern");
    if (!patterns) return tl::unexpected(std::move(patterns.error()));
    cap.patterns = std::move(*patterns);
    // Runs after the class is settled, because the default limit depends on it. A given `max = 0`
    // is kept, since the test is for presence. The dereference requires class_limit to have a
    // value for the class in force, including ClassCap's default one.
    cap.max = rc.max ? *rc.max : *class_limit(cap.line_class);
    f.class_cap = std::move(cap);
  }

  if (raw->shortcircuit) {
    const auto& rs = *raw->shortcircuit;
    // The two keys come together or not at all. With neither, the table is accepted and no short
    // circuit is set.
    if (rs.when && !rs.replacement) return tl::unexpected(std::string("shortcircuit.when set but replacement missing"));
    if (rs.replacement && !rs.when) return tl::unexpected(std::string("shortcircuit.replacement set but when missing"));
    if (rs.when) {
      // Not multi-line: `^ok$` has to fit the tested text as a whole, where in multi-line mode a
      // single `ok` line among others would be enough.
      auto when = compile_filter_regex(*rs.when, false);
      if (!when) return tl::unexpected(fmt::format("shortcircuit.when {}: {}", quote(*rs.when), when.error()));
      f.shortcircuit = Shortcircuit{std::move(*when), *rs.replacement};
    }
  }

  // An empty optional does not compare equal to false, so stripping stays on unless the filter
  // says `strip = false`; an [ansi] table without the key changes nothing.
  f.ansi_strip = !(raw->ansi && raw->ansi->strip == false);
  f.description = std::move(raw->filter.description);
  f.source = std::move(source);
  f.name = std::string(name);
  return f;
}

std::string quote(std::string_view value) {
  std::string out;
  protocol::append_json_string(value, out);
  return out;
}

}  // namespace qor::compress::toml_filter
